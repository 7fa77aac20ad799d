// The Trace tab: the line test and counts, both source cards in every state,
// the toggles, the picture trace worker (with a fake reader) started, stopped,
// cleared and joined, the timeline's growth, the summary's recipe and detail
// lines, the markers card's file flow, the panel drawn on headless frames
// while the fake worker writes, and the session resets stopping the worker.
#include "ui/panels/TraceTab.h"

#include "audio/cache/KeyHash.h"
#include "documents/EventPreset.h"
#include "documents/NewProject.h"
#include "documents/OpenProject.h"
#include "documents/ProjectFile.h"
#include "documents/ProjectLocks.h"
#include "export/interchange/MarkerFileReader.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/PictureTraceWorker.h"
#include "picture/VideoAnalyzer.h"
#include "picture/VideoPlayer.h"
#include "platform/Worker.h"
#include "ui/window/MainLayout.h"
#include "ui/widgets/Palette.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace TraceTab;

// Builds a picture candidate with just the fields these tests vary. The slice height is what gets
// compared with the line, and `snprintf` cuts an over-long recipe name to the array and still
// terminates it.
VideoDetectedEvent Candidate(float time, float slice, bool accepted = true, const char* recipe = "",
                             float duration = 1.0f)
{
    VideoDetectedEvent e;
    e.time = time;
    e.sliceHeight = slice;
    e.accepted = accepted;
    e.suggestedDuration = duration;
    std::snprintf(e.presetName, sizeof e.presetName, "%s", recipe);
    return e;
}

// The default duration of 3 s feeds the growth figures further down: a marker at 40 s ends at 43
// s, and the timeline then grows to 44 s.
ParsedImportMarker Marker(float time, bool ticked = true, const char* recipe = "", float duration = 3.0f)
{
    ParsedImportMarker m;
    m.time = time;
    m.include = ticked;
    CopyText(m.recipe, recipe);
    m.duration = duration;
    return m;
}

// The fake movie read: fills rows one by one (waiting for `gate` before each
// after the first `freeRows`), raising the processed count and progress, and
// leaves early when cancelled.
std::atomic<bool> g_gate{true};
// The default is far above any row count used here, so the gate is not consulted unless a test
// lowers this number.
std::atomic<int> g_freeRows{1 << 30};
// Counts the reads that began, which lets a test tell one start from an unwanted second one.
std::atomic<int> g_reads{0};

// Stands in for the movie read on the worker thread. It reports through the same shared state the
// panel draws from, and the tests steer it through the gate, the free rows and the cancel flag.
void FakeRead(float rate, const std::string&)
{
    g_reads++;
    // The start allocates two rows beyond the ones to be read, so they are taken off here: a 12.34
    // s movie at 10 rows a second gives 125 rows, of which 123 are filled.
    const int rows = (int)ui.optical.frames.size() - 2;
    for (int i = 0; i < rows; i++) {
        // Cancelling also ends this wait. Without that test a worker held at a closed gate would
        // never see Stop or Clear, and waiting for its end would time out.
        while (i >= g_freeRows.load() && !g_gate.load() && !PictureTraceCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Leaves before the event is added, so a cancelled read keeps its partial rows but yields
        // no candidate.
        if (PictureTraceCancelled())
            return;
        ui.optical.frames[(size_t)i].features[0] = (float)i / rate;
        // Stored after the row is written and with release order, so a thread that acquires the
        // count i + 1 also sees row i complete.
        ui.traceFramesRead.store(i + 1, std::memory_order_release);
        ui.busyProgress.store((float)(i + 1) / (float)rows);
    }
    // Reached only by a full read: one ticked candidate at 1 s, high enough to stand clear of a
    // line in the middle.
    ui.optical.events.push_back(Candidate(1.0f, 0.9f, true, "Door"));
}

// Each test starts from a reset session with a 30 s timeline, no movie, no presets and the fake
// reader installed. The worker, hooks and session are globals, so whatever a test leaves behind
// has to be undone in TearDown.
struct TraceTabTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        ResetForTests();
        video = VideoPlayer();
        g_eventPresets.clear();
        g_gate = true;
        g_freeRows = 1 << 30;
        g_reads = 0;
        // With the hook in place a start calls the fake, so the movie path set by LoadMovie need
        // not exist on disk.
        g_pictureTraceReader = FakeRead;
        ui.traceSource = kBothSources;
        ui.openFileDialog = nullptr;
        ui.droppedVideoPath.clear();
        ui.busyCancel = false;
        eng.totalDuration = 30.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 30.0f;
    }
    void TearDown() override
    {
        // Opened before the stop, because some tests end on purpose with the worker held at its
        // first row.
        g_gate = true;
        ui.traceThread.Stop();
        // The hooks go only after the worker has been stopped. Several dialog and reader lambdas
        // also capture locals of the test body by reference, and those locals are already gone
        // here, so the hooks must not survive into the next test.
        g_pictureTraceReader = nullptr;
        MarkerFileReader::g_reader = nullptr;
        ui.openFileDialog = nullptr;
        video = VideoPlayer();
        g_eventPresets.clear();
        ResetSessionForTest();
        ResetForTests();
    }
    // Makes the player look loaded by setting its fields; nothing is opened or decoded. The
    // default 150 s is the 00:02:30 expected on the running card.
    static void LoadMovie(float duration = 150.0f)
    {
        video.loaded = true;
        video.duration = duration;
        video.fps = 25.0f;
        video.width = 1920;
        video.height = 1080;
        ui.videoPath = "/films/reel1.mov";
    }
    // Puts finished results in place without a worker. The rows stay empty, which is enough for
    // counts, cards and growth.
    static void Analysed(std::vector<VideoDetectedEvent> events)
    {
        ui.optical.events = std::move(events);
        ui.opticalValid = true;
    }
    // Polls for about five seconds at least before failing. It waits for the running flag only and
    // does not join: the thread stays joinable until a later FrameStart or an explicit stop. A
    // failed assertion here returns from this helper, not from the calling test.
    static void WaitWorkerEnd()
    {
        for (int i = 0; i < 5000 && ui.traceRunning.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(ui.traceRunning.load());
    }
};

// The width and height match the 820 by 600 display that the headless tests create.
UILayout TracePanelLayout()
{
    UILayout l;
    l.width = 820, l.height = 600, l.panelW = 800, l.topH = 520;
    return l;
}

// Needs a current ImGui window for its draw list, so it is passed to the harness as the body of a
// frame and not called on its own.
void DrawTab() { DrawTraceTab(ImGui::GetWindowDrawList(), TracePanelLayout()); }

} // namespace

TEST_F(TraceTabTest, LineTestKeepsATenThousandthEitherWay)
{
    struct Case {
        bool keepAbove;
        float slice;
        bool passes;
    };
    // The line is at 0.5. A slice of 0.49995 is 0.00005 short and still passes, while 0.4998 is
    // 0.0002 short and fails; the second row mirrors this for keeping what lies below.
    const Case cases[] = {
        {true, 0.50f, true},   {true, 0.49995f, true},  {true, 0.4998f, false}, {true, 0.9f, true},
        {false, 0.50f, true},  {false, 0.50005f, true}, {false, 0.5002f, false}, {false, 0.1f, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PassesLine(c.slice, 0.5f, c.keepAbove), c.passes) << c.keepAbove << " " << c.slice;
}

TEST_F(TraceTabTest, CountsFollowTheSoloChoiceButThePictureCountDoesNot)
{
    // Three candidates pass (one unticked), one fails; two markers, one ticked.
    const std::vector<VideoDetectedEvent> cands = {Candidate(1, 0.8f), Candidate(2, 0.6f, false), Candidate(3, 0.2f),
                                                   Candidate(4, 0.5f)};
    // With the line at 0.5, slices 0.8, 0.6 and 0.5 pass and 0.2 fails. Both sources therefore
    // give 3 + 2 = 5 in total, and 2 + 1 = 3 to import once the unticked candidate and marker are
    // left out.
    const std::vector<ParsedImportMarker> marks = {Marker(1), Marker(2, false)};
    struct Case {
        int32_t solo;
        int32_t total, import;
    };
    // The bare 2 must count just like kBothSources, so a solo value outside the two single-source
    // choices hides nothing.
    const Case cases[] = {{kBothSources, 5, 3}, {2, 5, 3}, {kPictureOnly, 3, 2}, {kMarkersOnly, 2, 1}};
    for (const Case& c : cases) {
        const TraceCounts n = Counts(true, cands, marks, 0.5f, true, c.solo);
        // The picture count stays at 3 even when only markers are chosen, because it describes the
        // source and not the selection.
        EXPECT_EQ(n.pictureCount, 3) << c.solo;
        EXPECT_EQ(n.totalCount, c.total) << c.solo;
        EXPECT_EQ(n.importCount, c.import) << c.solo;
    }
    // Not analysed: the candidates are not read at all.
    const TraceCounts none = Counts(false, cands, marks, 0.5f, true, kBothSources);
    EXPECT_EQ(none.pictureCount, 0);
    EXPECT_FALSE(none.pictureIncluded);
    // The two markers are all that is left, although four candidates were passed in.
    EXPECT_EQ(none.totalCount, 2);
}

TEST_F(TraceTabTest, PictureCardStates)
{
    struct Case {
        const char* name;
        bool movie, running, analysed;
        std::vector<VideoDetectedEvent> events;
        const char *line1, *line2, *line3, *action;
        float progress;
    };
    // A progress of -1 means no bar. In the running row 0.42 of 150 s is 63 s, hence 00:01:03. An
    // analysis that found nothing differs from one whose candidates all miss the line: only the
    // second still offers the line to drag, and it reads "0 events".
    const Case cases[] = {
        {"no movie", false, false, false, {}, "Read the picture.", "Trace measures light and motion",
         "and marks its transients as events.", "  Load a Video", -1.0f},
        {"not analysed", true, false, false, {}, "Read the picture.", "Trace measures light and motion",
         "and marks its transients as events.", "  Read", -1.0f},
        {"running", true, true, false, {}, "Reading picture", "", "00:01:03 of 00:02:30", "", 0.42f},
        {"analysed, none", true, false, true, {}, "No clear events found.", "The picture may be too still.", "",
         "  Load Another Video", -1.0f},
        {"one passes", true, false, true, {Candidate(1, 0.9f), Candidate(2, 0.1f)}, "1 event",
         "Drag the line on the timeline", "to adjust.", "", -1.0f},
        {"none passes", true, false, true, {Candidate(2, 0.1f)}, "0 events", "Drag the line on the timeline",
         "to adjust.", "", -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh player for each row keeps a movie loaded by an earlier row from leaking into a
        // later one.
        video = VideoPlayer();
        if (c.movie)
            LoadMovie(150.0f);
        // Only the flag is raised, with no thread behind it, so it has to be lowered again before
        // the test ends.
        ui.traceRunning = c.running;
        ui.busyProgress = 0.42f;
        ui.optical.events = c.events;
        ui.opticalValid = c.analysed;
        const SourceCard card = CardState(kPictureCard, CountsNow());
        EXPECT_EQ(card.line1, c.line1);
        EXPECT_EQ(card.line2, c.line2);
        EXPECT_EQ(card.line3, c.line3);
        // The label begins with a three-byte icon that is skipped before comparing. The clamp
        // matters because `substr` throws when the start lies past the end.
        const size_t glyph = card.actionLabel.empty() ? 0 : 3; // U+F008 in UTF-8
        EXPECT_EQ(card.actionLabel.substr(std::min(glyph, card.actionLabel.size())), c.action);
        EXPECT_FLOAT_EQ(card.progress, c.progress);
        // One button serves both purposes: during a read it stops the worker, otherwise it clears
        // the results.
        EXPECT_STREQ(card.clearTip, c.running ? "Stop" : "Clear");
        EXPECT_EQ(card.busy, c.running);
        EXPECT_EQ(card.iconColor, Col::PitchDown);
    }
    ui.traceRunning = false;
    // A progress that is not a number shows as 0; one past the end as 1.
    ui.traceRunning = true;
    ui.busyProgress = std::nanf("");
    EXPECT_EQ(CardState(kPictureCard, CountsNow()).progress, 0.0f);
    ui.busyProgress = 3.0f;
    EXPECT_EQ(CardState(kPictureCard, CountsNow()).progress, 1.0f);
    ui.traceRunning = false;
}

TEST_F(TraceTabTest, HeaderTogglesCycleBetweenBothAndOneSource)
{
    // Both sources need entries here, since a card's header cannot be toggled while the other
    // source is empty.
    Analysed({Candidate(1, 0.9f)});
    ui.importedMarkerRows = {Marker(2)};
    SourceCard pic = CardState(kPictureCard, CountsNow());
    EXPECT_TRUE(pic.canToggle);
    pic.onToggle(); // both -> markers only
    EXPECT_EQ(ui.traceSource, kMarkersOnly);
    // A card is a snapshot of the state it was built from, so it is built again after each change
    // before its fields are read.
    pic = CardState(kPictureCard, CountsNow());
    EXPECT_FALSE(pic.included);
    SourceCard mk = CardState(kMarkersCard, CountsNow());
    mk.onToggle(); // the only included source: nothing
    EXPECT_EQ(ui.traceSource, kMarkersOnly);
    pic.onToggle(); // markers only -> both
    EXPECT_EQ(ui.traceSource, kBothSources);
    CardState(kMarkersCard, CountsNow()).onToggle(); // both -> picture only
    EXPECT_EQ(ui.traceSource, kPictureOnly);

    // The header is a target only with both sources and no analysis running.
    ui.traceRunning = true;
    EXPECT_FALSE(CardState(kPictureCard, CountsNow()).canToggle);
    ui.traceRunning = false;
    // With the markers gone the picture is the sole source, and neither header may switch anything
    // off.
    ui.importedMarkerRows.clear();
    EXPECT_FALSE(CardState(kPictureCard, CountsNow()).canToggle);
    EXPECT_FALSE(CardState(kMarkersCard, CountsNow()).canToggle);
}

TEST_F(TraceTabTest, AutomaticStartResetsTheAnalysisAndPreSizesRows)
{
    LoadMovie(12.34f);
    ui.optical.events = {Candidate(1, 1)};
    // Stale values are planted so that the checks after the start prove a reset and not just
    // defaults.
    ui.optical.maxCompositeEnergy = 5.0f;
    ui.optical.energyNorm = 3.0f;
    // Holding the worker before its first row keeps it from adding its event while this thread
    // inspects the freshly reset analysis.
    g_gate = false;
    g_freeRows = 0;
    FrameStart();
    ASSERT_TRUE(ui.traceRunning.load());
    // 12.34 s at 10 rows a second is 123.4, cut to 123, plus the two spare rows.
    EXPECT_EQ(ui.optical.frames.size(), 123u + 2u);
    EXPECT_TRUE(ui.optical.events.empty());
    EXPECT_EQ(ui.optical.maxCompositeEnergy, 0.0f);
    // The norm goes back to 1, unlike the maximum energy, which goes back to 0.
    EXPECT_EQ(ui.optical.energyNorm, 1.0f);
    EXPECT_EQ(ui.optical.fps, 10.0f);
    // A corrupt duration cannot ask for gigabytes of rows.
    EXPECT_EQ(AnalysisRowsFor(std::nanf(""), 10.0f), 2u);
    // A negative duration, like one that is not a number, leaves just the two spare rows.
    EXPECT_EQ(AnalysisRowsFor(-3.0f, 10.0f), 2u);
    // The duration is capped at 48 hours, which at 10 rows a second makes 1,728,002 rows however
    // large the input is.
    EXPECT_EQ(AnalysisRowsFor(1.0e30f, 10.0f), 48u * 3600u * 10u + 2u);
    // Running: no second start, no join.
    FrameStart();
    EXPECT_TRUE(ui.traceThread.Joinable());
    g_gate = true;
    WaitWorkerEnd();
    FrameStart(); // joins the finished worker
    EXPECT_FALSE(ui.traceThread.Joinable());
    EXPECT_TRUE(ui.opticalValid.load());
    // The frame count is that of the rows read and leaves out the two spare ones.
    EXPECT_EQ(ui.optical.numFrames, 123);
    EXPECT_EQ(g_reads.load(), 1);
    // Analysed: nothing starts again.
    FrameStart();
    EXPECT_FALSE(ui.traceRunning.load());
    EXPECT_EQ(g_reads.load(), 1);
}

// Each condition that holds back the automatic start is raised alone and lowered before the next.
// The final start then shows that nothing else was blocking.
TEST_F(TraceTabTest, NothingStartsWithoutAMovieWhenSuppressedOrDuringAJob)
{
    FrameStart();
    EXPECT_FALSE(ui.traceRunning.load());
    LoadMovie();
    // The user's Stop is remembered in this flag, and the card then offers Read although a movie
    // is loaded.
    ui.traceStopped = true;
    FrameStart();
    EXPECT_FALSE(ui.traceRunning.load());
    EXPECT_EQ(CardState(kPictureCard, CountsNow()).actionLabel.substr(3), "  Read");
    ui.traceStopped = false;
    ui.busyRunning = true;
    FrameStart();
    EXPECT_FALSE(ui.traceRunning.load());
    ui.busyRunning = false;
    ui.exportRunning = true;
    FrameStart();
    EXPECT_FALSE(ui.traceRunning.load());
    ui.exportRunning = false;
    g_gate = false; // held at its first row, so it still runs below
    g_freeRows = 0;
    FrameStart();
    EXPECT_TRUE(ui.traceRunning.load());
}

TEST_F(TraceTabTest, AFinishedWorkerIsJoinedOnlyWhenNoJobRuns)
{
    LoadMovie(1.0f);
    // Held at its first row, so the starting frame cannot join it already.
    g_gate = false;
    g_freeRows = 0;
    FrameStart();
    ASSERT_TRUE(ui.traceRunning.load());
    g_gate = true;
    WaitWorkerEnd();
    // The job begins after the worker has ended, so the running job is the only reason left to put
    // off the join.
    ui.busyRunning = true;
    FrameStart();
    // The finished thread is kept, not lost: the first frame after the job picks it up.
    EXPECT_TRUE(ui.traceThread.Joinable());
    ui.busyRunning = false;
    FrameStart();
    EXPECT_FALSE(ui.traceThread.Joinable());
}

TEST_F(TraceTabTest, StopSuppressesAndReadStartsAgain)
{
    LoadMovie();
    g_gate = false;
    // Three rows get written before the hold, so the stop meets a partly filled analysis.
    g_freeRows = 3;
    FrameStart();
    ASSERT_TRUE(ui.traceRunning.load());
    SourceCard card = CardState(kPictureCard, CountsNow());
    card.onClear(); // "Stop"
    EXPECT_TRUE(ui.busyCancel.load());
    EXPECT_TRUE(ui.traceStopped);
    WaitWorkerEnd();
    // Joins the cancelled worker. The same frame must not start a new one, as the movie is still
    // loaded and not analysed.
    FrameStart();
    EXPECT_FALSE(ui.traceRunning.load());
    // Rows from a cancelled read do not count as a result.
    EXPECT_FALSE(ui.opticalValid.load());
    // The earlier card was built during the read and has no action label, so a new one is needed
    // to press Read.
    card = CardState(kPictureCard, CountsNow());
    EXPECT_EQ(card.line1, "Read the picture.");
    EXPECT_EQ(card.actionLabel.substr(3), "  Read");
    FrameStart();
    EXPECT_FALSE(ui.traceRunning.load()) << "stays stopped until Read";
    // Read only lifts the suppression; the worker itself starts in the next FrameStart.
    card.onAction(); // Read
    EXPECT_FALSE(ui.traceStopped);
    FrameStart();
    EXPECT_TRUE(ui.traceRunning.load());
    // The start has to lower the cancel flag left by Stop, or the new read would leave at its
    // first check.
    EXPECT_FALSE(ui.busyCancel.load());
    g_gate = true;
    WaitWorkerEnd();
    FrameStart();
    EXPECT_TRUE(ui.opticalValid.load());
}

// Clearing during a read takes two steps: ClearPicture raises the cancel flag and a pending mark,
// and the first frame after the worker has ended does the emptying. The rows cannot go earlier,
// because the worker is still writing into them.
TEST_F(TraceTabTest, ClearWhileRunningWaitsForTheWorkerThenEmptiesEverything)
{
    LoadMovie();
    g_gate = false;
    g_freeRows = 2;
    FrameStart();
    ASSERT_TRUE(ui.traceRunning.load());
    ui.traceSource = kPictureOnly;
    // Selection, placement and hover refer to candidates by index, so they must be dropped along
    // with the candidates they point to.
    ui.traceSelCandidates = {0, 1};
    ui.tracePlaceCandidates = {1};
    ui.tracePlaceRequest = true;
    ui.traceHoverEvent = 2;
    ClearPicture();
    // The window does not wait: the card keeps its running state meanwhile.
    EXPECT_TRUE(ui.tracePendingClear);
    EXPECT_TRUE(ui.busyCancel.load());
    WaitWorkerEnd();
    FrameStart();
    EXPECT_FALSE(ui.tracePendingClear);
    EXPECT_FALSE(ui.traceThread.Joinable());
    EXPECT_FALSE(ui.opticalValid.load());
    EXPECT_TRUE(ui.optical.frames.empty());
    EXPECT_TRUE(ui.traceSelCandidates.empty());
    EXPECT_TRUE(ui.tracePlaceCandidates.empty());
    EXPECT_FALSE(ui.tracePlaceRequest);
    EXPECT_EQ(ui.traceHoverEvent, -1);
    // A picture-only choice would now show an empty source, so it falls back to both.
    EXPECT_EQ(ui.traceSource, kBothSources);
    // The movie is still loaded; without this flag the next frame would read it again and undo the
    // clear.
    EXPECT_TRUE(ui.traceStopped);
    FrameStart();
    EXPECT_FALSE(ui.traceRunning.load());
}

TEST_F(TraceTabTest, ClearAfterAnalysisKeepsAMarkersOnlyChoice)
{
    Analysed({Candidate(1, 0.9f)});
    ui.importedMarkerRows = {Marker(2)};
    ui.traceSource = kMarkersOnly;
    // No worker runs, so the clear takes effect at once and needs no frame to finish it.
    ClearPicture();
    EXPECT_FALSE(ui.opticalValid.load());
    EXPECT_TRUE(ui.optical.events.empty());
    // Markers-only does not depend on the picture, so this choice survives, unlike picture-only.
    EXPECT_EQ(ui.traceSource, kMarkersOnly);
}

TEST_F(TraceTabTest, TimelineGrowsOnceAndIsRestoredWhenTheLastEntriesGo)
{
    eng.totalDuration = 20.0f;
    ui.viewStart = 4.0f;
    ui.viewSpan = 8.0f;
    bool prev = false;
    UpdateTimelineGrowth(prev);
    EXPECT_EQ(eng.totalDuration, 20.0f);
    // This candidate ends at 18 + 4 = 22 s and the marker below at 24 + 3 = 27 s. The later end
    // wins, and one more second gives the expected 28 s.
    Analysed({Candidate(18.0f, 0.9f, true, "", 4.0f)});
    ui.importedMarkerRows = {Marker(24.0f, true, "", 3.0f)};
    UpdateTimelineGrowth(prev);
    EXPECT_FLOAT_EQ(eng.totalDuration, 28.0f);
    // The view opens up to the whole grown timeline, so the new entries are in sight.
    EXPECT_EQ(ui.viewStart, 0.0f);
    EXPECT_FLOAT_EQ(ui.viewSpan, 28.0f);
    // A later refit grows again but keeps the first saved view.
    ui.importedMarkerRows.push_back(Marker(40.0f));
    // Entries were already present, so the added marker is followed by an explicit request, which
    // the update consumes. The marker ends at 43 s, giving 44 s.
    ui.traceRefitRequest = true;
    UpdateTimelineGrowth(prev);
    EXPECT_FALSE(ui.traceRefitRequest);
    EXPECT_FLOAT_EQ(eng.totalDuration, 44.0f);
    // By now the view runs from 0 to 28 s. Saving again would overwrite the user's own view, so
    // the first values, start 4 and duration 20, have to stay.
    EXPECT_EQ(ui.traceSavedView[0], 4.0f);
    EXPECT_EQ(ui.traceSavedView[2], 20.0f);
    // Entries gone: the saved view returns, once.
    ui.opticalValid = false;
    ui.importedMarkerRows.clear();
    UpdateTimelineGrowth(prev);
    EXPECT_EQ(eng.totalDuration, 20.0f);
    EXPECT_EQ(ui.viewStart, 4.0f);
    EXPECT_EQ(ui.viewSpan, 8.0f);
    // A negative first slot means that no view is saved, which keeps a second restore from
    // happening.
    EXPECT_LT(ui.traceSavedView[0], 0.0f);
    // Entries inside the timeline grow nothing and save nothing.
    ui.importedMarkerRows = {Marker(2.0f)};
    // The marker ends at 5 s, well inside 20 s, so there is nothing to grow.
    UpdateTimelineGrowth(prev);
    EXPECT_EQ(eng.totalDuration, 20.0f);
    EXPECT_LT(ui.traceSavedView[0], 0.0f);
}

TEST_F(TraceTabTest, RecipeLineRanksByCountThenBytesAndRebuildsOnSignatureChange)
{
    // Bang, Crash and Door occur twice each and are ordered by their bytes; Apple and Whoosh fall
    // under "+2 more". The empty name marks an entry without a recipe and is not listed.
    const std::vector<std::string_view> names = {"Door", "", "Crash", "Bang", "Crash", "Door", "Whoosh",
                                                 "Apple", "Bang"};
    EXPECT_EQ(RecipeLine(names), "Recipes: Bang 2, Crash 2, Door 2, +2 more");
    EXPECT_EQ(RecipeLine({"Door"}), "Recipes: Door 1");
    EXPECT_EQ(RecipeLine({"", ""}), "");
    // Empty names count in the signature: moving a name changes it.
    EXPECT_NE(RecipeSignature({"ab", ""}), RecipeSignature({"a", "b"}));
    EXPECT_NE(RecipeSignature({""}), RecipeSignature({}));
    Fnv64 start;
    // An empty list hashes nothing, so its signature is the untouched starting value of the hash.
    EXPECT_EQ(RecipeSignature({}), start.h);

    RecipeLineCache cache;
    UpdateRecipeLine(cache, names);
    UpdateRecipeLine(cache, names);
    // The second call has the same names and thus the same signature, so the cached line is kept.
    EXPECT_EQ(cache.rebuilds, 1);
    UpdateRecipeLine(cache, {"Door"});
    EXPECT_EQ(cache.rebuilds, 2);
    EXPECT_EQ(cache.line, "Recipes: Door 1");

    // The included entries: passing candidates, then markers, by solo choice.
    Analysed({Candidate(1, 0.9f, true, "Door"), Candidate(2, 0.1f, true, "Skip")});
    ui.importedMarkerRows = {Marker(1, true, "Bang")};
    std::vector<std::string_view> out;
    IncludedRecipeNames(CountsNow(), out);
    EXPECT_EQ(out, (std::vector<std::string_view>{"Door", "Bang"}));
    ui.traceSource = kMarkersOnly;
    // The same vector is handed in again: its old contents are replaced, not added to.
    IncludedRecipeNames(CountsNow(), out);
    EXPECT_EQ(out, (std::vector<std::string_view>{"Bang"}));
}

TEST_F(TraceTabTest, DetailLinesFitAndShorten)
{
    DetailInputs in;
    in.analysed = in.hasMarkers = in.movieLoaded = true;
    in.pictureCount = 4;
    in.markerCount = 1;
    in.sceneCount = 2;
    in.videoPath = "/films/reel.one/cut.mov";
    in.width = 1920, in.height = 1080, in.fps = 25.004f, in.duration = 149.6f;
    in.recipeLine = "Recipes: Door 1";
    // 149.6 s rounds to 2:30, and 25.004 loses its decimals while 59.94 further down keeps one.
    // The expected literal is split after the multiplication sign because the digits of 1080 would
    // otherwise be read as part of the hex escape.
    EXPECT_EQ(DetailLines(in), (std::vector<std::string>{"4 picture, 1 marker", "MOV, 1920\xc3\x97"
                                                                               "1080, 25 fps, 2:30",
                                                         "Recipes: Door 1", "2 scenes"}));
    in.fps = 59.94f;
    // The only dot is now in a folder name, so there is no extension to show and the line says
    // "Video".
    in.videoPath = "/films/reel.one/cut";
    in.markerCount = 3;
    // Without markers the split into picture and markers is left out, and so is the scene line,
    // although both counts are still set.
    in.hasMarkers = false;
    in.recipeLine.clear();
    EXPECT_EQ(DetailLines(in), (std::vector<std::string>{"Video, 1920\xc3\x97"
                                                         "1080, 59.9 fps, 2:30"}));
    in.analysed = false;
    EXPECT_TRUE(DetailLines(in).empty());

    // 20 px big line, 10 px lines, 12 px kept: a 45 px well takes one line.
    EXPECT_EQ(FitLines(20, 10, 4, 45), 1);
    // An exact fit counts: 20 + 4 × 10 + 12 = 72. In the 45 px well one line needs 42 px and two
    // would need 52.
    EXPECT_EQ(FitLines(20, 10, 4, 72), 4);
    EXPECT_EQ(FitLines(20, 10, 4, 30), 0);

    // Measures one unit per byte, which makes the expected cuts easy to count.
    const auto width = [](const std::string& s) { return (float)s.size(); };
    EXPECT_EQ(Shorten("short", 5, width), "short");
    // The three dots take 3 of the 8 units and leave 5 for text.
    EXPECT_EQ(Shorten("longer text", 8, width), "longe...");
    // The dots are returned even when they are wider than the room given.
    EXPECT_EQ(Shorten("ab", 1, width), "...");
    // A cut never splits a character.
    EXPECT_EQ(Shorten("a\xc3\x97\xc3\x97", 4, width), "a...");
}

TEST_F(TraceTabTest, MarkersCardEmptyStateAndChooseFileWithoutAHook)
{
    SourceCard card = CardState(kMarkersCard, CountsNow());
    EXPECT_EQ(card.line1, "Import markers.");
    EXPECT_EQ(card.line2, "Pro Tools: Session Info as Text (.txt)");
    EXPECT_EQ(card.line3, "REAPER: project (.rpp) or markers (.csv)");
    EXPECT_EQ(card.actionLabel.substr(3), "  Choose File\xe2\x80\xa6");
    EXPECT_FALSE(card.actionEnabled);
    EXPECT_EQ(card.iconColor, Col::TraceImport);
    card.onAction(); // no hook: nothing
    EXPECT_TRUE(ui.markerFilePath.empty());
    ui.openFileDialog = [](const char*, const char*) { return std::string(); };
    // Whether the action is enabled is decided when the card is built, so the card has to be
    // rebuilt after the hook is installed.
    card = CardState(kMarkersCard, CountsNow());
    EXPECT_TRUE(card.actionEnabled);
    // An empty path from the dialog stands for a cancelled choice.
    card.onAction(); // cancelled: nothing
    EXPECT_TRUE(ui.markerFilePath.empty());
}

TEST_F(TraceTabTest, ChooseFileReadsTicksGrowsAndSummarises)
{
    std::string askedTitle, askedTypes;
    ui.openFileDialog = [&](const char* title, const char* types) {
        askedTitle = title;
        askedTypes = types;
        return std::string("spot.txt");
    };
    EventPreset p;
    std::snprintf(p.name, sizeof p.name, "Door");
    g_eventPresets.push_back(p);
    float gotFps = 0.0f;
    std::vector<std::string> gotVocabulary;
    MarkerFileReader::g_reader = [&](const std::string&, float fps, float, std::vector<ParsedImportMarker>& markers,
                                     std::vector<ParsedImportScene>* scenes, const std::vector<std::string>& vocab) {
        gotFps = fps;
        gotVocabulary = vocab;
        // The markers arrive unticked, to show that it is the import which ticks them. "Bang" is
        // not among the presets but still counts as a recipe, giving three with recipes out of
        // four.
        markers = {Marker(1, false, "Door"), Marker(2, false, "Door"), Marker(50, false, "Bang"), Marker(3, false)};
        scenes->resize(2);
    };
    // A session without a frame rate must not pass 0 to the reader; 25 is used instead.
    eng.fps = 0.0f;
    ui.traceSource = kPictureOnly;
    CardState(kMarkersCard, CountsNow()).onAction();
    EXPECT_EQ(askedTitle, "Import Markers");
    EXPECT_EQ(askedTypes, "txt,rpp,csv");
    EXPECT_EQ(gotFps, 25.0f);
    EXPECT_EQ(gotVocabulary, (std::vector<std::string>{"Door"}));
    ASSERT_EQ(ui.importedMarkerRows.size(), 4u);
    for (const ParsedImportMarker& m : ui.importedMarkerRows)
        EXPECT_TRUE(m.include);
    // Importing while only the picture is chosen switches to both, or the new markers would be
    // hidden.
    EXPECT_EQ(ui.traceSource, kBothSources);
    // The marker at 50 s lasts 3 s, and one second is added after the latest end.
    EXPECT_FLOAT_EQ(eng.totalDuration, 54.0f);
    const SourceCard card = CardState(kMarkersCard, CountsNow());
    EXPECT_EQ(card.line1, "4 markers");
    EXPECT_EQ(card.line2, "2 scenes, 3 with recipes");
    EXPECT_EQ(card.line3, "spot.txt");
    EXPECT_TRUE(card.actionLabel.empty());

    // The file name after the last separator of either kind.
    ui.markerFilePath = "C:\\edits\\reel 2.csv";
    EXPECT_EQ(CardState(kMarkersCard, CountsNow()).line3, "reel 2.csv");
    // One marker, no scenes, no recipes: no plural, an empty second line.
    ui.importedMarkerRows = {Marker(1)};
    ui.importedScenes.clear();
    EXPECT_EQ(CardState(kMarkersCard, CountsNow()).line1, "1 marker");
    EXPECT_EQ(CardState(kMarkersCard, CountsNow()).line2, "");
}

TEST_F(TraceTabTest, AScenesOnlyFileLeavesTheEmptyState)
{
    ui.openFileDialog = [](const char*, const char*) { return std::string("/a/scenes.rpp"); };
    MarkerFileReader::g_reader = [](const std::string&, float, float, std::vector<ParsedImportMarker>&,
                                    std::vector<ParsedImportScene>* scenes, const std::vector<std::string>&) {
        scenes->resize(3);
    };
    ChooseMarkerFile();
    EXPECT_EQ(ui.markerFilePath, "/a/scenes.rpp");
    EXPECT_EQ(ui.importedScenes.size(), 3u);
    // The card goes by the markers alone, so a file with nothing but scenes keeps its invitation
    // to import, although the path and scenes are stored.
    EXPECT_EQ(CardState(kMarkersCard, CountsNow()).line1, "Import markers.");
    // Scenes do not lengthen the timeline.
    EXPECT_EQ(eng.totalDuration, 30.0f);
}

TEST_F(TraceTabTest, ClearMarkersEmptiesRestoresTheViewAndMendsTheSoloChoice)
{
    struct Case {
        int32_t soloBefore, soloAfter;
    };
    for (const Case c : {Case{kMarkersOnly, kBothSources}, Case{kPictureOnly, kPictureOnly}}) {
        eng.totalDuration = 20.0f;
        ui.viewStart = 2.0f, ui.viewSpan = 5.0f;
        // Marks the view as not saved, so each round stores its own start, span and duration when
        // the timeline grows.
        ui.traceSavedView[0] = -1.0f;
        // The candidate ends at 31 s, beyond the 20 s timeline, so it is the picture and not the
        // marker at 1 s that forces the growth.
        Analysed({Candidate(30.0f, 0.9f)});
        ui.importedMarkerRows = {Marker(1)};
        ui.importedScenes.resize(1);
        ui.markerFilePath = "/m.txt";
        GrowTimeline();
        ui.traceSource = c.soloBefore;
        ui.traceSelMarkers = {0};
        ui.tracePlaceMarkers = {0};
        ui.tracePlaceRequest = true;
        ui.traceHoverMarker = 0;
        CardState(kMarkersCard, CountsNow()).onClear();
        EXPECT_TRUE(ui.importedMarkerRows.empty());
        EXPECT_TRUE(ui.importedScenes.empty());
        EXPECT_TRUE(ui.markerFilePath.empty());
        EXPECT_TRUE(ui.traceSelMarkers.empty());
        EXPECT_TRUE(ui.tracePlaceMarkers.empty());
        EXPECT_FALSE(ui.tracePlaceRequest);
        EXPECT_EQ(ui.traceHoverMarker, -1);
        EXPECT_EQ(ui.traceSource, c.soloAfter);
        // Restored although the picture results remain.
        EXPECT_EQ(eng.totalDuration, 20.0f);
        EXPECT_EQ(ui.viewStart, 2.0f);
        EXPECT_EQ(ui.viewSpan, 5.0f);
    }
}

TEST_F(TraceTabTest, OpenMovieHandsThePathToTheMainWindow)
{
    // Without a movie, Read asks for one instead of starting a worker, and with no dialog
    // installed it does nothing.
    ReadPicture(); // no movie: the open panel, which is not installed
    EXPECT_TRUE(ui.droppedVideoPath.empty());
    std::string types;
    ui.openFileDialog = [&](const char*, const char* t) {
        types = t;
        return std::string("/films/b.mp4");
    };
    ReadPicture();
    // The chosen path goes into the same field as a dropped video, so the panel does not load the
    // movie itself.
    EXPECT_EQ(ui.droppedVideoPath, "/films/b.mp4");
    EXPECT_NE(types.find("mov"), std::string::npos);
}

// The panel on headless frames: empty state, the excluded card dimmed with
// its clear button working, and Stop and Clear pressed while the fake worker
// writes rows (run under ThreadSanitizer too).
TEST_F(TraceTabTest, PanelDrawsEmptyAndDimsTheExcludedCard)
{
    ImGuiHarness h(ImVec2(820, 600));
    h.Frame(DrawTab);
    EXPECT_TRUE(h.HasColour(Col::TextDim)); // "No events traced"
    EXPECT_TRUE(h.HasColour(Col::PitchDown));
    EXPECT_TRUE(h.HasColour(Col::TraceImport));

    Analysed({Candidate(1, 0.9f)});
    ui.importedMarkerRows = {Marker(2)};
    ui.traceSource = kMarkersOnly;
    h.Frame(DrawTab);
    // The excluded card's icon keeps its colour and only has its alpha lowered to 90, so the
    // colour bits are kept and the alpha bits replaced.
    const ImU32 dimIcon = (Col::PitchDown & ~IM_COL32_A_MASK) | (90u << IM_COL32_A_SHIFT);
    EXPECT_TRUE(h.HasColour(dimIcon));
    // The rectangle comes from the last frame drawn: index 1 is the top and index 2 the right
    // edge. A frame must therefore have been drawn before a click can be aimed.
    const float* r = g_frame.cardRects[kPictureCard];
    const float frameH = ImGui::GetFrameHeight();
    h.Click(r[2] - 16.0f - frameH + 3.0f, r[1] + 14.0f + frameH * 0.5f, DrawTab);
    EXPECT_FALSE(ui.opticalValid.load()) << "the dimmed card's clear button still works";
}

TEST_F(TraceTabTest, StopAndClearPressedWhileTheWorkerWrites)
{
    ImGuiHarness h(ImVec2(820, 600));
    LoadMovie(20.0f);
    g_gate = false;
    // Of about 200 rows the first 40 are written freely while frames are drawn, and then the
    // worker holds so that the read cannot finish before Stop is pressed.
    g_freeRows = 40;
    h.Frame(DrawTab); // starts the worker
    ASSERT_TRUE(ui.traceRunning.load());
    for (int i = 0; i < 5; i++)
        h.Frame(DrawTab);
    EXPECT_NE(g_frame.progressBar[2], 0.0f);
    const float* r = g_frame.cardRects[kPictureCard];
    const float frameH = ImGui::GetFrameHeight();
    // Copied into a value before the click, since the pointer refers to the live frame state that
    // each drawn frame may change.
    const ImVec2 clear(r[2] - 16.0f - frameH + 3.0f, r[1] + 14.0f + frameH * 0.5f);
    h.Click(clear.x, clear.y, DrawTab); // Stop
    EXPECT_TRUE(ui.traceStopped);
    WaitWorkerEnd();
    // This frame joins the stopped worker and, because of the stop flag, starts no other.
    h.Frame(DrawTab);
    EXPECT_FALSE(ui.traceThread.Joinable());

    // Read again, then Clear mid-run.
    ReadPicture();
    // The gate is still closed, so the second read halts after 60 rows and is sure to be running
    // when Clear arrives.
    g_freeRows = 60;
    h.Frame(DrawTab);
    ASSERT_TRUE(ui.traceRunning.load());
    h.Frame(DrawTab);
    ClearPicture();
    // ClearPicture only files the request, so frames must keep being drawn until one of them sees
    // the worker ended and empties the rows. The bound turns a hang into a failed check.
    for (int i = 0; i < 2000 && (ui.tracePendingClear || ui.traceRunning.load()); i++) {
        h.Frame(DrawTab);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(ui.tracePendingClear);
    EXPECT_FALSE(ui.traceRunning.load());
    EXPECT_TRUE(ui.optical.frames.empty());

    // The clean-exit step leaves no trace worker behind.
    ui.traceStopped = false;
    h.Frame(DrawTab);
    ASSERT_TRUE(ui.traceRunning.load());
    // Ends and joins the worker without the help of a frame, even though it is held at the closed
    // gate.
    StopPictureTraceWorker();
    EXPECT_FALSE(ui.traceThread.Joinable());
    EXPECT_FALSE(ui.traceRunning.load());
    for (const std::string& name : JoinableWorkers())
        EXPECT_NE(name, "picture trace");
}

// A movie read that never ends by itself: it rewrites the rows and the
// progress until it is cancelled, so a session reset that does not stop it
// first races with it (ThreadSanitizer reports it).
namespace {

// Unlike FakeRead it ignores the gate and goes over the rows again and again, spare ones included,
// so there is no moment at which it ends by luck before the reset.
void KeepWritingUntilCancelled(float, const std::string&)
{
    g_reads++;
    const int rows = (int)ui.optical.frames.size();
    for (int pass = 1; !PictureTraceCancelled(); pass++) {
        for (int i = 0; i < rows && !PictureTraceCancelled(); i++) {
            ui.optical.frames[(size_t)i].features[0] = (float)pass;
            ui.traceFramesRead.store(i + 1, std::memory_order_release);
            ui.busyProgress.store((float)(i + 1) / (float)rows);
        }
        std::this_thread::yield();
    }
}

} // namespace

TEST_F(TraceTabTest, SessionResetsStopTheWorkerFirst)
{
    // Each way of leaving the session while the movie is read; both reset
    // the analysis the worker writes.
    struct Case {
        // Lambdas without captures convert to plain function pointers, so both resets fit in one
        // table.
        const char* name;
        void (*reset)();
    } cases[] = {
        {"new project", [] { DoNewProject(); }},
        {"opened project's reset", [] { ResetSessionViews(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_pictureTraceReader = KeepWritingUntilCancelled;
        g_reads = 0;
        ui.traceStopped = false;
        LoadMovie(60.0f);
        FrameStart();
        ASSERT_TRUE(ui.traceRunning.load());
        // Waits until a row has been published. A reset that came before the first write would
        // prove nothing about stopping a busy worker.
        for (int i = 0; i < 2000 && ui.traceFramesRead.load() == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(ui.traceFramesRead.load(), 0) << "the worker is writing";

        StopPicture(); // the user's Stop holds for this session's movie only
        c.reset();
        // A new session must start reading its own movie by itself, so the suppression may not
        // carry over.
        EXPECT_FALSE(ui.traceStopped);
        EXPECT_FALSE(ui.traceRunning.load());
        EXPECT_FALSE(ui.traceThread.Joinable()) << "stopped and joined, not left to finish";
        EXPECT_EQ(g_reads.load(), 1);
        // The state the worker wrote can now be replaced without a race.
        ui.optical = PictureTrace();
        ui.opticalValid = false;
        // Zeroed so that the next round's wait cannot be satisfied by the count of this round.
        ui.traceFramesRead.store(0);
    }
}

TEST_F(TraceTabTest, ClearLeftPendingDoesNotEmptyTheNextProjectsTrace)
{
    // Clear pressed mid-run, then the tab is left before the worker stops, so
    // no frame of the tab finishes the clear.
    LoadMovie(20.0f);
    g_gate = false;
    g_freeRows = 10;
    FrameStart();
    ASSERT_TRUE(ui.traceRunning.load());
    ClearPicture();
    ASSERT_TRUE(ui.tracePendingClear);
    // The worker has ended, but no FrameStart follows, so the clear is still waiting when the
    // other project is opened.
    WaitWorkerEnd();

    Engine e;
    e.AddEvent(2.0f, ShapeType::Spot, 0.5f);
    // The project to be opened carries its own small trace of two rows, a size that is easy to
    // tell from the rows of the interrupted read.
    ProjectSaveParams p(e);
    PictureTrace trace;
    trace.duration = 12.0f;
    trace.numFrames = 2;
    trace.frames.resize(2);
    trace.frames[1].features[0] = 0.1f;
    // Only a pointer is stored, so the trace must stay alive until the project has been saved.
    p.optical = &trace;
    const std::string path = TestEnv::MakeScratchDir("Traced") + "/Traced.twproj";
    ASSERT_TRUE(SaveProject(path, p, nullptr));
    ASSERT_TRUE(DoOpenProjectAtPath(path, "", false));
    // Opening goes on as a busy job, which has to be completed before the loaded trace can be
    // checked.
    FinishBusyJobForTest();
    ASSERT_TRUE(ui.opticalValid.load());

    // This is the frame that would carry out a clear still pending and empty the trace just
    // loaded, so opening a project has to drop the request.
    FrameStart(); // the tab is shown again
    EXPECT_TRUE(ui.opticalValid.load()) << "the opened project's trace stays";
    EXPECT_EQ(ui.optical.frames.size(), 2u);
    EXPECT_FALSE(ui.tracePendingClear);
    // The opened project holds a lock, which is given back so that it does not outlast the test.
    ReleaseHeldLock();
}
