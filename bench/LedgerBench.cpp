// The prints ledger: recording one print of a 10-minute stereo delivery (the
// PCM hash reads the whole file), a token lookup that reads and parses the
// whole index (10,000 and 100,000 rows), and a lookup of an unknown file that
// ends in the sidecar search.
#include "documents/PrintLedger.h"
#include "documents/presets/LedgerLookup.h"
#include "documents/presets/LedgerStore.h"
#include "export/DeliveryWav.h"
#include "platform/Files.h"
#include "platform/NumText.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A scratch home of its own, so the ledger written here is removed at exit.
const std::string& LedgerBenchHome()
{
    // The process id in the name keeps two runs at the same time out of each other's directory.
    // The cleanup object is constructed after the string, so at exit it is destroyed first and can
    // still read the path.
    static const std::string s_home = "/tmp/tw_ledger_bench_" + std::to_string(getpid());
    static struct Cleanup {
        ~Cleanup()
        {
            std::error_code ec;
            // The error_code overload reports a failed removal through ec instead of throwing; an
            // exception leaving a destructor would end the process.
            std::filesystem::remove_all(s_home, ec);
        }
    } s_cleanup;
    setenv("HOME", s_home.c_str(), 1);
    setenv("XDG_DATA_HOME", (s_home + "/.local/share").c_str(), 1);
    return s_home;
}

// Builds a row purely from its number, so a caller can rebuild any row later instead of keeping
// it. Row 5000 has the token ~TW00005000 and a print id of 32 hex digits ending in 1388.
PrintIndexRow LedgerBenchRow(int i)
{
    PrintIndexRow r;
    r.printId = Num::CFormat("%032x", i);
    r.printToken = Num::CFormat("~TW%08d", i);
    r.createdUTC = "2024-05-17T08:00:00Z";
    r.operation = "export_wav";
    r.outputName = "Reel 3 FX stem " + std::to_string(i);
    r.outputPath = "/Volumes/Deliveries/Reel 3/Audio Files/" + r.outputName + ".wav";
    r.durationSec = 93.5f;
    r.startTC = 3600.0f;
    r.sampleRate = 48000;
    r.channels = 2;
    r.channelLayout = "stereo";
    r.projectName = "Reel 3";
    // The product wraps modulo 2^32, and because the multiplier is odd, different row numbers
    // still give different hashes. Row 2 gives 000000003c6ef362.
    r.outputHash = Num::CFormat("%016x", i * 2654435761u);
    r.pcmHash = Num::CFormat("%016x", i * 40503u);
    r.recordPath = "records/2024/05/" + r.printId + ".json";
    return r;
}

void LedgerBenchWriteIndex(int rows)
{
    // Must come before LedgerDir(), so that the environment already points at the scratch home
    // when the path is worked out.
    LedgerBenchHome();
    const std::string dir = LedgerDir();
    Files::MakeDirs(dir + "/records");
    std::string text = std::string(kLedgerIndexHeader) + "\n";
    for (int i = 0; i < rows; i++)
        text += LedgerIndexLine(LedgerBenchRow(i)) + "\n";
    // Mode "wb" truncates, so a run with another row count replaces the earlier index instead of
    // adding to it.
    FILE* f = fopen((dir + "/index.tsv").c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

void BM_LedgerFindByToken(benchmark::State& state)
{
    const int rows = (int)state.range(0);
    LedgerBenchWriteIndex(rows);
    // Takes the token from the middle of the index. The token number is the row number, so exactly
    // one row can match and any other count fails the run.
    const std::string token = LedgerBenchRow(rows / 2).printToken;
    for (auto _ : state) {
        std::vector<PrintIndexRow> found = LedgerFindByToken(token);
        benchmark::DoNotOptimize(found.data());
        if (found.size() != 1)
            state.SkipWithError("token not found");
    }
    // Items are index rows, so the reported rate is rows per second, not lookups per second.
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_LedgerFindByToken)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LedgerRecordTenMinuteStereo(benchmark::State& state)
{
    const std::string home = LedgerBenchHome();
    Files::MakeDirs(home + "/out");
    const std::string wav = home + "/out/ten minutes.wav";
    const int64_t frames = 48000LL * 600;
    {
        // The inner scope frees both channel buffers, about 115 MB each, before the timed loop
        // starts.
        std::vector<float> l((size_t)frames), r((size_t)frames);
        for (int64_t i = 0; i < frames; i++) {
            // The modulo keeps the sine's argument small and exact: a float holds whole numbers
            // exactly only up to 16,777,216, and there are 28,800,000 frames.
            l[(size_t)i] = 0.3f * std::sin(0.001f * (float)(i % 100000));
            r[(size_t)i] = 0.2f * std::sin(0.0013f * (float)(i % 100000));
        }
        if (!WriteBWFStereo(wav, l.data(), r.data(), frames, 48000, 0.0, "bench", nullptr)) {
            state.SkipWithError("cannot write the delivery");
            return;
        }
    }
    PrintRecordInput in;
    in.operation = "export_wav";
    in.outputPath = wav;
    in.outputName = "ten minutes";
    in.durationSec = 600.0f;
    in.frames = frames;
    int n = 1;
    for (auto _ : state) {
        PrintIdentity id;
        // A new id per pass makes each one a separate print. The base, 83,886,080, lies far above
        // the row numbers used for the index, so the ids cannot meet those of generated rows.
        id.printId = Num::CFormat("%032x", 0x5000000 + n++);
        id.printToken = "~TW00000001";
        benchmark::DoNotOptimize(LedgerRecordPrint(id, in));
    }
    // Counts two channels of three bytes per sample, 172,800,000 bytes per pass.
    state.SetBytesProcessed(state.iterations() * frames * 2 * 3);
    std::error_code ec;
    std::filesystem::remove(wav, ec);
}
BENCHMARK(BM_LedgerRecordTenMinuteStereo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LedgerLookupMissWithSidecars(benchmark::State& state)
{
    LedgerBenchWriteIndex(10000);
    const std::string home = LedgerBenchHome();
    const std::string folder = home + "/reel/Audio Files";
    Files::MakeDirs(folder);
    const std::string wav = home + "/reel/unknown.wav";
    std::vector<float> l(48000 * 10, 0.1f), r(48000 * 10, -0.1f);
    WriteBWFStereo(wav, l.data(), r.data(), 48000 * 10, 48000, 0.0, "bench", nullptr);
    // Three sidecars of 200 records each, none of them this file's.
    for (int s = 0; s < 3; s++) {
        std::string text = "{\n\"tw_prints_sidecar\": 1,\n\"records\": [\n";
        for (int i = 0; i < 200; i++) {
            // Steps of 1000 keep the sidecars apart: they hold rows 0-199, 1000-1199 and
            // 2000-2199.
            const PrintIndexRow row = LedgerBenchRow(s * 1000 + i);
            text += std::string(i ? ",\n" : "") + "{\n  \"printId\": \"" + row.printId + "\",\n  \"printToken\": \"" +
                    row.printToken + "\",\n  \"outputHash\": \"" + row.outputHash +
                    "\",\n  \"audioFingerprint\": {\n    \"pcmHash\": \"" + row.pcmHash +
                    "\"\n  },\n  \"events\": [],\n  \"results\": []\n}";
        }
        text += "\n]\n}\n";
        // Spreads the sidecars around the unknown file: one in its own folder, one in the parent
        // and one in the Audio Files subfolder.
        const std::string dir = s == 0 ? home + "/reel" : (s == 1 ? home : folder);
        FILE* f = fopen((dir + "/s" + std::to_string(s) + ".twprints.json").c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    for (auto _ : state) {
        RenderManifest m;
        // A hit is an error here, because only the complete miss is meant to be timed.
        if (LedgerManifestForFile(wav, m, ""))
            state.SkipWithError("found a print");
    }
}
BENCHMARK(BM_LedgerLookupMissWithSidecars)->Unit(benchmark::kMillisecond);

} // namespace
