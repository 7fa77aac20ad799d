// The main window's picture upkeep with a fake output engine and a fake
// player: the output's life (up, lost for each reason, back, failing), the
// Picture on External Display command, the transport following the audio
// clock, the audition end and the codec warning.
#include "ui/picture/PictureFollow.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/PictureOutput.h"
#include "picture/VideoPlayer.h"
#include "tests/support/TestSession.h"
#include "ui/window/Commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// [SECTION] the fakes

struct FakeOutput {
    // Serves both enumerate and show: a display can be shown only while it is listed here, so
    // unplugging one means replacing this vector.
    std::vector<PictureDisplay> displays;
    // A one-shot flag: consumeDisplayChanged returns it and clears it, so a test has to raise it
    // again for each change it wants noticed.
    bool changed = false;
    bool shown = false;
    uint64_t shownId = 0;
    // Makes show return false after the call has been counted, so a refused attempt still raises
    // shows.
    bool showFails = false;
    std::string error;
    bool onMainDisplay = false;
    // Reported through getStatus as the FramesLate counter, the number the dropped-frame base is
    // taken from.
    uint64_t dropped = 0;
    // Running totals for a whole test. A check on a single step has to compare against values
    // saved before it.
    int shows = 0, hides = 0, publishes = 0, saves = 0, enumerations = 0;
};
FakeOutput g_out;

struct FakePlayer {
    // False means a movie may be marked as loaded while no player stands behind it, which keeps
    // the output from going up.
    bool present = true;
    bool drivesAudio = false;
    float shown = 0.0f; // timeline time the update reports
    std::vector<float> seeks;
    int plays = 0, pauses = 0, updates = 0, follows = 0;
    // Neither -1 can come from a followed clock in these tests, so they mark that followClock has
    // not been called.
    int64_t followPos = -1;
    double followDelay = -1.0;
};
FakePlayer g_player;
bool g_audioRunning = false;

// Builds a display entry; snprintf cuts a name that is too long for the fixed array and still
// terminates it.
PictureDisplay Display(uint64_t id, const char* name, int w, int h, bool main)
{
    PictureDisplay d;
    d.id = id;
    snprintf(d.name, sizeof d.name, "%s", name);
    d.width = w;
    d.height = h;
    d.hasMainWindow = main;
    return d;
}

// The only display flagged as holding the main window, which the fake show refuses. Of the other
// two the TV is the larger, 3840 x 2160 against 1920 x 1080, so "the largest" has one clear
// answer.
const PictureDisplay kMain = Display(10, "Built-in Display", 2560, 1600, true);
const PictureDisplay kTv = Display(20, "Studio TV", 3840, 2160, false);
const PictureDisplay kClient = Display(30, "Client Monitor", 1920, 1080, false);

// Points each seam that these tests exercise at a lambda without captures. They all work on g_out,
// g_player and g_audioRunning, so assigning fresh values to those globals resets the fakes without
// installing them again.
void InstallFakes()
{
    PictureFollow::Seams& s = PictureFollow::g_seams;
    s.present = [](const VideoPlayer&) { return g_player.present; };
    s.seek = [](VideoPlayer&, float t) { g_player.seeks.push_back(t); };
    s.play = [](VideoPlayer&) { g_player.plays++; };
    s.pause = [](VideoPlayer&) { g_player.pauses++; };
    s.update = [](VideoPlayer&) {
        g_player.updates++;
        return g_player.shown;
    };
    // Keeps the position and the delay for the tests to read; the third argument is ignored.
    s.followClock = [](VideoPlayer&, int64_t pos, double, double delay) {
        g_player.follows++;
        g_player.followPos = pos;
        g_player.followDelay = delay;
    };
    s.drivesReferenceAudio = [](const VideoPlayer&) { return g_player.drivesAudio; };
    s.supported = [] { return true; };
    // Copies at most capacity entries and returns the number written, not the number listed, so
    // the caller never reads past its own array.
    s.enumerate = [](PictureDisplay* d, int capacity) {
        g_out.enumerations++;
        int n = 0;
        for (const PictureDisplay& x : g_out.displays)
            if (n < capacity)
                d[n++] = x;
        return n;
    };
    s.consumeDisplayChanged = [] {
        const bool c = g_out.changed;
        g_out.changed = false;
        return c;
    };
    s.isShown = [] { return g_out.shown; };
    // Succeeds only for a listed display without the main window. On failure shown and shownId
    // keep their values, so a refused move would leave the earlier display up.
    s.show = [](uint64_t id) {
        g_out.shows++;
        if (g_out.showFails)
            return false;
        for (const PictureDisplay& d : g_out.displays)
            if (d.id == id && !d.hasMainWindow) {
                g_out.shown = true;
                g_out.shownId = id;
                return true;
            }
        return false;
    };
    s.hide = [] {
        g_out.hides++;
        g_out.shown = false;
        g_out.shownId = 0;
    };
    s.outputOnMainWindowDisplay = [] { return g_out.onMainDisplay; };
    s.getStatus = [](PictureStatus& st) {
        // The status is cleared first, so whatever is not set below holds its default rather than
        // a value left by the caller.
        st = PictureStatus();
        st.shown = g_out.shown;
        snprintf(st.error, sizeof st.error, "%s", g_out.error.c_str());
        st.counters[(int)PictureCounter::FramesLate] = g_out.dropped;
    };
    s.publish = [] { g_out.publishes++; };
    s.audioRunning = [] { return g_audioRunning; };
    s.savePrefs = [] {
        g_out.saves++;
        return true;
    };
}

struct PictureFollowTest : ::testing::Test {
    // Runs before each test, and also by hand between table cases. The resets come first, so the
    // values set further down cannot be undone by them.
    void SetUp() override
    {
        ResetSessionForTest();
        PictureFollow::ResetForTests();
        g_out = FakeOutput();
        g_player = FakePlayer();
        g_audioRunning = false;
        InstallFakes();
        // The lowest 64-bit value stands for "no seek waiting"; frame 0 could not, because it is a
        // real position.
        mixer.pendingSeek = std::numeric_limits<int64_t>::lowest();
        // ClockAt and the expected sample positions are worked out at this rate, so changing it
        // alone would break them.
        mixer.sampleRate = 48000;
        eng.totalDuration = 30.0f;
        // A movie from 2 s to 12 s on the timeline, behind a (fake) player.
        video.loaded = true;
        // The offset is where the movie starts on the timeline and the duration runs from there,
        // so the span ends at 2 + 10 = 12 s, well before the timeline's 30 s.
        video.offset = 2.0f;
        video.duration = 10.0f;
        ui.videoPath = "/movies/cut.mov";
    }
    void TearDown() override
    {
        // The globals touched here outlive the fixture, so they are put back for the next test.
        // The command table calls this between its cases too, so it has to bear being run more
        // than once.
        PictureFollow::ResetForTests();
        video.loaded = false;
        video.codecUndecodable = false;
        mixer.pendingSeek = std::numeric_limits<int64_t>::lowest();
        ResetSessionForTest();
    }

    // The audio clock at timeline time t (no delay set).
    static void ClockAt(double t)
    {
        // The mixer's side of the clock only: a test must also set g_audioRunning, or Follow
        // advances by frame time instead.
        mixer.playing = true;
        mixer.pendingSeek = std::numeric_limits<int64_t>::lowest();
        // Rounded rather than cut off, so that 2.05 s becomes sample 98400 even if the product
        // falls just below it.
        mixer.playhead = (int64_t)std::llround(t * 48000.0);
    }
};

// [SECTION] the output's life

struct OutputStep {
    const char* what;
    // Added to the clock before the step runs, so each delay in the table counts from the step
    // above it, not from the start.
    double dt; // seconds since the previous step
    // Changes the world just before the update, as a cable or a user would; null when only time
    // passes.
    std::function<void()> before;
    bool shown;           // the output is up afterwards
    const char* status;   // the status line afterwards ("" untouched: it is cleared before each step)
    // Compared with the change in the fake's counters during the step, so an unwanted extra call
    // fails as surely as one that did not happen.
    int shows, hides, saves; // calls during the step
    std::function<void()> check;
};

} // namespace

// Plays one session through a table of steps that share their state, so the order matters and one
// failing step can upset those after it. With the start at 100.0 the display is lost at 100.2, is
// still refused at 100.7 and comes back at 101.3, which is 1.1 s after the loss.
TEST_F(PictureFollowTest, OutputComesUpGoesDownWithItsReasonAndReturns)
{
    // With a single display besides the main window's, the target is certain until the last step
    // adds a third.
    g_out.displays = {kMain, kTv};
    g_out.changed = true;
    ui.pictureOnExternalDisplay = true;
    ui.playing = true;
    ui.playhead = 5.0f;
    // Any tab other than 0 would do: it lets the first step show that bringing the output up
    // changes the tab.
    ui.activeTab = 3;

    const OutputStep steps[] = {
        {"wanted with a second display: up on it", 0.0, nullptr, true, "", 1, 0, 1,
         [] {
             // No display was remembered, so the update picks the TV itself and stores it, which
             // is the one save this step expects.
             EXPECT_EQ(ui.pictureDisplayId, kTv.id);
             EXPECT_EQ(ui.shownDisplayId, kTv.id);
             EXPECT_TRUE(g_videoDockedSuspended.load());
             EXPECT_EQ(g_player.pauses, 1); // the docked picture rests
             EXPECT_GE(g_out.publishes, 1);
             EXPECT_EQ(ui.activeTab, 0); // the mixer is pinned now
         }},
        {"kept up: no show, the transport published", 0.1, nullptr, true, "", 0, 0, 0, nullptr},
        {"the display unplugged", 0.1,
         [] {
             // The list and the change flag go together: the list alone would not be announced as
             // a change.
             g_out.displays = {kMain};
             g_out.changed = true;
         },
         false, "Picture display disconnected", 0, 1, 0,
         [] {
             EXPECT_FLOAT_EQ(ui.statusSeconds, 6.0f);
             EXPECT_TRUE(ui.pictureLost);
             EXPECT_FALSE(g_videoDockedSuspended.load());
             EXPECT_EQ(ui.shownDisplayId, 0u);
             // The docked picture resumes at the playhead and plays on.
             ASSERT_FALSE(g_player.seeks.empty());
             // Nothing moves the playhead in this test, so the docked picture must be sought to
             // the 5 s set at the start.
             EXPECT_FLOAT_EQ(g_player.seeks.back(), 5.0f);
             EXPECT_EQ(g_player.plays, 1);
             EXPECT_TRUE(ui.pictureOnExternalDisplay); // the wish stays
         }},
        {"plugged back within the second: not yet", 0.5,
         [] {
             // The display is back 0.5 s after the loss and the change is announced, yet no show
             // may follow: the pause after a loss outweighs the news.
             g_out.displays = {kMain, kTv};
             g_out.changed = true;
         },
         false, "", 0, 0, 0, nullptr},
        {"a second after the loss: back on it", 0.6, nullptr, true, "Picture back on Studio TV", 1, 0, 0,
         [] { EXPECT_FALSE(ui.pictureLost); }},
        {"the main window moved onto it: not before the check", 0.2, [] { g_out.onMainDisplay = true; }, true, "",
         0, 0, 0, nullptr},
        {"the check within 0.5 s", 0.35, nullptr, false, "Picture display unavailable", 0, 1, 0, nullptr},
        {"the main window left it again", 1.1, [] { g_out.onMainDisplay = false; }, true, "Picture back on Studio TV",
         1, 0, 0, nullptr},
        {"the engine no longer shown", 0.1, [] { g_out.shown = false; }, false, "Picture output stopped", 0, 1, 0,
         nullptr},
        {"back after a second", 1.1, nullptr, true, "Picture back on Studio TV", 1, 0, 0, nullptr},
        {"not wanted: down without a word", 0.1, [] { ui.pictureOnExternalDisplay = false; }, false, "", 0, 1, 0,
         [] { EXPECT_FALSE(ui.pictureLost); }},
        {"wanted again, the show fails without an error", 0.1,
         [] {
             // The target is already the TV, so this attempt saves nothing. It fails at 104.35; at
             // 109.15 only 4.8 s have passed and nothing is tried, while at 109.45 the 5 s are
             // over.
             ui.pictureOnExternalDisplay = true;
             g_out.showFails = true;
         },
         false, "Picture output unavailable: unknown error", 1, 0, 0,
         [] { EXPECT_FLOAT_EQ(ui.statusSeconds, 6.0f); }},
        {"no retry before 5 s", 4.8, nullptr, false, "", 0, 0, 0, nullptr},
        {"retried at 5 s, failing with the engine's error", 0.3, [] { g_out.error = "no GPU"; }, false,
         "Picture output unavailable: no GPU", 1, 0, 0, nullptr},
        {"the next try succeeds, unannounced", 5.1, [] { g_out.showFails = false; }, true, "", 1, 0, 0, nullptr},
        {"another display chosen while up: moved there", 0.1,
         [] {
             // The target is written directly and not through the command, so no save is expected.
             // The move is a single show with no hide before it.
             g_out.displays = {kMain, kTv, kClient};
             g_out.changed = true;
             ui.pictureDisplayId = kClient.id;
         },
         true, "", 1, 0, 0, [] { EXPECT_EQ(g_out.shownId, kClient.id); }},
    };

    double now = 100.0;
    for (const OutputStep& s : steps) {
        SCOPED_TRACE(s.what);
        now += s.dt;
        if (s.before)
            s.before();
        // Without this a line from an earlier step could pass for this step's, and an expected ""
        // could not prove that the step stayed silent.
        ui.statusText.clear();
        // Saved after the step's change and before the update, so the differences below belong to
        // UpdateOutput alone.
        const int shows = g_out.shows, hides = g_out.hides, saves = g_out.saves;
        PictureFollow::UpdateOutput(now);
        EXPECT_EQ(ui.pictureOutputShown, s.shown);
        EXPECT_EQ(ui.statusText, s.status);
        EXPECT_EQ(g_out.shows - shows, s.shows);
        EXPECT_EQ(g_out.hides - hides, s.hides);
        EXPECT_EQ(g_out.saves - saves, s.saves);
        if (s.check)
            s.check();
    }
}

// Covers three reasons for keeping the output down, then how often the displays are listed
// meanwhile.
TEST_F(PictureFollowTest, OutputStepsAsideWhenDisabledUnsupportedOrWithoutAPicture)
{
    g_out.displays = {kMain, kTv};
    ui.pictureOnExternalDisplay = true;

    // Disabled: the flag drops and the engine is not touched.
    ui.pictureOutputShown = true;
    // The shown flag was set by hand just before, so the update has something to drop although the
    // engine never showed anything.
    ui.pictureEngineDisabled = true;
    PictureFollow::UpdateOutput(1.0);
    EXPECT_FALSE(ui.pictureOutputShown);
    // Counts cannot be negative, so a sum of 0 proves each one is 0. The second use below covers
    // both updates, since nothing is reset between them.
    EXPECT_EQ(g_out.shows + g_out.hides + g_out.enumerations + g_out.publishes, 0);

    ui.pictureEngineDisabled = false;
    // Replaces one seam for this part only; the next SetUp installs the usual one again.
    PictureFollow::g_seams.supported = [] { return false; };
    ui.pictureOutputShown = true;
    PictureFollow::UpdateOutput(2.0);
    EXPECT_FALSE(ui.pictureOutputShown);
    EXPECT_EQ(g_out.shows + g_out.hides + g_out.enumerations + g_out.publishes, 0);
    EXPECT_TRUE(ui.statusText.empty());

    // Supported, but the movie has no player behind it: nothing goes up.
    PictureFollow::g_seams.supported = [] { return true; };
    // video.loaded is still true from SetUp, so the player's absence is the only thing that holds
    // the output back.
    g_player.present = false;
    PictureFollow::UpdateOutput(3.0);
    EXPECT_FALSE(ui.pictureOutputShown);
    EXPECT_EQ(g_out.shows, 0);

    // While off the displays are listed at most every 2 s, and on a change.
    const int listed = g_out.enumerations;
    // One second after the update at 3.0 nothing is listed; the update at 5.0, two seconds after
    // it, lists once.
    PictureFollow::UpdateOutput(4.0);
    EXPECT_EQ(g_out.enumerations, listed);
    PictureFollow::UpdateOutput(5.0);
    EXPECT_EQ(g_out.enumerations, listed + 1);
    // Only 0.1 s after the last listing, so it is the change flag and not the interval that brings
    // about the next one.
    g_out.changed = true;
    PictureFollow::UpdateOutput(5.1);
    EXPECT_EQ(g_out.enumerations, listed + 2);
}

// The engine's count runs on, so the drops of one playback are the count less a base. With a base
// of 7 and a later count of 9, two frames were dropped since playback began.
TEST_F(PictureFollowTest, DroppedFrameBaseIsTakenWhenPlaybackStarts)
{
    g_out.displays = {kMain, kTv};
    g_out.changed = true;
    ui.pictureOnExternalDisplay = true;
    PictureFollow::UpdateOutput(1.0);
    ASSERT_TRUE(ui.pictureOutputShown);
    EXPECT_EQ(ui.pictureDroppedAtShow, 0u);
    // Frames counted as late while the transport is stopped do not belong to a playback, so the
    // base must stay at 0 for now.
    g_out.dropped = 7;
    PictureFollow::UpdateOutput(1.1);
    EXPECT_EQ(ui.pictureDroppedAtShow, 0u);
    ui.playing = true;
    // The first update that sees playing go from off to on takes the current count, 7, as the
    // base.
    PictureFollow::UpdateOutput(1.2);
    EXPECT_EQ(ui.pictureDroppedAtShow, 7u);
    g_out.dropped = 9;
    PictureFollow::UpdateOutput(1.3);
    EXPECT_EQ(ui.pictureDroppedAtShow, 7u); // only at the start
}

// [SECTION] Picture on External Display

TEST_F(PictureFollowTest, CommandCyclesThroughTheDisplaysAndSwitchesOff)
{
    struct Press {
        const char* what;
        std::vector<PictureDisplay> displays;
        bool picture;      // a movie with a player is loaded
        uint64_t remembered; // pictureDisplayId before the first press
        // Its length is also the number of presses made for the case.
        std::vector<uint64_t> shownAfter; // the output's display after each press (0 off)
        const char* status;                // after the first press
    };
    // With the list main, TV, client and nothing remembered, the presses give the TV, then the
    // client monitor, then off. With the client remembered the first press goes there, and as it
    // is last in the list the second switches off.
    const Press presses[] = {
        {"the largest listed last: shown there, then off", {kMain, kClient, kTv}, true, 0, {kTv.id, 0}, ""},
        {"the remembered one first", {kMain, kTv, kClient}, true, kClient.id, {kClient.id, 0}, ""},
        {"from the first of two on to the second, then off", {kMain, kTv, kClient}, true, 0,
         {kTv.id, kClient.id, 0}, ""},
        {"no second display", {kMain}, true, 0, {0}, "No second display connected"},
        {"no display at all", {}, true, 0, {0}, "No second display connected"},
        {"no picture yet", {kMain, kTv}, false, 0, {0}, "The picture goes to Studio TV when a video is loaded"},
    };
    for (const Press& p : presses) {
        SCOPED_TRACE(p.what);
        // All cases run inside one test, so the fixture is taken down and set up by hand to keep a
        // display or a wish from leaking into the next case.
        TearDown();
        SetUp();
        g_out.displays = p.displays;
        g_player.present = p.picture;
        // Set after SetUp, whose resets come before it, so that the remembered display is still
        // there at the first press.
        ui.pictureDisplayId = p.remembered;
        double now = 10.0;
        for (size_t i = 0; i < p.shownAfter.size(); i++) {
            ui.statusText.clear();
            PictureFollow::OutputCommand(now);
            // Checked before UpdateOutput runs, so the text can only come from the command.
            if (i == 0) {
                EXPECT_EQ(ui.statusText, p.status);
            }
            PictureFollow::UpdateOutput(now);
            // An output that is down counts as display 0 whatever id is left in shownDisplayId.
            EXPECT_EQ(ui.pictureOutputShown ? ui.shownDisplayId : 0u, p.shownAfter[i]) << "press " << i + 1;
            now += 0.1;
        }
        // Picks out the last case: a display is there to go to, but no picture yet.
        if (!p.picture && !p.displays.empty()) {
            EXPECT_TRUE(ui.pictureOnExternalDisplay); // the wish is kept for the video
        }
    }
}

// Follows the number of saves: one for the wish, one when the update settles on a target and one
// when the command moves the target.
TEST_F(PictureFollowTest, CommandWritesThePreferencesAndSwitchesOffWithoutDisplays)
{
    g_out.displays = {kMain, kTv, kClient};
    PictureFollow::OutputCommand(1.0);
    EXPECT_TRUE(ui.pictureOnExternalDisplay);
    EXPECT_EQ(g_out.saves, 1);
    PictureFollow::UpdateOutput(1.0);
    EXPECT_EQ(g_out.saves, 2); // the target is new
    PictureFollow::OutputCommand(1.1); // on to the client monitor
    EXPECT_EQ(ui.pictureDisplayId, kClient.id);
    EXPECT_EQ(g_out.saves, 3);
    // The target was saved by the command already, so this update adds no save; the count of 4
    // further down would show one.
    PictureFollow::UpdateOutput(1.1);
    EXPECT_EQ(g_out.shownId, kClient.id);

    // Every display gone while it is wanted: the wish is switched off, silently.
    g_out.displays.clear();
    ui.statusText.clear();
    PictureFollow::OutputCommand(1.2);
    EXPECT_FALSE(ui.pictureOnExternalDisplay);
    EXPECT_TRUE(ui.statusText.empty());
    EXPECT_EQ(g_out.saves, 4);
    // Takes the output down after the wish has gone, which must not be reported as a lost display.
    PictureFollow::UpdateOutput(1.2);
    EXPECT_FALSE(ui.pictureOutputShown);
    EXPECT_TRUE(ui.statusText.empty());

    PictureFollow::g_seams.supported = [] { return false; };
    PictureFollow::OutputCommand(1.3);
    EXPECT_EQ(ui.statusText, "Picture on a second display is not available on this platform yet");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 6.0f);
}

// Goes through the command table rather than the handler. UpdateOutput is not called here, so only
// the command can have switched the wish on.
TEST_F(PictureFollowTest, CommandReachesTheHandlerThroughItsNumber)
{
    g_out.displays = {kMain, kTv};
    Commands::Run(Cmd::PictureOutput, 1.0);
    EXPECT_TRUE(ui.pictureOnExternalDisplay);
}

// [SECTION] the transport

TEST_F(PictureFollowTest, PictureFollowsTheAudioClock)
{
    g_audioRunning = true;
    ui.playing = true;
    struct Frame {
        const char* what;
        // The position of the frame before. Entering and leaving the span are seen by comparing it
        // with the clock's time.
        float playheadBefore;
        double clock;  // the mixer's time (s)
        float shown;   // the picture's own time
        bool seeks;    // sought to the clock's time and played
        bool pauses;
    };
    // A picture at 3.3 s against a clock at 3.5 s is 0.2 s off and tolerated; 3.7 s against 4.0 s
    // is 0.3 s off and sought. Near the end even 11.2 s against 11.8 s is left, unless the span is
    // being entered, as when the playhead jumps from 1.0 s.
    const Frame frames[] = {
        {"entering the span", 1.9f, 2.05, 0.0f, true, false},
        {"in step", 2.05f, 3.0, 3.0f, false, false},
        {"0.2 s off: left alone", 3.0f, 3.5, 3.3f, false, false},
        {"0.3 s off: resynced", 3.5f, 4.0, 3.7f, true, false},
        {"ahead by 0.3 s: resynced", 4.0f, 4.5, 4.8f, true, false},
        {"last 0.3 s, far off: left alone", 11.7f, 11.8, 11.2f, false, false},
        {"last 0.3 s, entering: sought", 1.0f, 11.8, 11.2f, true, false},
        {"leaving the span: paused", 11.9f, 12.1, 11.9f, false, true},
        {"outside: nothing", 12.1f, 12.5, 11.9f, false, false},
    };
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.what);
        // A new player for each row makes its counters those of one frame. It has to come before
        // shown is set, or it would wipe it.
        g_player = FakePlayer();
        ui.playhead = f.playheadBefore;
        ClockAt(f.clock);
        g_player.shown = f.shown;
        PictureFollow::Follow(1.0f / 60.0f);
        // The clock decides and not the frame time: from 1.9 s one frame of 1/60 s would reach
        // only about 1.917 s, while 2.05 s is expected.
        EXPECT_FLOAT_EQ(ui.playhead, (float)f.clock);
        // An assertion rather than an expectation, because the first seek is read next and an
        // empty vector has none.
        ASSERT_EQ(g_player.seeks.size(), f.seeks ? 1u : 0u);
        if (f.seeks) {
            EXPECT_FLOAT_EQ(g_player.seeks[0], (float)f.clock);
            EXPECT_EQ(g_player.plays, 1);
        }
        EXPECT_EQ(g_player.pauses, f.pauses ? 1 : 0);
        // The start belongs to the span and the end does not, so at 12.0 s the movie would already
        // be over.
        const bool inside = f.clock >= 2.0 && f.clock < 12.0;
        EXPECT_EQ(g_player.follows, inside ? 1 : 0);
        EXPECT_EQ(g_player.updates, inside ? 1 : 0);
    }
}

// The picture is shown 40 ms behind the audio: 5.0 - 0.04 = 4.96 s. The offset is in milliseconds,
// while the delay handed to the player is in seconds.
TEST_F(PictureFollowTest, PictureDelayTakesTheSyncOffset)
{
    g_audioRunning = true;
    ui.playing = true;
    ui.avSyncOffsetMs = 40.0f;
    ui.playhead = 4.0f;
    ClockAt(5.0);
    PictureFollow::Follow(1.0f / 60.0f);
    EXPECT_NEAR(ui.playhead, 4.96f, 1e-4);
    EXPECT_NEAR(g_player.followDelay, 0.04, 1e-6);
    // The raw clock position, 5.0 x 48000, without the offset: the player is given the delay
    // separately, and taking it off here as well would count it twice.
    EXPECT_EQ(g_player.followPos, 240000);

    // Never before 0.
    ui.playhead = 0.0f;
    // Less the 40 ms this would be -0.03 s, so the playhead is held at 0.
    ClockAt(0.01);
    PictureFollow::Follow(1.0f / 60.0f);
    EXPECT_FLOAT_EQ(ui.playhead, 0.0f);
}

// The audio clock needs both a running stream and a playing mixer. Each half takes one of them
// away, and each time the playhead moves by the frame time.
TEST_F(PictureFollowTest, WithoutAnAudioClockTheFrameTimeAdvances)
{
    ui.playing = true;
    ui.playhead = 5.0f;
    mixer.playing = true; // but no output stream
    PictureFollow::Follow(0.25f);
    EXPECT_FLOAT_EQ(ui.playhead, 5.25f);
    EXPECT_EQ(g_player.follows, 0);
    // 5.25 s lies within the movie, so the picture is still updated although there is no clock for
    // it to follow.
    EXPECT_EQ(g_player.updates, 1);

    g_audioRunning = true;
    mixer.playing = false; // a stream, but the mixer is not playing
    PictureFollow::Follow(0.25f);
    EXPECT_FLOAT_EQ(ui.playhead, 5.5f);
}

// Reaching the end exactly is enough: the clock stands at 30.0 s, equal to the total duration, and
// the transport stops there.
TEST_F(PictureFollowTest, TimelineEndStopsAndReturnsToZero)
{
    g_audioRunning = true;
    ui.playing = true;
    ui.playhead = 29.9f;
    ClockAt(30.0);
    PictureFollow::Follow(1.0f / 60.0f);
    EXPECT_FLOAT_EQ(ui.playhead, 0.0f);
    EXPECT_FALSE(ui.playing);
    EXPECT_FALSE(mixer.playing.load());
    // The mixer has to return as well, or the next start would play sound from the end while the
    // playhead stands at 0.
    EXPECT_EQ(mixer.UpkeepPlayFrame(), 0);
    EXPECT_GE(g_player.pauses, 1);
    ASSERT_FALSE(g_player.seeks.empty());
    // The docked picture is sent to timeline time 0 although the movie only begins at 2 s.
    EXPECT_FLOAT_EQ(g_player.seeks.back(), 0.0f);
}

// Covers the mixer's position while stopped and then the docked picture's, which depends on
// whether the output is up.
TEST_F(PictureFollowTest, StoppedTransportKeepsTheMixerAndTheDockedPictureAtThePlayhead)
{
    ui.playhead = 7.5f;
    PictureFollow::StoppedPosition(); // no output stream: nothing to keep
    EXPECT_EQ(mixer.pendingSeek.load(), std::numeric_limits<int64_t>::lowest());
    g_audioRunning = true;
    // Forward and then back, to show that the mixer follows each move. The times are exact in
    // binary, so 7.5 s is sample 360000 with no rounding to allow for.
    for (float t : {7.5f, 8.25f, 3.0f}) {
        ui.playhead = t;
        PictureFollow::StoppedPosition();
        EXPECT_EQ(mixer.UpkeepPlayFrame(), (int64_t)(t * 48000.0f));
    }

    // The docked picture is kept current while stopped, unless it is out.
    PictureFollow::Follow(1.0f / 60.0f);
    EXPECT_EQ(g_player.updates, 1);
    EXPECT_FLOAT_EQ(ui.playhead, 3.0f);
    // Set directly, as Follow only has to see that the picture is out; no display is needed for
    // that.
    ui.pictureOutputShown = true;
    PictureFollow::Follow(1.0f / 60.0f);
    EXPECT_EQ(g_player.updates, 1);

    // Playing with the output up: the docked picture is left alone, unless
    // it plays the movie's sound.
    ui.playing = true;
    // Going from 1.9 s to 2.5 s enters the span, which would normally bring a seek; with the
    // output up none may happen.
    ui.playhead = 1.9f;
    ClockAt(2.5);
    PictureFollow::Follow(1.0f / 60.0f);
    EXPECT_TRUE(g_player.seeks.empty());
    g_player.drivesAudio = true;
    // Follow has moved the playhead to 2.5 s. Without setting it back the span would not be
    // entered a second time and no seek could be expected.
    ui.playhead = 1.9f;
    PictureFollow::Follow(1.0f / 60.0f);
    EXPECT_EQ(g_player.seeks.size(), 1u);
}

// The layer ends at 1 + 2 = 3 s. At 3.09 s the audition still runs and at 3.11 s it stops, so
// about a tenth of a second is allowed after the end.
TEST_F(PictureFollowTest, AuditionStopsAfterItsLayerEnds)
{
    ResultBlock r;
    r.startTime = 1.0f;
    r.duration = 2.0f;
    {
        // The results are guarded by this mutex, so the block is added under it, in a scope that
        // releases it before AuditionEnd is called.
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results.push_back(r);
    }
    g_audioRunning = true;
    ui.auditionLayer = 0;
    // Solos the same block that is auditioned, so that its release can be checked below.
    mixer.soloBlock = 0;
    ui.playing = true;
    mixer.playing = true;

    ui.playhead = 3.09f;
    PictureFollow::AuditionEnd();
    EXPECT_TRUE(ui.playing);
    ui.playhead = 3.11f;
    PictureFollow::AuditionEnd();
    EXPECT_FALSE(ui.playing);
    EXPECT_FALSE(mixer.playing.load());
    EXPECT_EQ(g_player.pauses, 1);
    EXPECT_EQ(ui.auditionLayer, 0); // ended on the next frame

    // Ending takes two calls: the one before stopped the transport, and this one finds it stopped,
    // remembers the layer and releases the solo.
    PictureFollow::AuditionEnd();
    EXPECT_EQ(ui.auditionLayer, -1);
    EXPECT_EQ(ui.lastAuditionLayer, 0);
    EXPECT_EQ(mixer.soloBlock, -1);

    // Without an output stream the audition is left to run.
    ui.auditionLayer = 0;
    ui.playing = true;
    g_audioRunning = false;
    // Far beyond the layer's end, so only the stopped stream can be what keeps the audition going.
    ui.playhead = 9.0f;
    PictureFollow::AuditionEnd();
    EXPECT_TRUE(ui.playing);
}

// The warning is tied to the path: calling it again for the same movie stays silent, and another
// path brings it back.
TEST_F(PictureFollowTest, CodecWarningOncePerPath)
{
    const char* kWarning = "This video's codec can't be decoded - use an H.264 .mp4 proxy";
    video.codecUndecodable = true;
    PictureFollow::CodecWarning();
    EXPECT_EQ(ui.statusText, kWarning);
    ASSERT_FALSE(ui.notes.empty());
    // Both places the warning goes to are emptied, so a second warning would be noticed in either.
    ui.statusText.clear();
    ui.notes.clear();
    PictureFollow::CodecWarning();
    EXPECT_TRUE(ui.statusText.empty());
    EXPECT_TRUE(ui.notes.empty());

    ui.videoPath = "/movies/other.mov";
    PictureFollow::CodecWarning();
    EXPECT_EQ(ui.statusText, kWarning);

    // A decodable movie says nothing.
    ui.statusText.clear();
    video.codecUndecodable = false;
    // A path not warned about before, so the silence comes from the codec flag and not from the
    // memory of earlier paths.
    ui.videoPath = "/movies/third.mov";
    PictureFollow::CodecWarning();
    EXPECT_TRUE(ui.statusText.empty());
}
