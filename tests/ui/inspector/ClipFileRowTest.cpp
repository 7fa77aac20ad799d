// The clip file row: the format line, the middle cut of a long name, the
// file's own metadata read once, and the fallbacks for a file that cannot be
// read.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/SyntheticLibrary.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include "library/AnalyzeAudioFile.h"
#include "library/LibraryState.h"
#include "platform/Worker.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/window/MainLayout.h"
#include "ui/inspector/ClipFileRow.h"
#include "ui/inspector/EventsTab.h"
#include "ui/widgets/TextFit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

// Checks how a clip's metadata becomes the text of its row, from plain formatting up to a read
// that runs on a worker. The first two tests feed the format line and the name cut directly. The
// fixture tests write small WAV files to a scratch directory, look them up by path and compare
// ClipMetaReads before and after, which shows whether a lookup read the file or reused a kept
// result. The last test swaps the analysis hook for a gate, so it can look at the state while a
// read is still out. Session, library list and hook are globals, so each change has to be undone
// before the next test.
TEST(ClipFormatLine, FollowsTheTable)
{
    // The rows cover each form of the duration: 12.5 s keeps two decimals, 95.25 s is 1 min 35.25
    // s and keeps one, and 3725 s is 3600 + 2 * 60 + 5, shown as 1:02:05 without decimals. A rate
    // of 800 Hz gets no "k", and 3 channels, having no name here, fall back to "3ch".
    struct Case {
        float duration, rate;
        int channels, bits;
        const char* line;
    } cases[] = {
        {95.25f, 48000.0f, 2, 24, "1:35.2  48k  stereo  24-bit"},
        {12.5f, 44100.0f, 1, 16, "12.50s  44.1k  mono  16-bit"},
        {3.0f, 96000.0f, 3, 32, "3.00s  96k  3ch  32-bit"},
        {3725.0f, 48000.0f, 6, 24, "1:02:05  48k  5.1  24-bit"},
        {1.0f, 800.0f, 4, 8, "1.00s  800  quad  8-bit"},
        {0.5f, 22050.0f, 8, 16, "0.50s  22.0k  7.1  16-bit"},
    };
    for (const Case& c : cases) {
        ClipMeta m;
        m.duration = c.duration;
        m.sampleRate = c.rate;
        m.channels = c.channels;
        m.bitDepth = c.bits;
        EXPECT_EQ(ClipFormatLine(m), c.line);
    }
}

TEST(ClipFileName, TheMiddleCutKeepsAtMostTwelveTailCharacters)
{
    ImGuiHarness h;
    // Runs inside a frame because measuring text needs a current ImGui font. A failed ASSERT in
    // here leaves only the lambda, not the test.
    h.Frame([] {
        const char* longName = "Door_Wood_Creak_Slow_Heavy_Old_Barn_Take_017.wav";
        const std::string cut = FitMiddleWithEllipsis(longName, 150.0f);
        EXPECT_NE(cut, longName);
        const size_t at = cut.find("\xE2\x80\xA6");
        ASSERT_NE(at, std::string::npos);
        // The ellipsis is one character but three bytes in UTF-8, so the tail starts at +3.
        const std::string tail = cut.substr(at + 3);
        EXPECT_EQ(tail, "Take_017.wav");
        EXPECT_GE(at, 1u);
        EXPECT_LE(ImGui::CalcTextSize(cut.c_str()).x, 150.0f + 1.0f);
        // Short names and wide rows stay whole; a tiny width keeps the tail.
        EXPECT_EQ(FitMiddleWithEllipsis("a.wav", 500.0f), "a.wav");
        // Even the tail is wider than 1 px: the head is dropped whole and the result may exceed
        // the width, so the take number and extension survive.
        EXPECT_EQ(FitMiddleWithEllipsis(longName, 1.0f), "\xE2\x80\xA6Take_017.wav");
        // Half the length when that is shorter than 12.
        const std::string small = FitMiddleWithEllipsis("abcdefghij", ImGui::CalcTextSize("abcdefg").x);
        // Ten characters give a tail of min(12, 10 / 2) = 5.
        EXPECT_EQ(small.substr(small.find("\xE2\x80\xA6") + 3), "fghij");
    });
}

namespace {

struct ClipFileRowTest : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        // Cleared before as well as after each test, since a library entry left behind could serve
        // as the fallback for a file that should have none.
        ResetSessionForTest();
        sfxLib.libraries.clear();
        dir = TestEnv::MakeScratchDir("cliprow");
    }
    void TearDown() override
    {
        sfxLib.libraries.clear();
        ResetSessionForTest();
    }
};

} // namespace

TEST_F(ClipFileRowTest, AWavWithBextAndIXMLIsReadOnceAndMerged)
{
    WavFixture::Spec spec;
    spec.channels = 2;
    spec.rate = 48000;
    spec.bits = 24;
    spec.frames = 48000 * 3;
    spec.gen = WavFixture::Sine(440.0, 48000.0);
    spec.chunks.push_back({"bext", WavFixture::Bext("Old barn door, slow creak")});
    spec.chunks.push_back(
        {"iXML", "<BWFXML><USER><Description>Recorded close</Description><Keywords>door creak</Keywords>"
                 "<Category>DOORS</Category><SubCategory>WOOD</SubCategory><CatID>DOORWood</CatID>"
                 "</USER></BWFXML>"});
    const std::string path = dir + "/creak.wav";
    ASSERT_TRUE(WavFixture::Write(path, spec));

    // The counter is never reset here, so the test compares against its value at the start.
    const int reads = ClipMetaReads();
    ClipMeta m;
    ASSERT_TRUE(ClipMetaShown(path, m));
    EXPECT_TRUE(m.readOk);
    EXPECT_EQ(ClipFormatLine(m), "3.00s  48k  stereo  24-bit");
    // The bext text comes first, then the iXML Description, joined by a space. The keywords below
    // follow the same pattern: Keywords, Category, SubCategory, CatID.
    EXPECT_EQ(m.description, "Old barn door, slow creak Recorded close");
    EXPECT_EQ(m.keywords, "door creak DOORS WOOD DOORWood");
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(ClipMetaShown(path, m));
    // Six lookups add one read: the first one's result serves the other five.
    EXPECT_EQ(ClipMetaReads(), reads + 1);
}

TEST_F(ClipFileRowTest, ADescriptionRepeatingTheNameIsDroppedAndFloatIs32Bit)
{
    // Three channels and 4410 frames at 44100 Hz, which is the 0.10 s expected below.
    WavFixture::Spec spec = WavFixture::FloatSpec(3, 44100, 4410, WavFixture::Sine(100.0, 44100.0));
    // Equal to the file name without its extension, so it would tell the user nothing new.
    spec.chunks.push_back({"bext", WavFixture::Bext("rain_loop")});
    const std::string path = dir + "/rain_loop.wav";
    ASSERT_TRUE(WavFixture::Write(path, spec));
    ClipMeta m;
    ASSERT_TRUE(ClipMetaShown(path, m));
    EXPECT_EQ(m.description, "");
    EXPECT_EQ(ClipFormatLine(m), "0.10s  44.1k  3ch  32-bit");
}

TEST_F(ClipFileRowTest, AnUnreadableFileFallsBackToTheLibraryElseOnlyTheName)
{
    const std::string corrupt = dir + "/broken.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(corrupt, "RIFF\x10\0\0\0WAVEjunkjunk"));
    ClipMeta m;
    // This lookup makes the failing read, so the count taken further down already includes it.
    EXPECT_FALSE(ClipMetaShown(corrupt, m));

    SyntheticLibrary::Builder b("lib");
    AudioFileInfo& f = b.Add("broken", "ignored");
    // The entry carries the corrupt file's own path, which ties it to the clip.
    f.path = corrupt;
    f.duration = 95.25f;
    f.sampleRate = 48000.0f;
    f.channels = 2;
    f.bitDepth = 24;
    f.description = "From the library";
    sfxLib.libraries.push_back(b.Build());
    // Set after the list changes, so that the next lookup doesn't rely on an index of the old
    // libraries.
    sfxLib.tagIndexDirty = true;
    const int reads = ClipMetaReads();
    ASSERT_TRUE(ClipMetaShown(corrupt, m));
    EXPECT_EQ(ClipMetaReads(), reads) << "a failed read is not tried again";
    EXPECT_EQ(ClipFormatLine(m), "1:35.2  48k  stereo  24-bit");
    EXPECT_EQ(m.description, "From the library");
    EXPECT_EQ(m.keywords, "");

    // Drawn: only the name for a file nobody knows.
    sfxLib.libraries.clear();
    sfxLib.tagIndexDirty = true;
    SyncEvent ev;
    ev.shape = ShapeType::Clip;
    ev.time = 1.0f;
    ev.duration = 2.0f;
    strncpy(ev.pinnedFile, corrupt.c_str(), sizeof(ev.pinnedFile) - 1);
    eng.events.push_back(ev);
    ui.selectedEvents = {0};
    ui.selectionAnchor = 0;
    ImGuiHarness h;
    UILayout layout;
    layout.fontSize = 18.0f;
    layout.topH = 600.0f;
    layout.panelHalfW = 640.0f;
    layout.panelRestW = 640.0f;
    h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    EXPECT_TRUE(g_inspectorFrame.drawn);
}

namespace {

// Holds the file read on the worker until Open.
struct ClipReadGate {
    // Guards both flags. Neither is ever set back, so a gate holds reads only until its first
    // Open; holding another takes a new gate.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    void Install()
    {
        // The hook captures this gate, so the gate must outlive every read started through it. The
        // lock ends before the analysis, which therefore runs without blocking the test thread.
        g_clipMetaAnalyze = [this](const std::string& path, AudioFileInfo& info) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                entered = true;
                cv.notify_all();
                cv.wait(lock, [this] { return open; });
            }
            AnalyzeAudioFile(path, info, nullptr);
        };
    }
    // Returns at once if the read has already arrived, but waits forever if nothing has started
    // one.
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return entered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

} // namespace

TEST_F(ClipFileRowTest, TheFirstReadRunsOffTheFrameAndLandsTheSameFields)
{
    WavFixture::Spec spec;
    spec.channels = 2;
    spec.rate = 96000;
    spec.bits = 24;
    spec.frames = 9600;
    spec.gen = WavFixture::Sine(440.0, 96000.0);
    spec.chunks.push_back({"bext", WavFixture::Bext("Gate latch")});
    const std::string first = dir + "/latch_a.wav";
    const std::string second = dir + "/latch_b.wav";
    const std::string third = dir + "/latch_c.wav";
    ASSERT_TRUE(WavFixture::Write(first, spec));
    ASSERT_TRUE(WavFixture::Write(second, spec));
    ASSERT_TRUE(WavFixture::Write(third, spec));
    // Read directly, before the gate is installed, as the reference. The other two files have the
    // same content under new paths, so neither has a kept result yet.
    const ClipMeta sync = ClipMetaFor(first);
    ASSERT_TRUE(sync.readOk);

    SyncEvent ev;
    ev.shape = ShapeType::Clip;
    ev.time = 1.0f;
    ev.duration = 2.0f;
    strncpy(ev.pinnedFile, second.c_str(), sizeof(ev.pinnedFile) - 1);
    eng.events.push_back(ev);
    ui.selectedEvents = {0};
    ui.selectionAnchor = 0;
    ImGuiHarness h;
    UILayout layout;
    layout.fontSize = 18.0f;
    layout.topH = 600.0f;
    layout.panelHalfW = 640.0f;
    layout.panelRestW = 640.0f;

    ClipReadGate gate;
    gate.Install();
    const int reads = ClipMetaReads();
    // The frames are drawn while the read is held on the worker.
    for (int frame = 0; frame < 3; frame++)
        h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    // From here the worker is surely inside the analysis, so the checks below can't pass merely
    // because the read was already over.
    gate.WaitEntered();
    EXPECT_TRUE(ClipMetaReading());
    EXPECT_EQ(ClipMetaReady(second), nullptr);
    ClipMeta shown;
    EXPECT_EQ(ClipMetaShownOffFrame(second, shown), ClipMetaState::Reading);
    // A read counts once it has landed, not when it starts.
    EXPECT_EQ(ClipMetaReads(), reads);
    gate.Open();
    // Must follow Open, as joining a held read would never return.
    JoinClipMetaReadForTests();
    h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    EXPECT_FALSE(ClipMetaReading());
    EXPECT_EQ(ClipMetaReads(), reads + 1);
    const ClipMeta* landed = ClipMetaReady(second);
    ASSERT_NE(landed, nullptr);
    EXPECT_TRUE(landed->readOk);
    EXPECT_EQ(ClipFormatLine(*landed), ClipFormatLine(sync));
    EXPECT_EQ(landed->description, sync.description);
    EXPECT_EQ(landed->keywords, sync.keywords);
    EXPECT_EQ(ClipMetaShownOffFrame(second, shown), ClipMetaState::Shown);

    // Quit while a read is out: the clean exit joins it and nothing is kept.
    ClipReadGate held;
    held.Install();
    // Returns null and also starts the read that WaitEntered then waits for.
    EXPECT_EQ(ClipMetaReady(third), nullptr);
    held.WaitEntered();
    // Opened before the stop, which joins the worker and would otherwise hang.
    held.Open();
    StopAllWorkers();
    EXPECT_TRUE(JoinableWorkers().empty());
    // The null shows the finished result was discarded. The call starts a fresh read, which passes
    // straight through the gate already opened.
    EXPECT_EQ(ClipMetaReady(third), nullptr) << "read again, not taken from the stopped run";
    JoinClipMetaReadForTests();
    // Cleared only after the join, when no worker can still be calling the hook, and before the
    // gates it points to go out of scope.
    g_clipMetaAnalyze = nullptr;
    const ClipMeta* again = ClipMetaReady(third);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->readOk);
    StopClipMetaRead();
}
