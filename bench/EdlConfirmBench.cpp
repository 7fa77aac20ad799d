#include "bench/BenchProcess.h"
#include "conform/EdlConform.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

// Checking a picture match against the editor's EDLs, pinned to two cores
// as on a busy machine: one confirmation of a two-hour map at 24 fps with
// EDL pairs of about 2,000 events (shots moved, taken out, inserted and
// trimmed through the cut), once with a reel and clip name per shot and once
// with every event on reel "AX" without clip names, so that one key holds
// everything. Goal: under 10 s for both. Then the cut alignment alone (one
// scan of +-2 minutes over the same cuts and edits) at 24 and at 30000/1001.
// Measured on the shared 8-core build machine under a load of about 20:
// 251 ms with a key per shot, 203 ms with one key (168,395 new frames, 292
// regions, 1,970 events); one alignment scan 31 ms at 24 and 37 ms at
// 30000/1001 (291 cuts).

namespace {

struct EcBenchShot {
    int32_t shot, in, out;
};

int32_t EcBenchLength(int32_t shot) { return 60 + (shot * 37) % 53; }

struct EcBenchCase {
    PictureConform::ConformMap map;
    EdlConform::Edl oldEdl, newEdl;
};

EdlConform::Edl EcBenchEdl(const std::vector<EcBenchShot>& cut, bool oneKey)
{
    EdlConform::Edl edl;
    int64_t rec = 86400;
    for (size_t i = 0; i < cut.size(); ++i) {
        const EcBenchShot& s = cut[i];
        EdlConform::Event e;
        e.number = (int32_t)i + 1;
        char name[32];
        std::snprintf(name, sizeof name, "A%04d", s.shot);
        e.reel = oneKey ? "AX" : name;
        if (!oneKey)
            e.clipName = "SHOT " + std::to_string(s.shot) + ".MOV";
        e.sourceIn = 864000 + (int64_t)s.shot * 200 + s.in;
        e.sourceOut = 864000 + (int64_t)s.shot * 200 + s.out;
        e.recordIn = rec;
        e.recordOut = rec + (s.out - s.in);
        rec = e.recordOut;
        edl.events.push_back(e);
    }
    edl.recordStart = edl.events.front().recordIn;
    edl.recordEnd = edl.events.back().recordOut;
    return edl;
}

EcBenchCase EcBenchMake(bool oneKey, PictureConform::Rational fps)
{
    std::vector<EcBenchShot> oldCut, newCut;
    for (int32_t shot = 0; shot < 2000; ++shot)
        oldCut.push_back({shot, 0, EcBenchLength(shot)});
    for (int32_t i = 0; i < 2000; ++i) {
        EcBenchShot s = oldCut[(size_t)i];
        if (i % 40 == 7)
            continue; // taken out
        if (i % 100 == 50)
            newCut.push_back({5000 + i, 0, 48}); // inserted
        if (i % 30 == 11)
            s.in += 5; // trimmed at the head
        if (i % 40 == 20 && i + 1 < 2000) {
            newCut.push_back(oldCut[(size_t)i + 1]); // swapped with the next
            newCut.push_back(s);
            ++i;
            continue;
        }
        newCut.push_back(s);
    }

    EcBenchCase c;
    std::vector<int32_t> oldAt(2000);
    int32_t oldFrames = 0;
    for (const EcBenchShot& s : oldCut) {
        oldAt[(size_t)s.shot] = oldFrames;
        oldFrames += s.out - s.in;
    }
    PictureConform::ConformMap& m = c.map;
    m.fps = fps;
    m.oldMovie.frames = oldFrames;
    m.oldMovie.startTimecode = m.newMovie.startTimecode = "01:00:00:00";
    int32_t at = 0;
    for (const EcBenchShot& s : newCut) {
        PictureConform::Region r;
        r.newStart = at;
        r.newEnd = at + (s.out - s.in);
        if (s.shot < 2000) {
            r.oldStart = oldAt[(size_t)s.shot] + s.in;
            r.oldEnd = r.oldStart + (s.out - s.in);
            r.offset = r.newStart - r.oldStart;
            r.strongFrames = r.newEnd - r.newStart;
        } else {
            r.type = PictureConform::Region::New;
        }
        PictureConform::Region* last = m.regions.empty() ? nullptr : &m.regions.back();
        if (last && last->type == r.type && r.type == PictureConform::Region::Matched && last->oldEnd == r.oldStart) {
            last->newEnd = r.newEnd;
            last->oldEnd = r.oldEnd;
            last->strongFrames += r.strongFrames;
        } else {
            m.regions.push_back(r);
        }
        at = r.newEnd;
    }
    m.newMovie.frames = at;
    std::vector<uint8_t> used((size_t)oldFrames, 0);
    for (const PictureConform::Region& r : m.regions)
        if (r.type == PictureConform::Region::Matched)
            std::fill(used.begin() + r.oldStart, used.begin() + r.oldEnd, 1);
    for (int32_t o = 0; o < oldFrames;) {
        if (used[(size_t)o]) {
            ++o;
            continue;
        }
        int32_t e = o;
        while (e < oldFrames && !used[(size_t)e])
            ++e;
        m.removed.push_back({o, e});
        o = e;
    }
    c.oldEdl = EcBenchEdl(oldCut, oneKey);
    c.newEdl = EcBenchEdl(newCut, oneKey);
    return c;
}

void BM_EdlConfirmTwoHours(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const EcBenchCase c = EcBenchMake(state.range(0) != 0, PictureConform::Rational{24, 1});
    EdlConform::Confirmation confirmation;
    for (auto _ : state) {
        const PictureConform::ConformMap out = EdlConform::Confirm(c.map, c.oldEdl, c.newEdl, confirmation);
        benchmark::DoNotOptimize(out.regions.data());
    }
    state.counters["newFrames"] = c.map.newMovie.frames;
    state.counters["regions"] = (double)c.map.regions.size();
    state.counters["events"] = (double)c.newEdl.events.size();
    state.counters["agreement"] = confirmation.agreement;
    state.SetLabel(state.range(0) ? "one key \"AX\"" : "a key per shot");
}

void BM_AlignEdits(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const PictureConform::Rational fps = state.range(0) ? PictureConform::Rational{30000, 1001}
                                                        : PictureConform::Rational{24, 1};
    const EcBenchCase c = EcBenchMake(false, fps);
    std::vector<int64_t> edits;
    for (const EdlConform::Event& e : c.newEdl.events) {
        edits.push_back(e.recordIn);
        edits.push_back(e.recordOut);
    }
    std::vector<int32_t> cuts;
    for (size_t i = 1; i < c.map.regions.size(); ++i)
        cuts.push_back(c.map.regions[i].newStart);
    const int32_t radius = (int32_t)std::llround((double)fps.num / (double)fps.den * 120.0);
    for (auto _ : state)
        benchmark::DoNotOptimize(EdlConform::AlignEdits(edits, 86400 + 13, cuts, radius));
    state.counters["cuts"] = (double)cuts.size();
    state.counters["radius"] = radius;
    state.SetLabel(state.range(0) ? "30000/1001" : "24");
}

} // namespace

BENCHMARK(BM_EdlConfirmTwoHours)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AlignEdits)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
