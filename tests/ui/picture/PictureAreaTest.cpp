// The picture area headless, over a player without a movie (the rules of the
// area, not decoding): the fitted frame and where it is black, when the
// picture is seeked, the two buttons and the requests they leave, the load
// icon, the loading card and the soundtrack badge.
#include "ui/picture/PictureArea.h"

#include "audio/cache/AudioMixerState.h"
#include "model/UIState.h"
#include "picture/PictureOutput.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "ui/window/Commands.h"
#include "ui/window/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/project/StartupSteps.h"
#include "ui/inspector/ToolColumn.h"
#include "ui/widgets/Palette.h"
#include "tests/support/ImGuiHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

ImTextureID const kFrameTexture = (ImTextureID)(intptr_t)0x7e57;

UILayout AreaLayout(bool pictureShown)
{
    UILayout l;
    l.pictureW = 640.0f;
    l.topH = 270.0f;
    l.pictureShown = pictureShown;
    return l;
}

void DrawArea(bool pictureShown = true)
{
    DrawPictureArea(AreaLayout(pictureShown));
}

// A loaded player of w x h pixels placed at `offset` on the timeline, whose
// frame texture is a made-up id the draw data can be searched for.
struct PictureAreaTest : testing::Test {
    void SetUp() override
    {
        ui.playing = true; // no seeks unless a test stops
        g_pictureDisplays.clear();
    }
    void TearDown() override
    {
        VideoClose(video);
        video = VideoPlayer();
        g_pictureDisplays.clear();
        ui.openFileDialog = nullptr;
        ui.playing = false;
        ui.playhead = 0.0f;
        ui.dragHasVideo = false;
        ui.videoLoadState = 0;
        ui.videoLoadPath.clear();
        mixer.playing.store(false);
    }
    void Load(int w, int h, float offset, float duration)
    {
        video.impl = new VideoImplLinux();
        video.loaded = true;
        video.width = w;
        video.height = h;
        video.offset = offset;
        video.duration = duration;
        video.fps = 24.0f;
        video.position = 0.0f;
        video.texture = kFrameTexture;
    }
};

bool Empty(ImVec4 r) { return r.z <= r.x || r.w <= r.y; }

// The bounds of every vertex drawn with that texture; empty when none.
ImVec4 TextureBounds(const ImGuiHarness& h, ImTextureID texture)
{
    ImVec4 b(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    const ImDrawData* data = h.DrawData();
    for (int n = 0; data && n < data->CmdListsCount; n++) {
        const ImDrawList* list = data->CmdLists[n];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback || cmd.TextureId != texture)
                continue;
            for (unsigned i = 0; i < cmd.ElemCount; i++) {
                const ImDrawVert& v = list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + i]];
                b = ImVec4(std::min(b.x, v.pos.x), std::min(b.y, v.pos.y), std::max(b.z, v.pos.x), std::max(b.w, v.pos.y));
            }
        }
    }
    return b.x <= b.z ? b : ImVec4(0, 0, 0, 0);
}

void ExpectRect(ImVec4 got, ImVec4 want, const char* what)
{
    EXPECT_NEAR(got.x, want.x, 0.01f) << what;
    EXPECT_NEAR(got.y, want.y, 0.01f) << what;
    EXPECT_NEAR(got.z, want.z, 0.01f) << what;
    EXPECT_NEAR(got.w, want.w, 0.01f) << what;
}

ImVec2 Centre(ImVec4 r) { return ImVec2((r.x + r.z) * 0.5f, (r.y + r.w) * 0.5f); }

} // namespace

TEST(PictureAreaFit, WiderPicturesFillTheWidthTallerOnesTheHeight)
{
    const struct {
        const char* what;
        float w, h, areaW, areaH, fitW, fitH;
    } cases[] = {
        {"16:9 in a wider area", 1920, 1080, 640, 270, 480, 270},
        {"2.39:1 wider than the area", 2390, 1000, 640, 270, 640, 640 / 2.39f},
        {"the area's own aspect", 1280, 540, 640, 270, 640, 270},
        {"4:3", 1024, 768, 640, 270, 360, 270},
        {"portrait", 1080, 1920, 640, 270, 270 * 1080 / 1920.0f, 270},
        {"wide picture in a tall area", 1920, 1080, 300, 600, 300, 300 * 1080 / 1920.0f},
        {"no size yet", 0, 0, 640, 270, 0, 0},
        {"no area", 1920, 1080, 0, 270, 0, 0},
    };
    for (const auto& c : cases) {
        const ImVec2 f = PictureArea::FittedSize(c.w, c.h, c.areaW, c.areaH);
        EXPECT_NEAR(f.x, c.fitW, 0.01f) << c.what;
        EXPECT_NEAR(f.y, c.fitH, 0.01f) << c.what;
    }
    EXPECT_EQ(PictureArea::CardProgress(NAN), 0.0f);
    EXPECT_EQ(PictureArea::CardProgress(-0.2f), 0.0f);
    EXPECT_EQ(PictureArea::CardProgress(1.7f), 1.0f);
    EXPECT_EQ(PictureArea::CardProgress(0.37f), 0.37f);
}

// The frame shows only while the playhead lies on the movie, both ends
// included; elsewhere the fitted rectangle is black, never the first frame.
TEST_F(PictureAreaTest, TheFrameShowsOnlyWithinTheMovieBothEndsIncluded)
{
    ImGuiHarness h;
    Load(1920, 1080, 2.0f, 2.0f);
    const ImVec4 fitted(80, 0, 560, 270); // 480 x 270 centred in 640 x 270
    const struct {
        float playhead;
        bool frame;
    } cases[] = {{1.9f, false}, {2.0f, true}, {3.0f, true}, {4.0f, true}, {4.01f, false}};
    for (const auto& c : cases) {
        ui.playhead = c.playhead;
        h.Frame([] { DrawArea(); });
        ExpectRect(PictureArea::LastRect(PictureArea::Part::Picture), fitted, "fitted");
        EXPECT_EQ(PictureArea::LastDrewFrame(), c.frame) << c.playhead;
        const ImVec4 drawn = TextureBounds(h, kFrameTexture);
        if (c.frame)
            ExpectRect(drawn, fitted, "the frame's image");
        else
            EXPECT_TRUE(Empty(drawn)) << c.playhead;
    }
    // A player whose texture is not made yet shows black, not a broken image.
    video.texture = nullptr;
    ui.playhead = 3.0f;
    h.Frame([] { DrawArea(); });
    EXPECT_FALSE(PictureArea::LastDrewFrame());
}

TEST_F(PictureAreaTest, ThePictureIsSeekedToThePlayheadOnlyWhileStopped)
{
    ImGuiHarness h;
    Load(1920, 1080, 2.0f, 10.0f);
    ui.playhead = 5.0f;
    h.Frame([] { DrawArea(); });
    EXPECT_EQ(video.position, 0.0f); // playing: the picture follows the audio clock
    ui.playing = false;
    h.Frame([] { DrawArea(); });
    EXPECT_NEAR(video.position, 3.0f, 1e-4f);
    ui.playhead = 6.5f;
    h.Frame([] { DrawArea(); });
    EXPECT_NEAR(video.position, 4.5f, 1e-4f);
}

// A window parked outside the movie must rest: no seek means no decode and
// no decoded frame waking the window. At the very end it asks for the last
// frame once, never the end itself (which no frame starts at).
TEST_F(PictureAreaTest, OutsideTheMovieTheStoppedPictureIsNeverSeeked)
{
    ImGuiHarness h;
    Load(1920, 1080, 2.0f, 10.0f);
    ui.playing = false;
    const float sentinel = 7.0f;
    for (float playhead : {1.0f, 12.5f, 40.0f}) {
        video.position = sentinel;
        ui.playhead = playhead;
        h.Frame([] { DrawArea(); });
        h.Frame([] { DrawArea(); });
        EXPECT_EQ(video.position, sentinel) << playhead;
    }
    ui.playhead = 12.0f;
    h.Frame([] { DrawArea(); });
    EXPECT_NEAR(video.position, 10.0f - 1.0f / 24.0f, 1e-4f);
    EXPECT_TRUE(PictureArea::LastDrewFrame());
}

TEST_F(PictureAreaTest, PictureOutNeedsAnotherDisplayAndSitsLeftOfUnload)
{
    ImGuiHarness h;
    Load(1920, 1080, 0.0f, 10.0f);
    PictureDisplay main;
    main.id = 1;
    main.hasMainWindow = true;
    g_pictureDisplays = {main};
    h.Frame([] { DrawArea(); });
    const ImVec4 unload = PictureArea::LastRect(PictureArea::Part::Unload);
    EXPECT_NEAR(unload.x, 640.0f - 22.0f, 0.01f);
    EXPECT_NEAR(unload.y, 4.0f, 0.01f);
    EXPECT_TRUE(Empty(PictureArea::LastRect(PictureArea::Part::PictureOut)));

    PictureDisplay second;
    second.id = 2;
    g_pictureDisplays.push_back(second);
    h.Frame([] { DrawArea(); });
    const ImVec4 out = PictureArea::LastRect(PictureArea::Part::PictureOut);
    ASSERT_FALSE(Empty(out));
    EXPECT_NEAR(out.z, unload.x - 4.0f, 0.01f);
    EXPECT_NEAR(out.y, unload.y, 0.01f);

    ui.pictureEngineDisabled = true;
    h.Frame([] { DrawArea(); });
    EXPECT_TRUE(Empty(PictureArea::LastRect(PictureArea::Part::PictureOut)));
    ui.pictureEngineDisabled = false;

    // Its press leaves the command for the next frame's dispatch.
    h.Frame([] { DrawArea(); });
    const ImVec2 at = Centre(out);
    h.Click(at.x, at.y, [] { DrawArea(); });
    EXPECT_EQ(ui.pendingMenuTag, Cmd::PictureOutput);
    EXPECT_FALSE(ui.closeVideoRequest);
    ui.pendingMenuTag = 0;
}

TEST_F(PictureAreaTest, UnloadStopsPlaybackAndLeavesACloseRequest)
{
    ImGuiHarness h;
    Load(1920, 1080, 0.0f, 10.0f);
    mixer.playing.store(true);
    h.Frame([] { DrawArea(); });
    const ImVec2 at = Centre(PictureArea::LastRect(PictureArea::Part::Unload));
    h.Click(at.x, at.y, [] { DrawArea(); });
    EXPECT_TRUE(ui.closeVideoRequest);
    EXPECT_FALSE(ui.playing);
    EXPECT_FALSE(mixer.playing.load());
    EXPECT_TRUE(video.loaded); // the picture intake closes it, not the area
    ui.closeVideoRequest = false;
}

TEST_F(PictureAreaTest, TheLoadIconLeavesThePathChosenAndNothingWhenCancelled)
{
    ImGuiHarness h;
    std::string answer;
    int asked = 0;
    ui.openFileDialog = [&](const char*, const char*) {
        asked++;
        return answer;
    };
    h.Frame([] { DrawArea(false); });
    const ImVec4 icon = PictureArea::LastRect(PictureArea::Part::LoadIcon);
    ASSERT_FALSE(Empty(icon));
    EXPECT_NEAR(Centre(icon).x, 320.0f, 1.0f);
    EXPECT_NEAR(Centre(icon).y, 135.0f, 1.0f);
    const ImVec2 at = Centre(icon);
    h.Click(at.x, at.y, [] { DrawArea(false); });
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(ui.droppedVideoPath.empty()); // cancelled

    answer = "/films/Reel 2.mov";
    h.Click(at.x, at.y, [] { DrawArea(false); });
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ui.droppedVideoPath, "/films/Reel 2.mov");
    ui.droppedVideoPath.clear();

    // No icon with a picture, nor while one loads.
    ui.videoLoadState = 1;
    h.Frame([] { DrawArea(false); });
    EXPECT_TRUE(Empty(PictureArea::LastRect(PictureArea::Part::LoadIcon)));
    ui.videoLoadState = 0;
}

TEST_F(PictureAreaTest, TheLoadingCardShowsProgressAndTheFileNameWhenThereIsOne)
{
    ImGuiHarness h;
    ui.videoLoadState = 1;
    g_videoLoadProgress.store(0.37f);
    ui.videoLoadPath.clear();
    h.Frame([] { DrawArea(false); });
    const ImVec4 bar = PictureArea::LastRect(PictureArea::Part::LoadBar);
    ASSERT_FALSE(Empty(bar));
    EXPECT_NEAR(bar.z - bar.x, 220.0f, 0.01f); // min(0.45 x 640, 220)
    EXPECT_NEAR(bar.x, (640.0f - 220.0f - 40.0f) * 0.5f, 0.01f);
    EXPECT_NEAR(bar.y, 135.0f + 20.0f, 0.01f);
    // The fill covers 37 % of the bar (its opaque vertices half a pixel in
    // from each edge).
    const ImVec4 fill = h.BoundsOf(Col::WithAlpha(Col::Accent, 200));
    EXPECT_NEAR(fill.z - fill.x + 1.0f, 0.37f * 220.0f, 0.05f);
    EXPECT_NEAR(fill.x - 0.5f, bar.x, 0.05f);
    EXPECT_TRUE(Empty(PictureArea::LastRect(PictureArea::Part::LoadName)));

    ui.videoLoadPath = "/media/Reels/Reel 2 v3.mov";
    h.Frame([] { DrawArea(false); });
    const ImVec4 name = PictureArea::LastRect(PictureArea::Part::LoadName);
    ASSERT_FALSE(Empty(name));
    EXPECT_NEAR(name.y, bar.y + 16.0f, 0.01f);
    EXPECT_NEAR(Centre(name).x, 320.0f, 1.0f);

    // Nothing shows as progress before the load has any.
    g_videoLoadProgress.store(0.0f);
    h.Frame([] { DrawArea(false); });
    EXPECT_FALSE(h.HasColour(Col::WithAlpha(Col::Accent, 200)));
    ui.videoLoadState = 0;
    ui.videoLoadPath.clear();
}

TEST_F(PictureAreaTest, TheSoundtrackBadgeShowsWhileDecodingAndNeverUnderTheLoadingCard)
{
    ImGuiHarness h;
    Load(1920, 1080, 0.0f, 10.0f);
    h.Frame([] { DrawArea(); });
    EXPECT_TRUE(Empty(PictureArea::LastRect(PictureArea::Part::Badge))); // no decode runs

    video.impl->refAudioProgress.store(0.5f);
    video.impl->refAudioState.store(1);
    h.Frame([] { DrawArea(); });
    const ImVec4 badge = PictureArea::LastRect(PictureArea::Part::Badge);
    ASSERT_FALSE(Empty(badge));
    EXPECT_NEAR(badge.x, 8.0f, 0.01f);
    EXPECT_NEAR(badge.w, 270.0f - 8.0f, 0.01f); // text height + 14 above the bottom, 6 tall

    ui.videoLoadState = 1; // a replacement loads over the picture
    h.Frame([] { DrawArea(); });
    EXPECT_TRUE(Empty(PictureArea::LastRect(PictureArea::Part::Badge)));
    EXPECT_FALSE(Empty(PictureArea::LastRect(PictureArea::Part::LoadBar)));
    ui.videoLoadState = 0;

    video.impl->refAudioState.store(2); // the decode ended
    h.Frame([] { DrawArea(); });
    EXPECT_TRUE(Empty(PictureArea::LastRect(PictureArea::Part::Badge)));
    video.impl->refAudioState.store(0);
}

TEST_F(PictureAreaTest, ADraggedPictureOutlinesTheArea)
{
    ImGuiHarness h;
    const ImU32 outline = Col::WithAlpha(Col::Accent, 180);
    h.Frame([] { DrawArea(false); });
    EXPECT_FALSE(h.HasColour(outline));
    ui.dragHasVideo = true;
    h.Frame([] { DrawArea(false); });
    const ImVec4 b = h.BoundsOf(outline);
    EXPECT_NEAR(b.x, 3.0f - 1.0f, 1.0f); // a 2-point line centred 3 points in
    EXPECT_NEAR(b.z, 640.0f - 3.0f + 1.0f, 1.0f);
    ui.dragHasVideo = false;
}

// In the main window the area follows the layout: a 2.39:1 picture shrinks it
// to the picture, which then fills it.
TEST_F(PictureAreaTest, TheMainWindowShrinksTheAreaToAWidePicture)
{
    Startup::Reset();
    Startup::g_firstFrame.clear();
    Startup::g_thirdFrame.clear();
    ImGuiHarness h(ImVec2(1280, 720));
    Load(2390, 1000, 0.0f, 10.0f);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; i++)
        h.Frame([] { DrawUI(); });
    testing::internal::GetCapturedStdout();
    const float F = ImGui::GetFontSize();
    const float titleH = std::max(1.8f * F, 32.0f), topH = 0.38f * 720.0f;
    // The child window sits on whole points.
    const ImVec4 area = PictureArea::LastRect(PictureArea::Part::Area);
    EXPECT_NEAR(area.y, titleH, 0.5f);
    EXPECT_NEAR(area.z - area.x, topH * 2.39f, 0.01f);
    EXPECT_NEAR(area.w - area.y, topH, 0.01f);
    const ImVec4 pic = PictureArea::LastRect(PictureArea::Part::Picture);
    EXPECT_NEAR(pic.z - pic.x, area.z - area.x, 0.5f);
    EXPECT_NEAR(pic.w - pic.y, topH, 0.5f);
    EXPECT_TRUE(PictureArea::LastDrewFrame());
    Startup::Reset();
}

// The inspector's "Trace picture" follows the trace through the window's own
// frames: on once a trace of the movie has frames, off once the movie goes.
TEST_F(PictureAreaTest, TracePictureIsEnabledByATraceAndDisabledByClosingTheMovie)
{
    Startup::Reset();
    Startup::g_firstFrame.clear();
    Startup::g_thirdFrame.clear();
    ImGuiHarness h(ImVec2(1280, 720));
    Load(1920, 1080, 0.0f, 10.0f);
    ui.traceStopped = true; // no automatic analysis of the stand-in movie
    ui.pictureTraceMode = 0;
    testing::internal::CaptureStdout();
    h.Frame([] { DrawUI(); });
    EXPECT_FALSE(TracePictureAvailable()) << "no trace yet";
    ui.optical.frames.resize(3);
    ui.opticalValid.store(true);
    h.Frame([] { DrawUI(); });
    EXPECT_TRUE(TracePictureAvailable());
    ui.closeVideoRequest = true;
    h.Frame([] { DrawUI(); });
    h.Frame([] { DrawUI(); });
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(video.loaded);
    EXPECT_FALSE(TracePictureAvailable());
    EXPECT_EQ(ui.pictureTraceMode, 0);
    ui.traceStopped = false;
    ui.opticalValid.store(false);
    ui.optical.frames.clear();
    Startup::Reset();
}
