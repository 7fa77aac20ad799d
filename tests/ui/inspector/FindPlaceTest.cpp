/*
 * Checks what using a found file does to the session's events: with nothing selected a clip is
 * added at the playhead, and with an event selected that event changes according to its shape.
 * FindActOn decides by the selection, while FindPlaceClipAtFile is given a time and a path
 * outright. Both work on the globals eng, ui and g_wave, so each test starts from a reset session,
 * a playhead at 2 s and a scratch directory.
 */
#include "ui/inspector/FindActions.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct FindPlaceTest : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        ResetSessionForTest();
        ui.playhead = 2.0f;
        // A mark left over from another test could otherwise become the span of a newly placed
        // clip.
        g_wave = MaterialWave();
        dir = TestEnv::MakeScratchDir("place");
    }
    std::string Wav(const std::string& name, int64_t frames)
    {
        // Distinct content per file: the resolver knows files by content.
        static int s_serial = 0;
        WavFixture::Spec sp;
        sp.frames = frames;
        // The counter is static and never goes back, so the tones run 300, 317, 334 and so on
        // across the tests of one process.
        sp.gen = WavFixture::Sine(300 + 17 * s_serial++, 48000);
        return WavFixture::WriteChecked(dir + "/" + name, sp);
    }
    FindHit Hit(const std::string& path)
    {
        FindHit h;
        h.path = path;
        h.name = Files::BaseName(path);
        h.duration = 1.0f;
        return h;
    }
};

} // namespace

TEST_F(FindPlaceTest, NothingSelectedPlacesAClipAtThePlayheadAndSelectsIt)
{
    std::string path = Wav("door.wav", 48000);
    FindActOn(Hit(path));
    ASSERT_EQ(eng.events.size(), 1u);
    const SyncEvent& ev = eng.events[0];
    EXPECT_EQ(ev.shape, ShapeType::Clip);
    EXPECT_STREQ(ev.pinnedFile, path.c_str());
    EXPECT_FALSE(ev.pinnedFileId.empty());
    EXPECT_TRUE(ev.pinned && ev.locked);
    EXPECT_FLOAT_EQ(ev.time, 2.0f);
    EXPECT_NEAR(ev.duration, 1.0f, 0.01f);
    EXPECT_EQ(ui.selectionAnchor, 0);
    EXPECT_EQ(ui.selectedEvents.size(), 1u);
    EXPECT_TRUE(ui.projectModified);
    EXPECT_TRUE(ui.pendingCacheRebuild.load());
}

TEST_F(FindPlaceTest, AMarkedRangeOfTheShownFileBecomesTheClipSpan)
{
    std::string path = Wav("glass.wav", 96000);
    // The mark belongs to the file shown in g_wave, so the shown path must match the file being
    // placed.
    g_wave.path = path;
    g_wave.markIn = 0.5f;
    g_wave.markOut = 0.8f;
    FindPlaceClipAtFile(Hit(path), -3.0f, path);
    ASSERT_EQ(eng.events.size(), 1u);
    const SyncEvent& ev = eng.events[0];
    EXPECT_FLOAT_EQ(ev.time, 0.0f); // negative times are placed at 0
    EXPECT_FLOAT_EQ(ev.clipSourceOffset, 0.5f);
    // The float difference of 0.8 and 0.5 is not exactly 0.3, hence the tolerance.
    EXPECT_NEAR(ev.clipSourceDuration, 0.3f, 1e-5);
    EXPECT_FLOAT_EQ(ev.clipFadeIn, 0.005f);
    EXPECT_FLOAT_EQ(ev.clipFadeOut, 0.005f);
}

TEST_F(FindPlaceTest, UsingAHitOnTheSelectedEventDependsOnItsShape)
{
    std::string a = Wav("a.wav", 24000);
    std::string b = Wav("b.wav", 48000);
    // A Clip event takes the file in place of its own.
    FindPlaceClipAtFile(Hit(a), 1.0f, a);
    ASSERT_EQ(eng.events.size(), 1u);
    ui.SelectOnly(0);
    FindActOn(Hit(b));
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_STREQ(eng.events[0].pinnedFile, b.c_str());
    // The event now lasts as long as b.wav: 48000 frames, one second.
    EXPECT_NEAR(eng.events[0].duration, 1.0f, 0.01f);
    // Counts the results tied to event 0, since replacing the file must not leave the old layer
    // beside the new one.
    int layers = 0;
    for (const ResultBlock& r : eng.results)
        if (r.eventIdx == 0) layers++;
    EXPECT_EQ(layers, 1);

    // A Spot event gets a pinned file and asks for its own rebuild.
    eng.events.emplace_back();
    eng.events[1].shape = ShapeType::Spot;
    // Locked beforehand, so the check below can show that pinning a file unlocks the event.
    eng.events[1].locked = true;
    ui.SelectOnly(1);
    FindActOn(Hit(a));
    EXPECT_FALSE(eng.events[1].locked);
    ASSERT_FALSE(eng.events[1].pinnedFiles.empty());
    EXPECT_EQ(eng.events[1].pinnedFiles.back(), a);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    EXPECT_EQ(ui.pendingBuildEvent, 1);

    // A Bed event gets a new layer and a re-cache request.
    eng.events.emplace_back();
    eng.events[2].shape = ShapeType::Bed;
    eng.events[2].duration = 4.0f;
    ui.SelectOnly(2);
    FindActOn(Hit(b));
    ASSERT_EQ(eng.events[2].pinnedFiles.size(), 1u);
    EXPECT_EQ(eng.events[2].pinnedFiles[0], b);
    EXPECT_EQ(ui.pendingRecacheEvent, 2);
}

TEST_F(FindPlaceTest, RefusedWhileAnExportRuns)
{
    std::string path = Wav("wind.wav", 4800);
    ui.exportRunning = true;
    FindActOn(Hit(path));
    // Called as well as FindActOn because each entry point has to refuse without help from the
    // other.
    FindPlaceClipAtFile(Hit(path), 0.0f, path);
    EXPECT_TRUE(eng.events.empty());
    EXPECT_EQ(ui.statusText, "Export in progress - edits wait until it finishes");
    // The fixture has no TearDown, so the flag is lowered here.
    ui.exportRunning = false;
}
