/*
 * Times writing and reading a complete library file, with uniform records made here and with the
 * more varied ones from BenchLibrary::Make. SaveBench and LoadBench receive a finished library, so
 * building it is not timed. Both take their item count from range(0), which must match the number
 * of records in the library passed in.
 */
#include "bench/RealisticLibrary.h"
#include "library/LibraryFile.h"
#include "library/SFXLibrary.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Start-up loads every library file and each scan or edit rewrites one whole,
// so a large library's save and load must stay well under a second.
namespace {

// Derives the varying fields from the record number, so repeated runs save the same content.
SFXLibrary MakeLibrary(int count)
{
    SFXLibrary lib;
    lib.folder = "/home/user/SFX/Big Library";
    lib.scanned = 1700000000;
    lib.files.resize((size_t)count);
    for (int i = 0; i < count; i++) {
        AudioFileInfo& f = lib.files[(size_t)i];
        const std::string n = std::to_string(i);
        f.name = "DOORWood_Heavy Slam Creak_" + n;
        f.path = lib.folder + "/Doors/Wood/" + f.name + ".wav";
        f.description = "Heavy wooden door slams shut with a long creak, take " + n;
        f.keywords = "door wood slam creak heavy";
        // Sixteen hex digits plus the terminating zero fill the buffer exactly; record 1 gets
        // 5eed000000000001.
        char id[17];
        snprintf(id, sizeof(id), "%016llx", 0x5eed000000000000ull + (unsigned long long)i);
        f.fileId = id;
        // Multiplying by i + 1 keeps record 0 from hashing to zero. The product wraps at 2^64, and
        // the odd factor keeps the hashes distinct.
        f.contentHash = 0x9e3779b97f4a7c15ull * (uint64_t)(i + 1);
        f.fileSize = 1000000 + (uint64_t)i;
        f.mtime = 1690000000 + i;
        f.duration = 0.5f + (float)(i % 100) * 0.037f;
        f.sampleRate = 48000.0f;
        f.channels = 1 + i % 2;
        f.bitDepth = 24;
        // Energies run from 0 to 12/13. Record 0 gets 0, 7, 1, 8 and 2 thirteenths.
        for (int k = 0; k < 5; k++)
            f.bandEnergy[k] = (float)((i + k * 7) % 13) / 13.0f;
        f.centroid = 0.3141592f;
        f.weight = 0.41f + (float)(i % 7) * 0.01f;
        f.rmsDb = -23.456f;
        f.crestDb = f.dynamicsDb = 14.2f;
        f.pitchHz = 220.5f;
        f.midiNote = 57;
        f.layoutClass = f.channels;
    }
    return lib;
}

std::string TempFile()
{
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/tw_libbench_XXXXXX";
    if (!mkdtemp(dir))
        return "/tmp/tw_libbench.twlib";
    return std::string(dir) + "/Big.twlib";
}

void SaveBench(benchmark::State& state, const SFXLibrary& lib)
{
    const std::string path = TempFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(SaveLibrary(lib, path));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    unlink(path.c_str());
}

void LoadBench(benchmark::State& state, const SFXLibrary& saved)
{
    const std::string path = TempFile();
    SaveLibrary(saved, path);
    for (auto _ : state) {
        // A new library per pass makes the load start from empty; destroying it also falls within
        // the timed loop.
        SFXLibrary lib;
        benchmark::DoNotOptimize(LoadLibrary(path, lib));
        if (lib.files.size() != (size_t)state.range(0))
            state.SkipWithError("short read");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    unlink(path.c_str());
}

// The temporary library lives until SaveBench returns, so the reference stays valid throughout.
void BM_LibrarySave100k(benchmark::State& state) { SaveBench(state, MakeLibrary((int)state.range(0))); }
BENCHMARK(BM_LibrarySave100k)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LibraryLoad100k(benchmark::State& state) { LoadBench(state, MakeLibrary((int)state.range(0))); }
BENCHMARK(BM_LibraryLoad100k)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Libraries of real-world shape at 100k and 1M records (RealisticLibrary.h):
// per-record times should stay flat from one size to the next.
void BM_LibrarySaveRealistic(benchmark::State& state) { SaveBench(state, BenchLibrary::Make((size_t)state.range(0))); }
BENCHMARK(BM_LibrarySaveRealistic)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The source library stays in memory during the loop, next to the copy being loaded.
void BM_LibraryLoadRealistic(benchmark::State& state) { LoadBench(state, BenchLibrary::Make((size_t)state.range(0))); }
BENCHMARK(BM_LibraryLoadRealistic)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
