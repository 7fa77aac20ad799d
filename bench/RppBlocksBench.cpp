#include "export/interchange/RppBlocks.h"
#include "export/interchange/RppGuidMaker.h"
#include "export/interchange/RppText.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

// The REAPER writer builds the whole project text in memory before writing
// it: every item of a session export goes through the item block, most with
// a clip-gain envelope. Items are item blocks.

namespace {

std::vector<RppItem> EnvelopedItems(int count)
{
    std::vector<RppItem> items((size_t)count);
    for (int i = 0; i < count; i++) {
        RppItem& it = items[(size_t)i];
        it.position = 0.37 * i;
        it.length = 1.0 + (i % 7) * 0.31;
        it.sourceOffset = 0.125 * (i % 5);
        it.name = "Door slam " + std::to_string(i);
        it.file = "Audio Files/" + it.name + ".wav";
        it.fadeIn = 0.01;
        it.fadeOut = 0.05;
        it.gain = 0.8f;
        it.color = 0xFF8000u + (uint32_t)i;
        it.automation.present = true;
        // A swell with a dip: the thinning keeps a handful of points.
        for (int k = 0; k < AAFClipAutomation::kPoints; k++)
            it.automation.factors[k] = 0.6f + 0.4f * (float)std::sin(0.1 * k + i) * (k == 32 ? 0.1f : 1.0f);
    }
    return items;
}

void BM_RppItemBlocks(benchmark::State& state)
{
    const std::vector<RppItem> items = EnvelopedItems((int)state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        RppGuidMaker guids(1);
        std::string out;
        out.reserve(4096 + 700 * items.size());
        int32_t iid = 1;
        RppTrackBlock(out, guids, "Spot", 1.0f, false, 0xF45A56, 1, 1, 2);
        for (const RppItem& it : items)
            RppItemBlock(out, 48000, guids, iid, it);
        out += "  >\n";
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["bytes"] = (double)bytes;
}
BENCHMARK(BM_RppItemBlocks)->Arg(10000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace
