// Applying hand-built plans to the session: the events each kind of item
// makes, the buses they are routed to (and made), the report on standard
// output, the status line and the selection, the one undo step, and the
// plans that bring nothing in.
#include "conform/reconform/ReconformApply.h"
#include "conform/reconform/ReconformJob.h"

#include "documents/EventFields.h"
#include "model/Engine.h"
#include "model/JsonWriter.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/conform/support/ReturnedAudio.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using OriginBus = RenderManifest::OriginBus;

// Builds an event as a print's provenance stores it. `ApplyShape` runs first so that the fields
// set after it stand whatever the shape fills in. `madeOn` is a bus id in the delivery's own
// numbering, not this session's; -1 means the event named no bus.
SyncEvent AtEvent(ShapeType shape, float time, int32_t madeOn, const char* keywords)
{
    SyncEvent e;
    e.ApplyShape(shape, 0.5f);
    e.time = time;
    e.groupOverride = madeOn;
    e.locked = true;
    CopyText(e.keywords, keywords);
    return e;
}

// Builds a layer one second long. `eventIdx` counts within the list the layer travels with: the
// print's own events when it goes into `AtPrint`, the session's events when `SetUp` pushes it.
ResultBlock AtLayer(int32_t eventIdx, const std::string& file)
{
    ResultBlock r;
    r.eventIdx = eventIdx;
    r.filepath = file;
    r.duration = 1.0f;
    return r;
}

// Places one of a print's events, by its index in that print, `move` seconds from its stored time.
// With `files` empty the event takes its layers from the print's results; a list given here
// replaces them.
ReconformPlacement AtPlace(int32_t event, float move, std::vector<std::string> files = {}, std::string track = "")
{
    ReconformPlacement p;
    p.eventIndex = event;
    p.move = move;
    p.layerFiles = std::move(files);
    p.track = std::move(track);
    return p;
}

// Builds an item of kind 1, whose events come back out of its provenance. Its clip is on track
// "FX", and that matters: with no origin buses given, the events are routed by that track, so a
// test that wants them on their home bus has to clear the name.
ReconformItem AtPrint(std::vector<SyncEvent> events, LayerList results,
                      std::vector<ReconformPlacement> placements, std::vector<OriginBus> buses = {},
                      std::vector<int32_t> shapeHome = {})
{
    ReconformItem item;
    item.kind = 1;
    item.clip.path = "/returned/print.wav";
    item.clip.trackName = "FX";
    item.provenance.source = 0;
    item.provenance.events = std::move(events);
    item.provenance.results = std::move(results);
    item.provenance.originBuses = std::move(buses);
    item.provenance.shapeHome = std::move(shapeHome);
    item.placements = std::move(placements);
    return item;
}

// Builds an item of kind 0, which comes in as one clip event. The gain, offsets and fades all
// differ from one another, so a value copied into the wrong field shows up in the checks. A
// `fadeOut` of -1 is expected to reach the event unchanged.
ReconformItem AtClip(const std::string& path, const std::string& track, double start)
{
    ReconformItem item;
    item.kind = 0;
    item.clip.path = path;
    item.clip.trackName = track;
    item.clip.gain = 0.5;
    item.start = start;
    item.eventsOffset = start;
    item.sourceOffset = 0.25;
    item.length = 0.5;
    item.fadeIn = 0.01f;
    item.fadeOut = -1.0f;
    item.provenance.source = 3;
    return item;
}

// Describes a bus as the delivery recorded it. The id only has meaning among that print's events
// and its `shapeHome`; the session bus is matched by name and has an id of its own. Each slot pair
// is `fmt`, then `n`.
OriginBus AtBus(int32_t id, const std::string& name, float lufs, std::vector<std::pair<int32_t, int32_t>> slots = {})
{
    OriginBus b;
    b.busId = id;
    b.name = name;
    b.targetLUFS = lufs;
    b.slots = std::move(slots);
    return b;
}

// Looks the bus up by id because an id is not promised to equal its place in the array. An id that
// no bus has, such as the -1 of an event on its home bus, gives an empty string.
std::string BusNameOf(int32_t id)
{
    for (int b = 0; b < eng.trackLayout.busCount; b++)
        if (eng.trackLayout.buses[b].busId == id)
            return eng.trackLayout.buses[b].name;
    return "";
}

// Every stored field of the session's events and layers, as the project
// document writes them, and its layout.
std::string SessionText(size_t events = SIZE_MAX)
{
    JsonWriter w;
    w.BeginArray();
    for (size_t i = 0; i < eng.events.size() && i < events; i++) {
        w.BeginObject();
        WriteEventFields(w, eng.events.View()[i], PathMap());
        w.EndObject();
    }
    for (const ResultBlock& r : eng.results.View()) {
        if ((size_t)r.eventIdx >= events)
            continue;
        w.BeginObject();
        WriteResultFields(w, r, PathMap(), true, true);
        w.EndObject();
    }
    w.EndArray();
    return w.out;
}

// Puts the whole layout in one string, so a single comparison catches an added, renamed, reordered
// or retargeted bus and a changed next id. A slot reads as `fmt` x `n`, so {0, 2} is "0x2". The
// colour index is not part of it and has to be checked separately.
std::string LayoutText()
{
    const TrackLayout& l = eng.trackLayout;
    std::string t = std::to_string(l.busCount) + " next " + std::to_string(l.nextBusId) + "\n";
    for (int b = 0; b < l.busCount; b++) {
        t += std::string(l.buses[b].name) + " " + std::to_string(l.buses[b].busId) + " " +
             std::to_string(l.buses[b].targetLUFS) + " order " + std::to_string(l.busOrder[b]) + " slots";
        for (int s = 0; s < l.buses[b].slotCount; s++)
            t += " " + std::to_string(l.buses[b].slots[s].fmt) + "x" + std::to_string(l.buses[b].slots[s].n);
        t += "\n";
    }
    return t;
}

// Gives each test two real two-second sound files and a session with three finished events at 10,
// 11 and 12 seconds. They hold indices 0 to 2, so the first event an apply adds is index 3, which
// the numbers in the tests rely on.
class ReconformApply : public testing::Test {
protected:
    std::string dir;
    std::string wavA, wavB;

    void SetUp() override
    {
        // The engine, the UI state and the undo stack are globals, so they are reset before
        // anything is built here and again in `TearDown`; otherwise one test's events and buses
        // would shift the indices of the next.
        ResetSessionForTest();
        dir = TestEnv::MakeScratchDir("reconform-apply");
        wavA = dir + "/steps.wav";
        wavB = dir + "/cloth.wav";
        ASSERT_TRUE(ReturnedAudio::Write(wavA, ReturnedAudio::Bursts(48000 * 2, 1)));
        ASSERT_TRUE(ReturnedAudio::Write(wavB, ReturnedAudio::Bursts(48000 * 2, 2)));
        // A project whose buses are none of the returned ones.
        TrackLayout& l = eng.trackLayout;
        CopyText(l.buses[0].name, "Dialog");
        CopyText(l.buses[1].name, "Music");
        CopyText(l.buses[2].name, "Backgrounds");
        // Work the session already holds.
        for (int k = 0; k < 3; k++) {
            // The override of -1 keeps these events on their shape's home bus, so every bus id
            // found on a later event comes from the apply. The events are pushed straight into the
            // engine, and the tests count on no undo entry being left by this.
            SyncEvent e = AtEvent(ShapeType::Spot, 10.0f + k, -1, "finished");
            eng.events.push_back(e);
            ResultBlock r = AtLayer(k, "/library/done" + std::to_string(k) + ".wav");
            r.startTime = e.time;
            eng.results.push_back(r);
        }
        eng.RepackAllTracks();
    }
    void TearDown() override { ResetSessionForTest(); }

    // The apply's standard output.
    std::string Apply(const AafImportSession& session, const ReconformPlan& plan)
    {
        testing::internal::CaptureStdout();
        ApplyReconformPlan(session, plan);
        return testing::internal::GetCapturedStdout();
    }
};

} // namespace

// Runs one print and two clips through a single apply. New events follow the order of the plan:
// the print's three take indices 3 to 5 and the clips 6 and 7, which makes eight with the three
// already there.
TEST_F(ReconformApply, RestoredAndImportedEventsLandWhereThePlanPutsThem)
{
    ReconformPlan plan;
    // A print of three events: two layers of the first on two files (one of
    // them twice), the second moved before 0, the third with a layer list
    // of its own; an event the print does not hold is passed over.
    plan.items.push_back(AtPrint({AtEvent(ShapeType::Spot, 1.0f, -1, "door"), AtEvent(ShapeType::Bloom, 0.2f, -1, "whoosh"),
                                  AtEvent(ShapeType::Spot, 4.0f, -1, "slam")},
                                 {AtLayer(0, "/lib/a.wav"), AtLayer(1, "/lib/c.wav"), AtLayer(0, "/lib/b.wav"),
                                  AtLayer(0, "/lib/a.wav"), AtLayer(2, "/lib/d.wav")},
                                 {AtPlace(0, 0.5f), AtPlace(1, -1.0f), AtPlace(2, 0.25f, {"/lib/x.wav"}),
                                  AtPlace(7, 0.0f)}));
    plan.items.back().clip.trackName.clear(); // no returned track to route by: they stay home
    plan.items.push_back(AtClip(wavA, "FX A.L", 2.0));
    plan.items.push_back(AtClip(wavB, "FX A.R", 3.0));
    plan.items.back().fadeOut = 0.02f;
    plan.items.back().length = 0.0; // the rest of the file
    // The format is keyed by the track name without its channel suffix, "FX A" for both "FX A.L"
    // and "FX A.R". It becomes the slots of the bus that is made, seen as "0x2" in the layout
    // below.
    plan.trackFormats["FX A"] = {{0, 2}};
    AafImportSession session;
    session.clips.resize(5);

    const std::string out = Apply(session, plan);
    ASSERT_EQ(eng.events.size(), 8u);
    const auto& ev = eng.events.View();
    struct Row {
        ShapeType shape;
        float time;
        std::vector<std::string> pins;
        const char* keywords;
    };
    // The expected times are the stored time plus the move: 1.0 + 0.5 = 1.5 and 4.0 + 0.25 = 4.25,
    // while 0.2 - 1.0 would be -0.8 and stops at 0. The first event's pins keep the order of the
    // print's layers with the repeated a.wav dropped; the third has x.wav from its placement in
    // place of d.wav.
    const Row rows[] = {
        {ShapeType::Spot, 1.5f, {"/lib/a.wav", "/lib/b.wav"}, "door"},
        {ShapeType::Bloom, 0.0f, {"/lib/c.wav"}, "whoosh"},
        {ShapeType::Spot, 4.25f, {"/lib/x.wav"}, "slam"},
    };
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        const SyncEvent& e = ev[3 + k];
        EXPECT_EQ(e.shape, rows[k].shape);
        EXPECT_FLOAT_EQ(e.time, rows[k].time);
        EXPECT_EQ(e.pinnedFiles, rows[k].pins);
        // The two lists run in parallel, one id for each file, so they must have the same length.
        EXPECT_EQ(e.pinnedFileIds.size(), e.pinnedFiles.size());
        EXPECT_TRUE(e.pinned);
        EXPECT_TRUE(e.exactLayers);
        EXPECT_STREQ(e.keywords, rows[k].keywords);
        EXPECT_EQ(e.groupOverride, -1);
    }

    // The clips: locked, their gain, offsets and fades, keywords from the
    // track; both tracks on one new bus, "FX A".
    for (size_t k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        const SyncEvent& c = ev[6 + k];
        EXPECT_EQ(c.shape, ShapeType::Clip);
        EXPECT_STREQ(c.pinnedFile, (k == 0 ? wavA : wavB).c_str());
        EXPECT_FALSE(c.pinnedFileId.empty());
        EXPECT_TRUE(c.pinned);
        EXPECT_TRUE(c.locked);
        EXPECT_FLOAT_EQ(c.time, k == 0 ? 2.0f : 3.0f);
        EXPECT_FLOAT_EQ(c.gain, 0.5f);
        EXPECT_FLOAT_EQ(c.clipSourceOffset, 0.25f);
        EXPECT_FLOAT_EQ(c.clipSourceDuration, k == 0 ? 0.5f : 0.0f);
        EXPECT_FLOAT_EQ(c.clipFadeIn, 0.01f);
        EXPECT_FLOAT_EQ(c.clipFadeOut, k == 0 ? -1.0f : 0.02f);
        EXPECT_STREQ(c.keywords, k == 0 ? "FX A.L" : "FX A.R");
        EXPECT_EQ(BusNameOf(c.groupOverride), "FX A");
        // Rendered here, its length from its layer.
        EXPECT_FLOAT_EQ(c.duration, k == 0 ? 0.5f : 1.75f);
    }
    EXPECT_EQ(ev[6].groupOverride, ev[7].groupOverride);
    EXPECT_EQ(LayoutText(), "4 next 4\n"
                            "Dialog 0 -16.000000 order 0 slots\n"
                            "Music 1 -25.000000 order 1 slots\n"
                            "Backgrounds 2 -48.000000 order 2 slots\n"
                            "FX A 3 -24.000000 order 3 slots 0x2\n");
    EXPECT_EQ(eng.trackLayout.buses[3].colorIdx, 3);
    EXPECT_EQ(out, "[Reconform] busses: 0 event(s) on the bus they were made on, 3 on this project's home for their "
                   "shape, 0 on their AAF track's bus; made: FX A\n");

    // The prints are left for a build of kind 4; the rest of the frame's
    // requests.
    EXPECT_EQ(ui.pendingBuild, BuildRequest::EventList);
    // Only the restored events wait for a build; the clips already have their layers. The
    // selection is the other way round: when a plan brings in clips, they alone are selected and
    // the first of them is the anchor.
    EXPECT_EQ(ui.pendingBuildEvents, (std::vector<int32_t>{3, 4, 5}));
    EXPECT_TRUE(ui.needsAudioUpdate);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{6, 7}));
    EXPECT_EQ(ui.selectionAnchor, 6);
    EXPECT_EQ(ui.statusText, "AAF: 3 event(s) restored, 2 imported as clips (selected), Undo reverses");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 8.0f);
    EXPECT_TRUE(ui.notes.empty());
    EXPECT_TRUE(ui.projectModified);
    // Restored events, clips and the new bus all share one undo entry.
    EXPECT_EQ(g_undoStack.size(), 1u);
}

// Works on a copy of the layout, so the engine's own buses stay as they were. `made` collects the
// name of each bus that is created and must not grow when an existing one is found.
TEST_F(ReconformApply, BusesAreFoundOrMadeCutToTheirLengthAndNeverPastSixteen)
{
    TrackLayout l = eng.trackLayout;
    std::vector<std::string> made;
    const std::string forty(40, 'w');
    const int32_t id = ReconformBusNamed(l, forty, {{1, 2}, {0, 1}}, -20.0f, made);
    EXPECT_EQ(id, 3);
    // A stored name holds 31 characters, and the list of made buses gets the cut name too. The
    // search has to compare the cut form as well, or the forty-letter name would miss its own bus
    // and make a second one on each call.
    EXPECT_EQ(std::string(l.buses[3].name), forty.substr(0, 31));
    EXPECT_EQ(made, (std::vector<std::string>{forty.substr(0, 31)}));
    // The same name again, whole or cut, is the bus just made.
    EXPECT_EQ(ReconformBusNamed(l, forty, {}, -30.0f, made), id);
    EXPECT_EQ(ReconformBusNamed(l, forty.substr(0, 31), {}, -30.0f, made), id);
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(l.busCount, 4);
    EXPECT_EQ(l.busOrder[3], 3);
    EXPECT_EQ(l.nextBusId, 4);
    EXPECT_EQ(l.buses[3].colorIdx, 3);
    // The lookups above passed a target of -30 and no slots. The bus still has -20 and its two
    // slots, in the order given, because finding a bus never rewrites it.
    EXPECT_FLOAT_EQ(l.buses[3].targetLUFS, -20.0f);
    ASSERT_EQ(l.buses[3].slotCount, 2);
    EXPECT_EQ(l.buses[3].slots[0].fmt, 1);
    EXPECT_EQ(l.buses[3].slots[0].n, 2);
    EXPECT_EQ(l.buses[3].slots[1].fmt, 0);
    EXPECT_EQ(l.buses[3].slots[1].n, 1);

    // Ten groups of slots keep eight; a record's target that is no number
    // keeps the new-bus target.
    const ReconformSlots ten(10, {1, 1});
    const int32_t many = ReconformBusNamed(l, "Many", ten, NAN, made);
    EXPECT_EQ(l.buses[4].busId, many);
    EXPECT_EQ(l.buses[4].slotCount, TrackLayout::kMaxSlots);
    EXPECT_FLOAT_EQ(l.buses[4].targetLUFS, -24.0f);

    // A full layout makes nothing and finds what it has.
    while (l.busCount < TrackLayout::kMaxBuses)
        ReconformBusNamed(l, "Bus " + std::to_string(l.busCount), {}, -24.0f, made);
    const size_t before = made.size();
    // With no room left, a new name gives -1, the same value that means the home bus in an event's
    // override. Finding an existing name has to work all the same, so the search comes before the
    // check for room.
    EXPECT_EQ(ReconformBusNamed(l, "Doors", {}, -24.0f, made), -1);
    EXPECT_EQ(ReconformBusNamed(l, "Many", {}, -24.0f, made), many);
    EXPECT_EQ(l.busCount, TrackLayout::kMaxBuses);
    EXPECT_EQ(made.size(), before);
}

// Applies three plans to the same session, so the event indices keep counting up: 3 and 4 from the
// first, 5 from the second, 6 and 7 from the third.
TEST_F(ReconformApply, ReturnedTracksShareOneNewBusThatALaterReconformReuses)
{
    ReconformPlan plan;
    plan.items.push_back(AtClip(wavA, "FX A.L", 1.0));
    plan.items.push_back(AtClip(wavB, "FX A.R", 1.0));
    plan.trackFormats["FX A"] = {{0, 2}};
    AafImportSession session;
    session.clips.resize(2);
    Apply(session, plan);
    ASSERT_EQ(eng.trackLayout.busCount, 4);
    const int32_t fxA = eng.trackLayout.buses[3].busId;
    EXPECT_STREQ(eng.trackLayout.buses[3].name, "FX A");
    EXPECT_EQ(eng.events.View()[3].groupOverride, fxA);
    EXPECT_EQ(eng.events.View()[4].groupOverride, fxA);

    ReconformPlan again;
    // Only the right channel comes back this time, and without a track format. The name without
    // its suffix still finds the bus, which takes the clip without another being made.
    again.items.push_back(AtClip(wavA, "FX A.R", 5.0));
    const std::string out = Apply(session, again);
    EXPECT_EQ(eng.trackLayout.busCount, 4);
    EXPECT_EQ(eng.events.View()[5].groupOverride, fxA);
    // Clips are not counted in this line, which is about restored events, so all three counts are
    // 0. The "made" part is missing because no bus was created.
    EXPECT_EQ(out, "[Reconform] busses: 0 event(s) on the bus they were made on, 0 on this project's home for their "
                   "shape, 0 on their AAF track's bus\n");
    // A track the reader made up, or none, keeps the home bus.
    ReconformPlan made;
    made.items.push_back(AtClip(wavA, "Audio 3", 6.0));
    made.items.push_back(AtClip(wavB, "", 6.0));
    // A name listed in `generatedTracks` must not become a bus. Without this entry "Audio 3" would
    // be routed like any other track name.
    made.generatedTracks = {"Audio 3"};
    Apply(session, made);
    EXPECT_EQ(eng.events.View()[6].groupOverride, -1);
    EXPECT_EQ(eng.events.View()[7].groupOverride, -1);
    EXPECT_EQ(eng.trackLayout.busCount, 4);
}

// Follows four events through the routing: first the bus the event names, then the delivery's home
// for its shape, and if the record has neither, this project's home. The ids 5 and 6 belong to the
// delivery, and Doors gets a new id of this session.
TEST_F(ReconformApply, PrintEventsGoToTheBusesTheyWereMadeOn)
{
    // The delivery's buses: Doors (made on), Dialog (the spots' home there
    // and here) and a bus the events name that the record lacks.
    std::vector<OriginBus> buses = {AtBus(5, "Doors", -20.0f, {{1, 2}, {0, 1}}), AtBus(6, "Dialog", -16.0f)};
    std::vector<int32_t> home(kShapeCount, -1);
    home[(int)ShapeType::Spot] = 6;
    // No recorded bus has id 7, and the whoosh event names 99, which is not recorded either. Both
    // steps fail for it, so it is the one event counted on this project's home. It does not fall
    // to the "FX" track of its print.
    home[(int)ShapeType::Bloom] = 7;
    home[(int)ShapeType::Fill] = 5;
    const std::vector<SyncEvent> events = {
        AtEvent(ShapeType::Spot, 1.0f, 5, "made on Doors"), AtEvent(ShapeType::Spot, 2.0f, -1, "home Dialog"),
        AtEvent(ShapeType::Bloom, 3.0f, 99, "home unknown"), AtEvent(ShapeType::Fill, 4.0f, -1, "home Doors")};
    auto plan = [&] {
        ReconformPlan p;
        p.items.push_back(AtPrint(events, {}, {AtPlace(0, 0), AtPlace(1, 0), AtPlace(2, 0), AtPlace(3, 0)}, buses, home));
        return p;
    };
    AafImportSession session;
    session.clips.resize(1);
    const std::string out = Apply(session, plan());
    // The three are the spot made on Doors, the spot whose home was Dialog and the fill whose home
    // was Doors. The Dialog spot counts here although its override stays -1, since the home bus it
    // lands on is the one it was made on.
    EXPECT_EQ(out, "[Reconform] busses: 3 event(s) on the bus they were made on, 1 on this project's home for their "
                   "shape, 0 on their AAF track's bus; made: Doors\n");
    ASSERT_EQ(eng.trackLayout.busCount, 4);
    const TrackLayout::Bus& doors = eng.trackLayout.buses[3];
    EXPECT_STREQ(doors.name, "Doors");
    EXPECT_FLOAT_EQ(doors.targetLUFS, -20.0f);
    ASSERT_EQ(doors.slotCount, 2);
    EXPECT_EQ(doors.slots[0].fmt, 1);
    EXPECT_EQ(doors.slots[0].n, 2);
    EXPECT_EQ(doors.slots[1].fmt, 0);
    EXPECT_EQ(doors.slots[1].n, 1);
    const auto& ev = eng.events.View();
    EXPECT_EQ(ev[3].groupOverride, doors.busId);
    EXPECT_EQ(ev[4].groupOverride, -1); // Dialog is this project's spot home too
    EXPECT_EQ(ev[5].groupOverride, -1);
    EXPECT_EQ(ev[6].groupOverride, doors.busId);
    // Restored events carry no files of their own here: nothing pinned.
    EXPECT_FALSE(ev[3].pinned);
    EXPECT_FALSE(ev[3].exactLayers);

    // With sixteen buses and no Doors, nothing is made and every event
    // stays on its shape's home bus.
    ResetSessionForTest();
    TrackLayout& l = eng.trackLayout;
    CopyText(l.buses[0].name, "Dialog");
    std::vector<std::string> unused;
    while (l.busCount < TrackLayout::kMaxBuses)
        ReconformBusNamed(l, "Bus " + std::to_string(l.busCount), {}, -24.0f, unused);
    const std::string full = Apply(session, plan());
    // Now only the Dialog spot reaches its bus. The two events meant for Doors join the whoosh on
    // the home buses, which turns 3 and 1 into 1 and 3.
    EXPECT_EQ(full, "[Reconform] busses: 1 event(s) on the bus they were made on, 3 on this project's home for their "
                    "shape, 0 on their AAF track's bus\n");
    for (const SyncEvent& e : eng.events.View())
        EXPECT_EQ(e.groupOverride, -1) << e.keywords;
    EXPECT_EQ(eng.trackLayout.busCount, TrackLayout::kMaxBuses);
}

// Goes through `ReconformFrameStep` and the global session, plan and ready flag. The counts are
// set by hand and differ from the plan's items, so the text shows which field each number is read
// from.
TEST_F(ReconformApply, TheReportAndTheStatusSayWhatHappened)
{
    ReconformPlan plan;
    plan.items.push_back(AtPrint({AtEvent(ShapeType::Spot, 1.0f, -1, "door")}, {}, {AtPlace(0, 0.5f)}));
    plan.items.push_back(AtClip(wavA, "Foley", 2.0));
    plan.warnings = {"the original delivery was not found (/sent/print.aaf) - moves measured from clip edges"};
    plan.notRestored = {"slam @ 3.000 s", "event @ 4.500 s"};
    plan.piecesAttached = 2;
    plan.reverbStemsSkipped = 1;
    plan.movesExact = 1;
    plan.movesFromEdges = 2;
    plan.approximateLists = 1;
    plan.report = {"FX ~TW00000001-t000048000.wav: moved +0.500 s (matched exactly)", "Fade 1: attached"};
    plan.noProvenance = 3;
    plan.foundWithoutToken = 1;
    g_reconformSession.clips.resize(6);
    g_reconformSession.messages = {"AAF: 2 track(s), 6 clip(s)", "media not found: steps 2.wav"};
    g_reconformPlan = plan;
    // The flag goes up last, once the session and the plan are filled in, because it tells the
    // frame step that both may be read.
    g_reconformReady.store(true);

    testing::internal::CaptureStdout();
    ReconformFrameStep();
    const std::string out = testing::internal::GetCapturedStdout();
    // The order is fixed: the reader's messages, the buses, the warnings, the events not restored,
    // the host pieces, the moves and then the plan's own report lines, indented. FX is made for
    // the print's event, which has no recorded bus, and Foley for the clip.
    EXPECT_EQ(out, "[Reconform] AAF: 2 track(s), 6 clip(s)\n"
                   "[Reconform] media not found: steps 2.wav\n"
                   "[Reconform] busses: 0 event(s) on the bus they were made on, 0 on this project's home for their "
                   "shape, 1 on their AAF track's bus; made: FX, Foley\n"
                   "[Reconform] the original delivery was not found (/sent/print.aaf) - moves measured from clip "
                   "edges\n"
                   "[Reconform] not in the returned AAF, not restored: slam @ 3.000 s\n"
                   "[Reconform] not in the returned AAF, not restored: event @ 4.500 s\n"
                   "[Reconform] host pieces: 2 attached to their clips, 0 kept as clips; 1 reverb stem(s) skipped\n"
                   "[Reconform] moves: 1 matched exactly, 0 located by correlation (processed), 2 from clip edges "
                   "(some layer lists approximate)\n"
                   "[Reconform]   FX ~TW00000001-t000048000.wav: moved +0.500 s (matched exactly)\n"
                   "[Reconform]   Fade 1: attached\n");
    // One step uses the result up. With the flag down and both globals emptied, a later frame
    // cannot apply the same plan twice.
    EXPECT_FALSE(g_reconformReady.load());
    EXPECT_TRUE(g_reconformSession.clips.empty());
    EXPECT_TRUE(g_reconformPlan.items.empty());
    // The numbers come from different places: 1 event placed from the print, 2 entries in
    // `notRestored`, 1 clip and 3 from `noProvenance`. The same text goes to the attention line,
    // as events are missing and clips unresolved.
    const std::string summary = "AAF: 1 event(s) restored, 2 not in the returned file, 1 imported as clips "
                                "(selected), 3 unresolved, Undo reverses - audio was re-authored downstream, so any "
                                "processing applied there is not in the restored layers";
    EXPECT_EQ(ui.statusText, summary);
    EXPECT_EQ(ui.attentionText, summary);
    EXPECT_FLOAT_EQ(ui.statusSeconds, 8.0f);
    ASSERT_FALSE(ui.notes.empty());
    EXPECT_EQ(ui.notes.front().kind, NoteKind::Attention);

    // Without counts to add, and without moves or pieces, those lines go.
    ReconformPlan quiet;
    quiet.items.push_back(AtClip(wavB, "", 1.0));
    EXPECT_EQ(Apply(g_reconformSession, quiet),
              "[Reconform] busses: 0 event(s) on the bus they were made on, 0 on this project's home for their "
              "shape, 0 on their AAF track's bus\n");
}

// Applies nearly the same plan twice. Only `noProvenance` differs, so that count alone must decide
// between a plain status and one that asks for attention.
TEST_F(ReconformApply, SevenRestoredLayersArePlainNewsAndUnresolvedClipsAskForAttention)
{
    ReconformPlan plan;
    std::vector<SyncEvent> events;
    std::vector<ReconformPlacement> places;
    for (int k = 0; k < 7; k++) {
        events.push_back(AtEvent(ShapeType::Spot, 1.0f + k, -1, "layer"));
        places.push_back(AtPlace(k, 0.125f));
    }
    plan.items.push_back(AtPrint(events, {}, places));
    AafImportSession session;
    session.clips.resize(7);
    Apply(session, plan);
    EXPECT_EQ(ui.statusText, "AAF: 7 event(s) restored, Undo reverses");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 8.0f);
    EXPECT_TRUE(ui.notes.empty());
    EXPECT_TRUE(ui.attentionText.empty());
    // No clips: every new event is selected, the first focused.
    EXPECT_EQ(ui.selectedEvents.size(), 7u);
    // Index 3 is the first event after the three finished ones.
    EXPECT_EQ(ui.selectionAnchor, 3);

    ReconformPlan unresolved = plan;
    unresolved.noProvenance = 2;
    Apply(session, unresolved);
    EXPECT_EQ(ui.statusText, "AAF: 7 event(s) restored, 2 unresolved, Undo reverses");
    EXPECT_EQ(ui.attentionText, ui.statusText);
    // One note in total shows that the first apply added none.
    ASSERT_EQ(ui.notes.size(), 1u);
    EXPECT_EQ(ui.notes.front().kind, NoteKind::Attention);
}

// Tries three ways to end up with nothing. Each must explain itself in the status, held for 10
// seconds where a successful apply holds it for 8, and leave the events, buses, undo stack and
// requests alone.
TEST_F(ReconformApply, APlanWithNothingToBringInChangesNothing)
{
    struct Row {
        const char* what;
        size_t clips;
        std::vector<std::string> messages;
        const char* status;
    };
    // The reason depends on whether the file held clips at all. If the reader left messages, only
    // the first is added, so "second" must not appear.
    const Row rows[] = {
        {"an empty file", 0, {}, "Reconform: nothing importable (no clips found in the file)"},
        {"no media anywhere", 3, {"FIRST MESSAGE", "second"},
         "Reconform: nothing importable (media unresolved for every clip - FIRST MESSAGE)"},
        {"a reader that failed", 0, {"could not open AAF: /returned/mix.aaf"},
         "Reconform: nothing importable (no clips found in the file - could not open AAF: /returned/mix.aaf)"},
    };
    const std::string before = SessionText();
    const std::string layout = LayoutText();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The rows share one UI state, so the notes are emptied to let the count of one below
        // speak for this row alone.
        ui.notes.clear();
        AafImportSession session;
        session.clips.resize(row.clips);
        session.messages = row.messages;
        ReconformPlan plan;
        // Items whose clips have no file and whose prints no events.
        for (size_t k = 0; k < row.clips; k++) {
            ReconformItem item = AtClip("", "FX", 1.0);
            // The kinds alternate, so three clips give kinds 0, 1 and 0. The clips have an empty
            // path, and the print has a placement for event 0 but no events, so neither kind has
            // anything to add.
            item.kind = k % 2 ? 1 : 0;
            item.placements.push_back(AtPlace(0, 1.0f));
            plan.items.push_back(item);
        }
        plan.noProvenance = (int32_t)row.clips;
        EXPECT_EQ(Apply(session, plan), "");
        EXPECT_EQ(ui.statusText, row.status);
        EXPECT_EQ(ui.attentionText, row.status);
        EXPECT_FLOAT_EQ(ui.statusSeconds, 10.0f);
        ASSERT_EQ(ui.notes.size(), 1u);
        // An empty undo step would make the user's next Undo appear to do nothing, so none may be
        // pushed.
        EXPECT_TRUE(g_undoStack.empty());
        EXPECT_EQ(SessionText(), before);
        EXPECT_EQ(LayoutText(), layout);
        EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
        EXPECT_FALSE(ui.needsAudioUpdate);
    }
}

// Puts new events over and around finished ones, then takes them back. The door lands at 11.0 -
// 0.5 = 10.5, inside the first finished event's layer from 10 to 11, the clip starts at 0 and the
// bed goes to 40 + 2 = 42.
TEST_F(ReconformApply, NothingFinishedIsDestroyedAndOneUndoReverses)
{
    ASSERT_TRUE(ReturnedAudio::Write(dir + "/rain.wav", ReturnedAudio::Bursts(48000 * 3, 3)));
    ui.selectedEvents = {1};
    const std::string before = SessionText();
    const std::string layout = LayoutText();
    const float length = eng.totalDuration;

    ReconformPlan plan;
    std::vector<SyncEvent> events = {AtEvent(ShapeType::Spot, 11.0f, 5, "door"),
                                     AtEvent(ShapeType::Bed, 40.0f, -1, "rain")};
    // The bed names a file that exists on disk and runs its full three seconds, so it can have its
    // layer at once without waiting for a build.
    events[1].pinnedFiles = {dir + "/rain.wav"};
    events[1].duration = 3.0f;
    plan.items.push_back(AtPrint(events, {AtLayer(0, "/lib/door.wav"), AtLayer(1, dir + "/rain.wav")},
                                 {AtPlace(0, -0.5f), AtPlace(1, 2.0f)}, {AtBus(5, "Doors", -20.0f)}));
    plan.items.push_back(AtClip(wavA, "FX A.L", 0.0));
    AafImportSession session;
    session.clips.resize(3);
    Apply(session, plan);
    ASSERT_EQ(eng.events.size(), 6u);
    // The work that was there, every stored field of it, is as it was.
    EXPECT_EQ(SessionText(3), before);
    // The bed has its layer, the spot waits for its build; the timeline
    // reaches past the bed.
    int bedLayers = 0;
    for (const ResultBlock& r : eng.results.View())
        bedLayers += r.eventIdx == 4 ? 1 : 0;
    EXPECT_EQ(bedLayers, 1);
    EXPECT_EQ(ui.pendingBuildEvents, (std::vector<int32_t>{3}));
    // The bed ends last, at 42 + 3 = 45, and the timeline keeps one second beyond it.
    EXPECT_FLOAT_EQ(eng.totalDuration, 42.0f + 3.0f + 1.0f);
    EXPECT_GT(eng.totalDuration, length);

    ASSERT_TRUE(Undo());
    EXPECT_EQ(SessionText(), before);
    EXPECT_EQ(LayoutText(), layout);
    // The request has to go together with its events. Left standing, it would ask for a build of
    // index 3, which no longer exists after the undo.
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
    EXPECT_TRUE(g_undoStack.empty());
}
