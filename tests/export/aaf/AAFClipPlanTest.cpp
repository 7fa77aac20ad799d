// The session export's planning over small in-memory sessions: which blocks
// become clips and where their audio comes from, the layout's track names,
// how delivery tracks become AAF tracks, the track-to-bus list and the
// essence names, with a seeded property run over random layouts.
#include "export/aaf/AAFClipPlan.h"

#include "audio/cache/CachedAudio.h"
#include "export/ExportCleanup.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/TrackLayout.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestLayout.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace {

// Stands in for reading channel seats from files: tests fill it by path and CpResolve reads it. It
// sits at file scope because the resolver is handed a path and nothing else, so sessions alive at
// once would share it.
std::map<std::string, AAFSourceSeats> s_cpSeats;

AAFSourceSeats CpResolve(const std::string& path)
{
    // A path with no entry resolves to default seats, so a test that registers nothing plans from
    // each block's own format.
    auto it = s_cpSeats.find(path);
    return it == s_cpSeats.end() ? AAFSourceSeats{} : it->second;
}

// Builds seats in the order of roles. A seat past the end of names takes AAFRoleSeatName of its
// role, so eight roles with four names get four given names and four derived ones.
AAFSourceSeats CpSeats(std::vector<Downmix::Role> roles, std::vector<std::string> names = {})
{
    AAFSourceSeats s;
    s.count = (int32_t)roles.size();
    s.roles = roles;
    for (size_t i = 0; i < roles.size(); i++)
        s.names.push_back(i < names.size() ? names[i] : AAFRoleSeatName(roles[i]));
    return s;
}

// Owns the inputs that run points into, so the session must outlive any use of run, and a copied
// session's run would still point at the first one's vectors. Plan returns a reference to this one
// run, so each further Plan call overwrites the result of the one before.
struct CpSession {
    LayerList blocks;
    std::vector<CachedAudio> cache;
    std::vector<CachedAudio> folds;
    std::vector<std::string> buses{"FX", "Amb"};
    std::vector<SyncEvent> events;
    TrackLayout layout;
    bool useLayout = false;
    AAFExportRun run;

    // Clears the shared seat table, so a test must construct its session before it registers
    // seats; anything registered earlier is lost.
    CpSession() { s_cpSeats.clear(); }

    // A block on track with one cache entry of `frames` frames.
    int Add(int track, int fmt = 0, const std::string& path = "/s/a.wav", int32_t frames = 48)
    {
        ResultBlock r;
        r.name = "Door";
        r.filepath = path;
        r.track = track;
        // Group 0 is bus "FX" in the default bus list, and groupTrack counts from 0, so a block
        // added on track 2 names its track "FX 3" when no layout is used.
        r.group = 0;
        r.groupTrack = track;
        r.fmt = fmt;
        // The block spans 1.0 to 2.0 seconds; the range cases of the first test are built around
        // these two edges.
        r.startTime = 1.0f;
        r.duration = 1.0f;
        r.eventIdx = -1;
        blocks.push_back(r);
        CachedAudio ca;
        // Ties the entry to the block just pushed. Blocks are looked up by index, so reordering
        // blocks without updating resultIndex would hand a block the wrong audio.
        ca.resultIndex = (int32_t)blocks.size() - 1;
        ca.frames = frames;
        cache.push_back(ca);
        return (int)blocks.size() - 1;
    }

    AAFExportRun& Plan(bool sourceChannels = false, bool multichannel = false, bool reaper = false, bool ptx = false)
    {
        // Starts from a fresh run, which drops anything a test set on it by hand. Tests that need
        // a range, cacheReady off or fillVirtual therefore fill the run themselves and call
        // AAFPlanClips directly.
        run = AAFExportRun{};
        run.blocks = &blocks;
        run.cache = &cache;
        run.cacheReady = true;
        // No fold comps is passed as a null pointer, not as an empty list.
        run.foldComps = folds.empty() ? nullptr : &folds;
        run.busNames = &buses;
        run.events = &events;
        run.layout = useLayout ? &layout : nullptr;
        run.sourceChannels = sourceChannels;
        run.multichannelTracks = multichannel;
        run.reaper = reaper;
        run.ptx = ptx;
        run.resolveSeats = CpResolve;
        AAFPlanClips(run);
        return run;
    }
};

// Joins with "|" so that one string comparison checks the names, their order and their count
// together, and a failure prints the whole list.
std::string CpJoin(const std::vector<std::string>& v)
{
    std::string out;
    for (const std::string& s : v)
        out += (out.empty() ? "" : "|") + s;
    return out;
}

std::string CpInts(const std::vector<int32_t>& v)
{
    std::string out;
    for (int32_t x : v)
        out += (out.empty() ? "" : " ") + std::to_string(x);
    return out;
}

// A layout of buses {name, declared tracks, groups {n, fmt, label}}.
struct CpBus { const char* name; int tracks; std::vector<TestSlot> groups; };

// Rebuilds L from nothing. Positions that order leaves out get their own index: {2, 0, 1} is
// followed by 3, 4 and so on, and an empty order keeps the buses as listed.
void CpLayout(TrackLayout& L, const std::vector<CpBus>& buses, std::vector<int> order = {})
{
    L = TrackLayout{};
    L.busCount = (int32_t)buses.size();
    for (size_t b = 0; b < buses.size(); b++) {
        L.buses[b] = TrackLayout::Bus{};
        SetTestBus(L.buses[b], buses[b].name, buses[b].tracks, buses[b].groups);
    }
    // Runs to kMaxBuses rather than busCount, so that no position is left at its default value.
    for (int p = 0; p < TrackLayout::kMaxBuses; p++)
        L.busOrder[p] = p < (int)order.size() ? order[(size_t)p] : p;
}

// Writes each delivery name with its track number, which makes gaps visible: "0:FX 01|4:B 01"
// shows that tracks 1 to 3 have no name.
std::string CpNames(const AAFExportRun& run)
{
    std::string out;
    for (const auto& [t, name] : run.deliveryNames)
        out += (out.empty() ? "" : "|") + std::to_string(t) + ":" + name;
    return out;
}

} // namespace

// Checks two answers separately: whether the block becomes a clip, and which rendered audio is
// found for it. A muted block is not planned, yet its cache entry is still found, and so is an
// entry with zero frames.
TEST(AAFClipPlan, ClipTestsAndRenderedAudio)
{
    // With the block at 1.0 to 2.0, a range of 2.0 to 3.0 or 0.0 to 1.0 merely touches it and
    // leaves it out, while 1.9 to 5.0 overlaps and keeps it. A range of 3.0 to 3.0 has no length,
    // so it doesn't filter and the block stays. An event index of 5 with one event counts as no
    // event, so that event's mute has no effect.
    struct Case {
        const char* what;
        std::function<void(CpSession&, int b)> edit;
        bool planned;
        int source; // 0 none, 1 cache, 2 fold comp
    } cases[] = {
        {"plain", [](CpSession&, int) {}, true, 1},
        {"empty path", [](CpSession& s, int b) { s.blocks[b].filepath.clear(); }, false, 1},
        {"muted block", [](CpSession& s, int b) { s.blocks[b].muted = true; }, false, 1},
        {"folded member", [](CpSession& s, int b) { s.blocks[b].fitRole = 1; }, false, 1},
        {"fold comp", [](CpSession& s, int b) { s.blocks[b].fitRole = 2; }, true, 1},
        {"not placed", [](CpSession& s, int b) { s.blocks[b].fitRole = 3; }, false, 1},
        {"ends at range start", [](CpSession& s, int) { s.run.rangeStart = 2.0f; s.run.rangeEnd = 3.0f; }, false, 1},
        {"starts at range end", [](CpSession& s, int) { s.run.rangeStart = 0.0f; s.run.rangeEnd = 1.0f; }, false, 1},
        {"overlaps range", [](CpSession& s, int) { s.run.rangeStart = 1.9f; s.run.rangeEnd = 5.0f; }, true, 1},
        {"range inactive", [](CpSession& s, int) { s.run.rangeStart = 3.0f; s.run.rangeEnd = 3.0f; }, true, 1},
        {"muted event", [](CpSession& s, int b) { s.events.resize(1); s.events[0].muted = true; s.blocks[b].eventIdx = 0; },
         false, 1},
        {"event out of range", [](CpSession& s, int b) { s.events.resize(1); s.events[0].muted = true; s.blocks[b].eventIdx = 5; },
         true, 1},
        {"no rendered audio", [](CpSession& s, int) { s.cache.clear(); }, false, 0},
        {"zero frames", [](CpSession& s, int) { s.cache[0].frames = 0; }, false, 1},
        {"cache not ready, fold comp", [](CpSession& s, int) {
             // The block still has its cache entry from Add, but with the cache not ready that
             // entry is passed over and the fold comp supplies the audio.
             s.run.cacheReady = false;
             CachedAudio comp; comp.resultIndex = 0; comp.frames = 10;
             s.folds.push_back(comp);
         }, true, 2},
        {"cache not ready, no fold comp", [](CpSession& s, int) { s.run.cacheReady = false; }, false, 0},
        {"entries naming blocks out of range", [](CpSession& s, int) {
             // Points the one entry at block 7, which doesn't exist, and adds one for block -1.
             // Both must be ignored without indexing outside the blocks, which leaves block 0 with
             // no audio.
             s.cache[0].resultIndex = 7;
             CachedAudio neg; neg.resultIndex = -1; neg.frames = 5;
             s.cache.push_back(neg);
         }, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpSession s;
        const int b = s.Add(0);
        s.run = AAFExportRun{};
        s.run.cacheReady = true;
        // The edit runs after the run is reset, so its range and cacheReady survive, and before
        // foldComps is set, because that line tests whether the edit added a fold comp.
        c.edit(s, b);
        AAFExportRun& run = s.run;
        run.blocks = &s.blocks;
        run.cache = &s.cache;
        run.foldComps = s.folds.empty() ? nullptr : &s.folds;
        run.events = &s.events;
        run.busNames = &s.buses;
        run.resolveSeats = CpResolve;
        AAFPlanClips(run);
        EXPECT_EQ(AAFPlannedClip(run, b), c.planned);
        EXPECT_EQ(run.clips[(size_t)b].used, c.planned);
        const CachedAudio* audio = AAFRenderedAudio(run, b);
        const CachedAudio* want = c.source == 1 ? &s.cache[0] : c.source == 2 ? &s.folds[0] : nullptr;
        // Compares addresses, so the planner must return the caller's own entry and not an equal
        // one from elsewhere.
        EXPECT_EQ(audio, want);
        EXPECT_EQ(AAFRenderedAudio(run, -1), nullptr);
        // Index 1 is one past the single block, so both ends of the valid index range are covered.
        EXPECT_EQ(AAFRenderedAudio(run, 1), nullptr);
    }
}

TEST(AAFClipPlan, RenderedIndexTakesFirstEntries)
{
    CpSession s;
    s.Add(0);
    s.Add(0);
    CachedAudio empty;
    empty.resultIndex = 1;
    empty.frames = 0;
    // The insert moves the entries made by Add up by one, so the cache now names blocks 1, 0, 1.
    // Block 1 has its first entry at 0 and its first with audio at 2; block 0 has its entry at 1.
    s.cache.insert(s.cache.begin(), empty); // block 1: an empty entry first
    AAFExportRun& run = s.Plan();
    EXPECT_EQ(run.rendered.firstCache[1], 0);
    EXPECT_EQ(run.rendered.firstCacheWithAudio[1], 2);
    EXPECT_EQ(run.rendered.firstCache[0], 1);
    // The first entry decides, even when a later one has audio.
    EXPECT_FALSE(run.clips[1].used);
}

TEST(AAFClipPlan, LayoutTrackNames)
{
    // 31 bytes of bus name and a 23-byte label: the longest a layout holds.
    const std::string longBus = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" "a";
    const std::string longLabel(23, 'L');
    // Unlabelled groups share one two-digit count through the bus, so groups of 2 and 1 give 01,
    // 02, 03. A labelled group adds its label and counts from 1 without padding. A bus takes as
    // many track numbers as it declares: FX declaring 4 with one grouped track puts the next bus
    // at track 4, and a bus declaring 0 takes none.
    struct Case {
        const char* what;
        std::vector<CpBus> buses;
        std::vector<int> order;
        const char* names;
        // One channel width for each named track, in track order. Formats 0, 1, 2 and 3 give 1, 2,
        // 6 and 8 channels; -4 is treated like the lowest and 9 like the highest.
        const char* widths;
    } cases[] = {
        {"unlabelled stereo group", {{"FX A", 2, {{2, 1, ""}}}}, {}, "0:FX A 01|1:FX A 02", "2 2"},
        {"labelled group", {{"FX A", 2, {{2, 1, "Amb"}}}}, {}, "0:FX A Amb 1|1:FX A Amb 2", "2 2"},
        {"second unlabelled group continues", {{"FX A", 3, {{2, 1, ""}, {1, 2, ""}}}}, {},
         "0:FX A 01|1:FX A 02|2:FX A 03", "2 2 6"},
        {"labelled second group restarts", {{"FX A", 4, {{2, 1, ""}, {2, 3, "Amb"}}}}, {},
         "0:FX A 01|1:FX A 02|2:FX A Amb 1|3:FX A Amb 2", "2 2 8 8"},
        {"declared 0 tracks", {{"Off", 0, {{2, 1, ""}}}, {"On", 1, {{1, 0, ""}}}}, {}, "0:On 01", "1"},
        {"declared more than groups", {{"FX", 4, {{1, 0, ""}}}, {"B", 1, {{1, 0, ""}}}}, {}, "0:FX 01|4:B 01", "1 1"},
        {"empty groups hold none", {{"FX", 2, {{0, 1, "x"}, {-3, 1, "y"}, {2, 1, ""}}}}, {}, "0:FX 01|1:FX 02", "2 2"},
        {"formats clamp", {{"FX", 2, {{1, -4, ""}, {1, 9, ""}}}}, {}, "0:FX 01|1:FX 02", "1 8"},
        {"bus order 2 0 1", {{"A", 2, {{2, 0, ""}}}, {"B", 3, {{3, 0, ""}}}, {"C", 1, {{1, 0, ""}}}}, {2, 0, 1},
         "0:C 01|1:A 01|2:A 02|3:B 01|4:B 02|5:B 03", "1 1 1 1 1 1"},
        {"order entry not a bus", {{"A", 2, {{2, 0, ""}}}, {"B", 1, {{1, 0, ""}}}, {"C", 1, {{1, 0, ""}}}}, {0, 9, 2},
         "0:A 01|1:A 02|2:B 01|3:C 01", "1 1 1 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpSession s;
        s.useLayout = true;
        CpLayout(s.layout, c.buses, c.order);
        AAFExportRun& run = s.Plan(false, false, false, true);
        EXPECT_EQ(CpNames(run), c.names);
        std::vector<int32_t> widths;
        for (const auto& [t, w] : run.layoutWidth)
            widths.push_back(w);
        EXPECT_EQ(CpInts(widths), c.widths);
    }

    CpSession s;
    s.useLayout = true;
    CpLayout(s.layout, {{longBus.c_str(), 1, {{1, 0, longLabel.c_str()}}}});
    AAFExportRun& run = s.Plan();
    // The name must come through whole: 31 bytes of bus, a space, 23 of label, a space and the
    // number make 57 bytes.
    EXPECT_EQ(run.deliveryNames[0], longBus + " " + longLabel + " 1");
}

// Without a lane plan each seat becomes its own AAF track, named after the delivery track with the
// seat appended. With one, the bed channels combine into a single wide track under the plain name,
// while height and other seats keep tracks of their own.
TEST(AAFClipPlan, DeliveryTracksIntoAAFTracks)
{
    using namespace Downmix;
    const std::vector<Role> k51 = {L, R, C, LFE, Ls, Rs};
    struct Case {
        const char* what;
        bool stereoLayout;            // bus "FX A", one unlabelled stereo group of 2 tracks
        std::function<void(CpSession&)> setup;
        bool sourceChannels, multichannel;
        const char* trackNames;
        // The number before the colon is the AAF track, not the delivery track. With a mono clip
        // on track 1 and a stereo one on track 4, the mono takes AAF track 0 and isn't listed, and
        // the stereo appears as "1:2".
        const char* channels;         // trackChannels as "track:width"
        bool enabled;
    } cases[] = {
        {"stereo layout, no lane plan", true, [](CpSession& s) { s.Add(0, 1); }, false, false,
         "FX A 01.L|FX A 01.R|FX A 02.L|FX A 02.R", "", false},
        {"stereo layout, lane plan", true, [](CpSession& s) { s.Add(0, 1); }, false, true, "FX A 01|FX A 02",
         "0:2 1:2", true},
        {"stereo layout, mono clip with source channels", true, [](CpSession& s) { s.Add(0, 0); }, true, false,
         "FX A 01.L|FX A 01.R|FX A 02.L|FX A 02.R", "", false},
        {"5.1 source, no lane plan", false, [&](CpSession& s) { s.Add(5, 1, "/s/51.wav"); s_cpSeats["/s/51.wav"] = CpSeats(k51); },
         true, false, "FX 6.L|FX 6.R|FX 6.C|FX 6.LFE|FX 6.Ls|FX 6.Rs", "", false},
        {"5.1 source, lane plan", false, [&](CpSession& s) { s.Add(5, 1, "/s/51.wav"); s_cpSeats["/s/51.wav"] = CpSeats(k51); },
         true, true, "FX 6", "0:6", true},
        {"source channels off ignores seats", false,
         [&](CpSession& s) { s.Add(5, 1, "/s/51.wav"); s_cpSeats["/s/51.wav"] = CpSeats(k51); }, false, false,
         "FX 6.L|FX 6.R", "", false},
        {"single mono clip", false, [](CpSession& s) { s.Add(2, 0); }, false, false, "FX 3", "", false},
        {"mono and stereo clips", false, [](CpSession& s) { s.Add(2, 0); s.Add(2, 1); }, false, false,
         "FX 3.L|FX 3.R", "", false},
        {"height seats, lane plan", false,
         [](CpSession& s) {
             s.Add(0, 1, "/s/h.wav");
             // Eight seats give three AAF tracks: the first six form one track of width 6, and Ltf
             // and Rtf follow as separate tracks that trackChannels doesn't list.
             s_cpSeats["/s/h.wav"] = CpSeats({L, R, C, LFE, Ls, Rs, Ltf, Rtf});
         },
         true, true, "FX 1|FX 1.Ltf|FX 1.Rtf", "0:6", true},
        {"height seats, no lane plan", false,
         [](CpSession& s) {
             s.Add(0, 1, "/s/h.wav");
             s_cpSeats["/s/h.wav"] = CpSeats({L, R, Ltf, Rtf});
         },
         true, false, "FX 1.L|FX 1.R|FX 1.Ltf|FX 1.Rtf", "", false},
        {"only other seats", false,
         [](CpSession& s) {
             s.Add(0, 1, "/s/d.wav");
             // With no bed channel there is nothing to combine, so the lane plan stays disabled
             // even though multichannel tracks were asked for.
             s_cpSeats["/s/d.wav"] = CpSeats({Other, Other, Other}, {"1", "2", "3"});
         },
         true, true, "FX 1.1|FX 1.2|FX 1.3", "", false},
        {"other seats once, in clip order", false,
         [](CpSession& s) {
             s.Add(0, 1, "/s/d.wav");
             s.Add(0, 1, "/s/e.wav");
             // Both files feed delivery track 0. The first gives L, R and Boom; the second adds
             // Mid, and its Boom shares the track already made for that name, so Mid comes last.
             s_cpSeats["/s/d.wav"] = CpSeats({L, R, Other}, {"L", "R", "Boom"});
             s_cpSeats["/s/e.wav"] = CpSeats({Other, Other}, {"Mid", "Boom"});
         },
         true, false, "FX 1.L|FX 1.R|FX 1.Boom|FX 1.Mid", "", false},
        {"single-seat source is mono", false,
         [](CpSession& s) { s.Add(0, 1, "/s/m.wav"); s_cpSeats["/s/m.wav"] = CpSeats({L}); }, true, true, "FX 1", "",
         false},
        {"reversed and fill blocks keep no seats", false,
         [&](CpSession& s) {
             s.Add(0, 0, "/s/51.wav");
             // A reversed block and a Fill block both fall back to their own format, here mono,
             // although the file has six seats and source channels are on.
             s.blocks.back().reversed = true;
             s.Add(1, 0, "/s/51.wav");
             s.blocks.back().procMode = ProcMode::Fill;
             s_cpSeats["/s/51.wav"] = CpSeats(k51);
         },
         true, false, "FX 1|FX 2", "", false},
        {"two tracks numbered on", false, [](CpSession& s) { s.Add(4, 1); s.Add(1, 0); }, false, true, "FX 2|FX 5",
         "1:2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpSession s;
        if (c.stereoLayout) {
            s.useLayout = true;
            CpLayout(s.layout, {{"FX A", 2, {{2, 1, ""}}}});
        }
        c.setup(s);
        // Planning comes after setup because seats and blocks are read while the plan is made;
        // later edits to the session would not show in the result.
        AAFExportRun& run = s.Plan(c.sourceChannels, c.multichannel);
        EXPECT_EQ(CpJoin(run.trackNames), c.trackNames);
        std::string channels;
        for (const auto& [t, w] : run.multichannel.trackChannels)
            channels += (channels.empty() ? "" : " ") + std::to_string(t) + ":" + std::to_string(w);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(run.multichannel.enabled, c.enabled);
        EXPECT_TRUE(run.trackBus.empty()); // neither REAPER nor Pro Tools asked for
    }
}

// A Fill block normally drops its source's seats. With fillVirtual on it keeps them if its cache
// entry carries native channels: six channels give six AAF tracks, and none give the two of its
// stereo format.
TEST(AAFClipPlan, FillVirtualKeepsSeatsOnlyWithNativeChannels)
{
    for (bool native : {false, true}) {
        CpSession s;
        s.Add(0, 1, "/s/51.wav");
        s.blocks[0].procMode = ProcMode::Fill;
        s_cpSeats["/s/51.wav"] = CpSeats({Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs});
        if (native)
            s.cache[0].nativeChannels.resize(6);
        // Filled by hand because Plan has no argument for fillVirtual.
        s.run = AAFExportRun{};
        AAFExportRun& run = s.run;
        run.blocks = &s.blocks;
        run.cache = &s.cache;
        run.cacheReady = true;
        run.busNames = &s.buses;
        run.sourceChannels = true;
        run.fillVirtual = true;
        run.resolveSeats = CpResolve;
        AAFPlanClips(run);
        EXPECT_EQ(run.clips[0].seatsResolved, native);
        EXPECT_EQ(run.trackNames.size(), native ? 6u : 2u);
    }
}

TEST(AAFClipPlan, TrackToBusList)
{
    CpSession s;
    s.useLayout = true;
    // Bus 0 declares none (its groups map nothing), bus 1 two tracks, bus 2 one.
    CpLayout(s.layout, {{"Off", 0, {{2, 1, ""}}}, {"FX", 2, {{2, 1, ""}}}, {"Amb", 1, {{1, 0, ""}}}});
    s.buses = {"Off", "FX", "Amb"};
    // Add puts this block in group 0, but the layout gives track 0 to bus 1, and the expected list
    // shows that the layout wins over the block's group.
    s.Add(0, 1);            // layout track of bus 1
    const int b = s.Add(7, 0);
    s.blocks[b].group = 2;  // no layout track: its block's group
    const int c = s.Add(9, 0);
    s.blocks[c].group = 5;  // a group that names no bus still maps
    const int d = s.Add(11, 0);
    s.blocks[d].muted = true; // maps its track although no clip: the track gets no AAF track
    // ptx, reaper and none all refer to the session's single run, so the checks on each must come
    // before the next Plan call.
    AAFExportRun& ptx = s.Plan(false, false, false, true);
    EXPECT_EQ(CpJoin(ptx.trackNames), "FX 01.L|FX 01.R|FX 02.L|FX 02.R|Amb 01|Amb 8|Track 10");
    EXPECT_EQ(CpInts(ptx.trackBus), "1 1 1 1 2 2 5");
    // Delivery track 7 begins at AAF track 5, after four tracks for the two stereo layout tracks
    // and one for the mono "Amb 01".
    EXPECT_EQ(ptx.firstTrack.at(7), 5);
    // A REAPER project needs a lane plan: the stereo layout tracks combine.
    AAFExportRun& reaper = s.Plan(false, false, true, false);
    EXPECT_EQ(CpJoin(reaper.trackNames), "FX 01|FX 02|Amb 01|Amb 8|Track 10");
    EXPECT_EQ(CpInts(reaper.trackBus), "1 1 2 2 5");
    AAFExportRun& none = s.Plan();
    EXPECT_TRUE(none.trackBus.empty());
}

TEST(AAFClipPlan, EssenceNames)
{
    ResultBlock r;
    r.name = "Door";
    r.startTime = 1.5f;
    r.deconOffset = 0.25f;
    r.group = 1;
    r.groupTrack = 2;
    const std::vector<std::string> buses = {"FX", "Amb/Room"};
    const std::string base = AAFClipBaseName(r, "~TWABCD1234");
    // The stamp is startTime plus deconOffset in milliseconds, padded to nine digits: 1.5 + 0.25
    // seconds gives 000001750.
    EXPECT_EQ(base, "Door ~TWABCD1234-t000001750");
    // The slash in the bus name becomes an underscore, since the label goes into a file name, and
    // groupTrack 2 is shown counted from 1 as 3.
    EXPECT_EQ(AAFBusLabel(r, buses), "Amb_Room3");
    EXPECT_EQ(AAFEssenceFileName("FX1", 7, false, base, ".L.wav"), "FX1_007_Door ~TWABCD1234-t000001750.L.wav");
    // The index is padded to at least three digits, so 7 becomes 007, while 12345 is kept whole
    // and not cut.
    EXPECT_EQ(AAFEssenceFileName("FX1", 12345, true, base, ".wav"), "FX1_12345_src_Door ~TWABCD1234-t000001750.wav");

    r.group = -1;
    EXPECT_EQ(AAFBusLabel(r, buses), "T3");
    // Two buses make 2 the first group out of range. Like -1, it falls back to "T" and the track
    // number instead of reading past the bus list.
    r.group = 2;
    EXPECT_EQ(AAFBusLabel(r, buses), "T3");

    // A start time that is not a number must still give a valid name, so the stamp becomes zeros.
    r.startTime = std::nanf("");
    EXPECT_NE(AAFClipBaseName(r, "~TW").find("-t000000000"), std::string::npos);

    // A hostile block name stays one name inside "Audio Files".
    r.name = "../../etc/passwd\x01\n..";
    const std::string file = AAFEssenceFileName("T1", 0, false, AAFClipBaseName(r, "~TW"), ".wav");
    EXPECT_EQ(file.find('/'), std::string::npos) << file;
    for (char ch : file)
        EXPECT_GE((unsigned char)ch, 0x20u) << file;
    const std::string path = AAFEssencePath("/d/Session", file);
    // Cutting at the last slash must leave exactly the "Audio Files" folder, which shows that the
    // block name added no folder and climbed out of none.
    EXPECT_EQ(path.substr(0, path.rfind('/')), "/d/Session/Audio Files");
}

TEST(AAFClipPlan, OutOfRangeGroupAndMutedEventNameTracks)
{
    CpSession s;
    const int a = s.Add(3, 0);
    s.blocks[a].group = -1;
    // Differs from track 3 on purpose: the fallback name "Track 5" comes from groupTrack 4, not
    // from the delivery track.
    s.blocks[a].groupTrack = 4;
    const int m = s.Add(6, 0);
    s.events.resize(1);
    s.events[0].muted = true;
    // The muted event keeps this block from becoming a clip, yet its track still gets the delivery
    // name "FX 7"; the AAF track list leaves it out.
    s.blocks[m].eventIdx = 0;
    AAFExportRun& run = s.Plan();
    EXPECT_EQ(run.deliveryNames.at(3), "Track 5");
    EXPECT_EQ(run.deliveryNames.at(6), "FX 7");
    EXPECT_FALSE(run.clips[(size_t)m].used);
    EXPECT_EQ(CpJoin(run.trackNames), "Track 5");
}

// The longest essence name the rules allow, with the longest temporary
// suffix the transaction and the never-clip rescale add, fits one name.
TEST(AAFClipPlan, LongestEssenceNameFitsTheFileSystem)
{
    ResultBlock r;
    for (int i = 0; i < 60; i++)
        r.name += "\xe6\x97\xa5"; // 180 bytes of three-byte characters, cut to 120
    // 359999 seconds is 359999000 milliseconds, which fills all nine digits of the stamp.
    r.startTime = 359999.0f;
    r.group = 0;
    r.groupTrack = 98;
    const std::vector<std::string> buses = {std::string(20, 'B') + std::string(30, 'b')};
    const std::string label = AAFBusLabel(r, buses);
    // The bus name has 50 bytes; the label keeps 40 of them and adds the two digits of track 99.
    EXPECT_EQ(label.size(), 42u);
    const std::string base = AAFClipBaseName(r, "~TWABCD1234");
    // Worst case in bytes: label 42, index and "_src_" with its underscores 11, name 120, tag and
    // stamp with separators 23, and suffix 17, which is 213. ".rescale" makes it 221, leaving 34
    // for the partial suffix under a limit of 255.
    const std::string file = AAFEssenceFileName(label, 99999, true, base, "." + std::string(12, 's') + ".wav");
    const std::string dir = TestEnv::MakeScratchDir("names");
    const std::string tmp = ExportPartialPath(dir + "/" + file + ".rescale");
    const std::string leaf = tmp.substr(dir.size() + 1);
    ASSERT_LT(leaf.size(), 256u) << leaf.size();
    // Creating the file asks the real file system as well as the length check. O_EXCL makes the
    // open fail if the name already exists, so success means this call created it.
    int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_EQ(TestEnv::ReadBytes(tmp), "x");
}

// Over random layouts and block sets: every planned clip's track has its
// AAF tracks, AAF tracks are numbered without gaps and named, and two runs
// over the same inputs plan the same.
TEST(AAFClipPlan, PropertiesOverRandomSessions)
{
    using namespace Downmix;
    for (uint32_t seed = 1; seed <= 60; seed++) {
        // The seed is put in the trace so that a failure names the session to run again.
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Gives 0 to n - 1, so n must be above 0. Calls such as pick(4) - 1 shift this down to
        // include -1 as an invalid value.
        auto pick = [&](int n) { return (int)(rng() % (uint32_t)n); };
        CpSession s;
        s.useLayout = pick(2) == 0;
        std::vector<CpBus> buses;
        std::vector<std::string> labels = {"", "", "Amb", "Hi"};
        for (int b = 0, nb = 1 + pick(4); b < nb; b++) {
            CpBus bus{b == 0 ? "FX" : "Bus", pick(5), {}};
            // Groups get counts from -1 to 2 and formats from -1 to 3, so empty groups and a
            // format below the range turn up, and the declared track count need not match the
            // groups.
            for (int g = 0, ng = pick(3); g < ng; g++)
                bus.groups.push_back({pick(4) - 1, pick(5) - 1, labels[(size_t)pick(4)].c_str()});
            buses.push_back(bus);
        }
        std::vector<int> order;
        // Entries run from -1 to 4 and may repeat. With four buses at most, -1 and 4 never name
        // one, so the planner also meets broken orders.
        for (size_t b = 0; b < buses.size(); b++)
            order.push_back(pick(6) - 1);
        CpLayout(s.layout, buses, order);
        const std::vector<std::vector<Role>> shapes = {
            {L, R}, {L, R, C, LFE, Ls, Rs}, {L, R, C, LFE, Ls, Rs, Lrs, Rrs}, {Other, Other, Other, Other},
            {C}, {L, R, Ltf, Rtf}, {Lrs, Rrs}};
        // Files 0 to 4 get seats, while blocks below choose from 0 to 5, so some blocks use a file
        // the resolver doesn't know.
        for (int f = 0; f < 5; f++)
            s_cpSeats["/s/" + std::to_string(f) + ".wav"] = CpSeats(shapes[(size_t)pick((int)shapes.size())],
                                                                  {"a", "b", "c", "d"});
        // Up to 29 blocks share 12 tracks, so clips of different shapes often meet on one track.
        // About one in five has no frames.
        for (int i = 0, n = pick(30); i < n; i++) {
            const int b = s.Add(pick(12), pick(2), "/s/" + std::to_string(pick(6)) + ".wav", pick(5) == 0 ? 0 : 48);
            s.blocks[(size_t)b].group = pick(4) - 1;
            s.blocks[(size_t)b].muted = pick(8) == 0;
            s.blocks[(size_t)b].fitRole = (uint8_t)(pick(6) == 0 ? 1 + pick(3) : 0);
            s.blocks[(size_t)b].procMode = pick(5) == 0 ? ProcMode::Fill : ProcMode::Plain;
        }
        const bool src = pick(2), mc = pick(2), reaper = pick(2), ptx = pick(2);
        // Must be a copy: the next Plan call resets the same run, and with a reference the
        // comparisons below would test the run against itself.
        AAFExportRun first = s.Plan(src, mc, reaper, ptx);
        AAFExportRun& run = s.Plan(src, mc, reaper, ptx);

        for (size_t b = 0; b < s.blocks.size(); b++) {
            if (!run.clips[b].used)
                continue;
            const int track = s.blocks[b].track;
            // Asserts rather than expects, because the at() on the next line would throw for a
            // missing track.
            ASSERT_TRUE(run.lanes.count(track));
            EXPECT_GT(run.lanes.at(track).trackCount, 0);
            if (s.useLayout && run.layoutWidth.count(track))
                EXPECT_TRUE(run.layoutFormat.count(track));
        }
        int32_t next = 0;
        for (const auto& [track, out] : run.lanes) {
            // Each track must start where the one before ended: counts of 2, 1 and 6 start at 0, 2
            // and 3, and the total of 9 must equal the number of names.
            EXPECT_EQ(out.firstTrack, next);
            EXPECT_EQ(run.firstTrack.at(track), out.firstTrack);
            next += out.trackCount;
        }
        EXPECT_EQ((size_t)next, run.trackNames.size());
        for (const std::string& name : run.trackNames)
            EXPECT_FALSE(name.empty());
        for (const auto& [t, w] : run.multichannel.trackChannels) {
            EXPECT_LT((size_t)t, run.trackNames.size());
            EXPECT_TRUE(w == 2 || w == 6 || w == 8 || (w >= 1 && w <= 8));
        }
        // The bus list runs parallel to the AAF tracks, one entry each, so a shorter list would
        // leave tracks without a bus.
        if (reaper || ptx)
            EXPECT_EQ(run.trackBus.size(), run.trackNames.size());

        EXPECT_EQ(first.trackNames, run.trackNames);
        EXPECT_EQ(first.firstTrack, run.firstTrack);
        EXPECT_EQ(first.trackBus, run.trackBus);
        EXPECT_EQ(first.multichannel.trackChannels, run.multichannel.trackChannels);
        EXPECT_EQ(first.deliveryNames, run.deliveryNames);
        for (size_t b = 0; b < s.blocks.size(); b++)
            EXPECT_EQ(first.clips[b].used, run.clips[b].used);
    }
}
