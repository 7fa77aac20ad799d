// Writing and reading the compound file an AAF lives in, shaped like a large
// export: one content storage of mob storages, each holding one small
// properties stream; 10,000, 40,000 and 100,000 storages and streams in all.
// In memory (tree to bytes, bytes to tree) and on disk (through the export
// transaction, and back from the file), beside dd writing the same byte
// count into the same folder in the same run. Counters: entries per second,
// MB/s and the disk write's ratio to dd (goal to calibrate: the save within
// a few times dd's time for the same bytes; libgsf keeps each storage's
// children in a sorted list, so time grows with the square of the largest
// storage).
#include "bench/ClipSession.h"
#include "export/aaf/CompoundFile.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string CfbBenchDir()
{
    static std::string s_dir = [] {
        char tmpl[] = "/tmp/tw-bench-cfb-XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return s_dir;
}

// entries storages and streams in all: half mob storages, each with a stream.
const CompoundFile::Entry& CfbBenchTree(int64_t entries)
{
    static int64_t s_for = -1;
    static CompoundFile::Entry s_root;
    if (s_for == entries)
        return s_root;
    s_for = entries;
    s_root = CompoundFile::Entry{};
    s_root.storage = true;
    s_root.classId[0] = 0x0D;
    CompoundFile::Entry content;
    content.name = "Content";
    content.storage = true;
    for (int64_t i = 0; i < entries / 2; i++) {
        CompoundFile::Entry mob;
        mob.storage = true;
        mob.name = "MasterMob-" + std::to_string(i);
        mob.classId[0] = (uint8_t)i;
        mob.classId[1] = (uint8_t)(i >> 8);
        CompoundFile::Entry props;
        props.name = "properties";
        props.data.assign(60 + (size_t)(i % 40), (uint8_t)i);
        mob.children.push_back(std::move(props));
        content.children.push_back(std::move(mob));
    }
    s_root.children.push_back(std::move(content));
    return s_root;
}

void BM_CompoundFileMemory(benchmark::State& state)
{
    CompoundFile::Startup();
    const CompoundFile::Entry& tree = CfbBenchTree(state.range(0));
    std::vector<uint8_t> bytes;
    std::string reason;
    double writeS = 0, readS = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!CompoundFile::WriteMemory(tree, bytes, reason)) {
            state.SkipWithError(reason.c_str());
            return;
        }
        const auto t1 = std::chrono::steady_clock::now();
        CompoundFile::Entry back;
        if (!CompoundFile::ReadMemory(bytes.data(), bytes.size(), back, reason)) {
            state.SkipWithError(reason.c_str());
            return;
        }
        const auto t2 = std::chrono::steady_clock::now();
        writeS += std::chrono::duration<double>(t1 - t0).count();
        readS += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = (double)state.iterations();
    state.counters["write s"] = writeS / n;
    state.counters["read s"] = readS / n;
    state.counters["entries/s written"] = (double)state.range(0) * n / writeS;
    state.counters["MB"] = (double)bytes.size() / 1e6;
}

void BM_CompoundFileDisk(benchmark::State& state)
{
    CompoundFile::Startup();
    const CompoundFile::Entry& tree = CfbBenchTree(state.range(0));
    const std::string path = CfbBenchDir() + "/bench.aaf";
    std::string reason;
    double saveS = 0, readS = 0;
    uint64_t size = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!CompoundFile::Save(tree, path, reason)) {
            state.SkipWithError(reason.c_str());
            return;
        }
        const auto t1 = std::chrono::steady_clock::now();
        CompoundFile::Entry back;
        if (!CompoundFile::ReadFile(path, back, reason)) {
            state.SkipWithError(reason.c_str());
            return;
        }
        const auto t2 = std::chrono::steady_clock::now();
        saveS += std::chrono::duration<double>(t1 - t0).count();
        readS += std::chrono::duration<double>(t2 - t1).count();
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f) {
        std::fseek(f, 0, SEEK_END);
        size = (uint64_t)std::ftell(f);
        std::fclose(f);
    }
    unlink(path.c_str());
    const double n = (double)state.iterations();
    const double dd = ClipSession::DdIn(CfbBenchDir(), size);
    state.counters["save s"] = saveS / n;
    state.counters["read s"] = readS / n;
    state.counters["MB/s saved"] = (double)size / 1e6 / (saveS / n);
    state.counters["dd s"] = dd;
    state.counters["save / dd"] = (saveS / n) / dd;
}

} // namespace

BENCHMARK(BM_CompoundFileMemory)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CompoundFileDisk)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
