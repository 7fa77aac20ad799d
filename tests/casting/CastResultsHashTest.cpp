#include "casting/CharCalibration.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/casting/CastFixtures.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

// The casting searches are tuned for speed again and again; what they choose
// must not move by a bit. These hashes were taken from the straightforward
// scoring (one record at a time, draws summed one by one) and every faster
// form must reproduce them. They depend on glibc's expf and sqrtf (Debian 12).
// Taken again, from the text scan and the full scoring, when a layer's search
// came to keep to the files matching most of the event's words.
namespace {

struct ResultsHash {
    uint64_t h = 0xcbf29ce484222325ull;
    void Bytes(const void* p, size_t n)
    {
        const unsigned char* c = (const unsigned char*)p;
        for (size_t i = 0; i < n; i++)
            h = (h ^ c[i]) * 0x100000001b3ull;
    }
    void Text(const std::string& s) { Bytes(s.data(), s.size() + 1); }
    template <class T> void Value(T v) { Bytes(&v, sizeof(v)); }
};

uint64_t HashOf(const Engine& e)
{
    ResultsHash x;
    x.Value(e.results.size());
    for (const ResultBlock& r : e.results) {
        x.Text(r.filepath);
        x.Value(r.eventIdx);
        x.Value((int32_t)r.procMode);
        x.Value(r.sourceOffset);
        x.Value(r.sourceDuration);
        x.Value(r.startTime);
        x.Value(r.duration);
        x.Value(r.layerGain);
        x.Value(r.pitchShift);
        x.Value(r.pitchVarShift);
        x.Text(r.alloyMid().filepath);
        x.Text(r.alloyHigh().filepath);
        x.Text(r.alloyEnv().filepath);
        for (const ScatterSource& s : r.scatterSources())
            x.Text(s.filepath);
    }
    return x.h;
}

// A generated library where common words match hundreds of records, so the
// searches sort long lists and draw the variation from long tails; shapes,
// weights, intensities, exclusions and required words all vary.
void CastReel(Engine& e, const LibraryState& lib, int events)
{
    const ShapeType shapes[] = {ShapeType::Spot, ShapeType::Bloom,  ShapeType::Spot, ShapeType::Contour,
                                ShapeType::Fill, ShapeType::Spot,  ShapeType::Scatter};
    const char* words[] = {"door",  "metal -glass", "+heavy slam", "wind",       "door -metal",
                           "glass", "crowd fire",   "slam",        "*oor heavy", "metal"};
    e.variationSeed = 1234;
    e.totalDuration = 1.2f * (float)events + 10.0f;
    for (int i = 0; i < events; i++) {
        SyncEvent ev = CastFixtures::Event(shapes[i % 7], 1.2f * (float)i, i % 3 == 0 ? 1.5f : 3.0f,
                                           0.2f + 0.8f * (float)(i % 5) / 4.0f, (float)(i % 11) / 10.0f,
                                           words[i % 10]);
        ev.spread = (float)(i % 3) / 2.0f;
        ev.pitchVariation = i % 4 == 0 ? 0.2f : 0.0f;
        e.events.push_back(ev);
    }
    e.Render(lib, -1, -1.0f, -1.0f, false, true, 0);
}

struct ReelHashes {
    uint64_t pass, events, layers;
};

// A whole pass, then recasts of single events and single layers (their
// searches keep more candidates and walk the usage counts of the pass).
ReelHashes CastAndRecast(const LibraryState& lib)
{
    g_nextResultUid.store(1); // a layer recast's seed reads its uid
    Engine e;
    CastReel(e, lib, 70);
    EXPECT_GT(e.results.size(), 150u);
    ReelHashes h;
    h.pass = HashOf(e);
    for (int k = 0; k < 6; k++)
        e.Render(lib, (k * 13) % 70, -1.0f, -1.0f, false, true, 0);
    h.events = HashOf(e);
    for (int k = 0; k < 10; k++)
        e.ReRenderLayer((k * 29) % (int)e.results.size(), lib);
    h.layers = HashOf(e);
    return h;
}

} // namespace

// The pass ranks character in the tables it builds from the library.
TEST(CastResultsHash, PassAndRecastsChooseWhatTheyAlwaysChose)
{
    SeamPins::Clocks clocks;
    SyntheticLibrary::Builder b("Gen");
    b.Generate(12000, 5);
    LibraryState lib;
    lib.libraries.push_back(b.Build());

    const ReelHashes h = CastAndRecast(lib);
    EXPECT_TRUE(g_charCalib.Load()->valid);
    EXPECT_EQ(h.pass, 0xbb49e309aaeb3468ull);
    EXPECT_EQ(h.events, 0x1d3a89481b6564c7ull);
    EXPECT_EQ(h.layers, 0x4a72470a898cfb1dull);
}

// What sounds around an event (other events' layers, hero events) steers its
// searches: overlaps must be read the same however the pass finds them. A
// reel with hero events, clips (their file missing, so each gets a layer of
// its span) and layers crossing their neighbours; then, with some layers
// muted, some events locked and the locked clips moved (their layers are
// rewritten in place in the middle of the pass), a second pass and a
// one-event pass. Hashes taken from the pass that read every layer for every
// event.
TEST(CastResultsHash, OverlapsWithHeroesClipsAndMutedLayersChooseWhatTheyAlwaysChose)
{
    SeamPins::Clocks clocks;
    g_nextResultUid.store(1);
    SyntheticLibrary::Builder b("Gen");
    b.Generate(4000, 8);
    LibraryState lib;
    lib.libraries.push_back(b.Build());

    Engine e;
    e.variationSeed = 99;
    const ShapeType shapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Clip, ShapeType::Spot,
                                ShapeType::Contour, ShapeType::Fill};
    const char* words[] = {"door", "metal -glass", "wind", "slam heavy", "crowd", "-door"};
    const int events = 36;
    e.totalDuration = 0.7f * (float)events + 10.0f;
    for (int i = 0; i < events; i++) {
        const ShapeType s = shapes[i % 6];
        SyncEvent ev = CastFixtures::Event(s, 0.7f * (float)i, i % 4 == 0 ? 2.5f : 1.2f,
                                           0.3f + 0.7f * (float)(i % 4) / 3.0f, (float)(i % 9) / 8.0f, words[i % 6]);
        ev.hero = i % 7 == 3;
        ev.weightCenter = (float)(i % 5) / 4.0f;
        if (s == ShapeType::Clip)
            CopyText(ev.pinnedFile, "/nowhere/clip.wav");
        e.events.push_back(ev);
    }
    e.Render(lib, -1, -1.0f, -1.0f, false, true, 0);
    const uint64_t first = HashOf(e);

    for (size_t k = 0; k < e.results.size(); k += 5)
        e.results[k].muted = true;
    for (int i = 0; i < events; i++) {
        SyncEvent& ev = e.events[(size_t)i];
        ev.locked = i % 3 == 0 || i % 12 == 2;
        if (ev.locked && ev.shape == ShapeType::Clip)
            ev.time += 1.3f;
    }
    e.Render(lib, -1, -1.0f, -1.0f, false, true, 0);
    const uint64_t second = HashOf(e);
    e.Render(lib, 10, -1.0f, -1.0f, false, true, 0);
    const uint64_t recast = HashOf(e);

    EXPECT_GT(e.results.size(), 60u);
    EXPECT_EQ(first, 0x973a17ecb2d33161ull);
    EXPECT_EQ(second, 0xcc365ac372a8bc34ull);
    EXPECT_EQ(recast, 0x2f11bd6255459881ull);
}
