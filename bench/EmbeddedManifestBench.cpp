// The render manifest a delivered file carries: building it (JSON, deflate
// at level 9, Base64) and reading it back, for a print of 5,000 layers.
#include "documents/presets/EmbeddedManifest.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The results refer to their events by index through eventIdx, so the order of the events must
// stay as built.
struct ManifestBenchPrint {
    std::vector<SyncEvent> events;
    LayerList results;
};

// 1,000 events of five layers each: plain, transient-aligned, fill, alloy
// and a scatter layer with a few dozen hits; names and ids vary per layer.
const ManifestBenchPrint& ManifestBenchSession()
{
    // Built on the first call and kept for the whole run, so both benchmarks work on the same data
    // and neither times its making.
    static ManifestBenchPrint s_print = [] {
        ManifestBenchPrint p;
        for (int e = 0; e < 1000; e++) {
            SyncEvent ev;
            ev.time = 3.0f + e * 0.75f;
            ev.duration = 1.5f;
            ev.shape = (ShapeType)(e % 5);
            CopyText(ev.keywords, "door slam wood heavy");
            ev.pinned = e % 3 == 0;
            if (ev.pinned) {
                ev.pinnedFiles = {"/lib/Doors/DOOR_Wood_Slam_" + std::to_string(e) + ".wav"};
                // Pads the number to a 16-character id: event 42 gets fourteen letters a and then
                // 42.
                ev.pinnedFileIds = {std::string(16 - std::to_string(e).size(), 'a') + std::to_string(e)};
            }
            p.events.push_back(ev);
            for (int k = 0; k < 5; k++) {
                ResultBlock b;
                // Numbers the layers 0 to 4999 across events, so e = 2, k = 3 gives 13. Names use
                // n itself and are unique, while paths and ids use n % 700, so layer 700 shares
                // layer 0's file and id.
                const int n = e * 5 + k;
                b.name = "layer " + std::to_string(n);
                b.filepath = "/lib/Layers/LAYER_" + std::to_string(n % 700) + ".wav";
                b.fileId = std::string(16 - std::to_string(n % 700).size(), 'b') + std::to_string(n % 700);
                b.eventIdx = e;
                b.startTime = ev.time + k * 0.01f;
                b.duration = 1.0f + (n % 9) * 0.1f;
                b.weight = 0.3f + (n % 7) * 0.1f;
                // Each event gets one layer of each mode value 0 to 4. The branches below go by
                // enumerator name, so a mode moved outside that range would silently drop its data
                // from the print.
                b.procMode = (ProcMode)k;
                if (b.procMode == ProcMode::Fill)
                    b.fillChunks = {{0, 48000, 0}, {96000, 48000, 4800}};
                if (b.procMode == ProcMode::Alloy)
                    b.alloySources.Edit().mid = {"/lib/Layers/mid.wav", "c000000000000001", 0.5f, 1.0f, "mid"};
                if (b.procMode == ProcMode::Scatter) {
                    b.scatterParts.Edit().sources = {{b.filepath, b.fileId, "src"}};
                    b.scatterParts.Edit().slices = {{0, 0.0f, 0.25f, 0.5f}};
                    b.scatterParts.Edit().sliceLen = 0.25f;
                    for (int h = 0; h < 24; h++) {
                        ScatterHit hit;
                        // Hits come in time order 50 ms apart, shifted by up to 12 ms so that not
                        // all layers carry the same list.
                        hit.time = h * 0.05f + (n % 13) * 0.001f;
                        hit.gain = 0.5f + (h % 5) * 0.1f;
                        hit.rate = 1.0f + (h % 3) * 0.01f;
                        b.scatterParts.Edit().hits.push_back(hit);
                    }
                }
                p.results.push_back(b);
            }
        }
        return p;
    }();
    return s_print;
}

// The builders print one line per manifest; a benchmark run would drown in them.
struct ManifestBenchQuiet {
    int saved = -1;
    ManifestBenchQuiet()
    {
        fflush(stdout);
        // Keeps the real output open under another descriptor, as freopen closes descriptor 1. If
        // dup fails, saved is -1 and the destructor restores nothing.
        saved = dup(1);
        if (FILE* null = freopen("/dev/null", "w", stdout))
            (void)null;
    }
    ~ManifestBenchQuiet()
    {
        // Lines still buffered must go out while descriptor 1 is /dev/null; flushed after dup2
        // they would land in the benchmark's output.
        fflush(stdout);
        if (saved >= 0) {
            dup2(saved, 1);
            close(saved);
        }
    }
};

} // namespace

static void BM_ManifestBuild5000(benchmark::State& state)
{
    const ManifestBenchPrint& p = ManifestBenchSession();
    size_t bytes = 0;
    {
        // Lives around the whole loop, so redirecting is not timed, and ends before the function
        // returns so that the results can be printed.
        ManifestBenchQuiet quiet;
        for (auto _ : state) {
            std::string element = BuildManifestElement(p.events, p.results, 3.0, "TWP-bench", {}, true);
            bytes = element.size();
            benchmark::DoNotOptimize(element.data());
        }
    }
    state.counters["element_bytes"] = (double)bytes;
    state.counters["layers"] = (double)p.results.size();
}
BENCHMARK(BM_ManifestBuild5000)->Unit(benchmark::kMillisecond);

static void BM_ManifestRead5000(benchmark::State& state)
{
    const ManifestBenchPrint& p = ManifestBenchSession();
    std::string element;
    {
        ManifestBenchQuiet quiet;
        element = BuildManifestElement(p.events, p.results, 3.0, "TWP-bench", {}, true);
    }
    size_t layers = 0;
    for (auto _ : state) {
        RenderManifest m;
        ParseManifestFromIXML(element, m);
        layers = m.results.size();
        benchmark::DoNotOptimize(layers);
    }
    // A parse that stopped early would look fast, so a layer count in the last pass other than the
    // 5,000 put in turns the run into an error.
    if (layers != p.results.size())
        state.SkipWithError("the manifest did not read back whole");
    state.counters["element_bytes"] = (double)element.size();
}
BENCHMARK(BM_ManifestRead5000)->Unit(benchmark::kMillisecond);
