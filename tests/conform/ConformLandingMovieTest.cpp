// A conform from end to end with real movies made by ffmpeg: the old cut is
// loaded and saved with events in its shots, the editor's new cut is dropped,
// and the real job, the real picture intake and the landing run frame by
// frame until the session has followed the new picture. Then one undo puts
// the old picture and the old events back, redo the new ones, and the
// project opened again shows the review as seen.
#include "conform/ConformJob.h"
#include "conform/ConformLanding.h"
#include "conform/ConformView.h"
#include "documents/OpenProject.h"
#include "documents/ProjectSave.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "platform/Window.h"
#include "ui/picture/PictureIntake.h"

#include "support/CutDescription.h"
#include "tests/support/TestSession.h"
#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace PictureConform;
using CutFixture::Seg;

namespace {

// One frame of the window: the picture intake, then the conform's step.
void MovieFrame()
{
    PictureIntake::Run();
    ConformFrameStep();
}

// Runs frames until done() or about a minute has passed.
template <class Done>
bool MovieFramesUntil(Done done)
{
    for (int i = 0; i < 12000; ++i) {
        MovieFrame();
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool MovieLoadIdle()
{
    return ui.videoLoadState == 0 && ui.videoLoadRequest.path.empty() && ui.droppedVideoPath.empty() &&
           !g_pictureUndoSwap;
}

std::string MovieReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(ConformLandingMovie, ADroppedNewCutMovesTheSessionAndOneUndoGoesBack)
{
    // A, B, C, D of 100 frames -> A, C, B's head, D: C moves earlier, B later
    // and shorter.
    const CutFixture::Cut oldCut{{Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100), Seg(4, 0, 100)}};
    const CutFixture::Cut newCut{{Seg(1, 0, 100), Seg(3, 0, 100), Seg(2, 0, 70), Seg(4, 0, 100)}};
    const std::string oldMovie = CutFixture::Movie(oldCut), newMovie = CutFixture::Movie(newCut);
    if (oldMovie.empty() || newMovie.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    ResetSessionForTest();
    XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.ok);
    std::string error;
    ASSERT_TRUE(xvfb.OpenWindow("conform", error)) << error;
    video.device = Window::GraphicsContext();
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tw_conform_movie_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    ui.droppedVideoPath = oldMovie;
    ASSERT_TRUE(MovieFramesUntil(MovieLoadIdle));
    ASSERT_TRUE(video.loaded);
    ASSERT_EQ(ui.videoPath, oldMovie);
    ASSERT_FLOAT_EQ(video.offset, 0.0f);

    // 20 events at known frames, mid-frame, 5 per shot; each with one result.
    std::vector<double> frames;
    for (int shot = 0; shot < 4; ++shot)
        for (int k = 0; k < 5; ++k)
            frames.push_back(shot * 100 + 10 + k * 18 + 0.5);
    for (size_t i = 0; i < frames.size(); ++i) {
        SyncEvent e;
        e.time = (float)(frames[i] / 24.0);
        e.duration = 0.25f;
        eng.events.push_back(e);
        ResultBlock r;
        r.eventIdx = (int32_t)i;
        r.startTime = e.time;
        r.duration = e.duration;
        r.filepath = "/sounds/" + std::to_string(i) + ".wav";
        eng.results.push_back(r);
    }
    ASSERT_TRUE(DoSaveProject((dir / "Film.twproj").string()));
    const std::string project = ui.projectPath;
    const std::string saved = MovieReadAll(project);
    std::vector<float> before;
    for (const SyncEvent& e : eng.events.View())
        before.push_back(e.time);

    // The drop starts the job; frames run until the review is up.
    ui.droppedVideoPath = newMovie;
    int32_t lastPhase = -1;
    bool phasesInOrder = true, sawPuttingUp = false;
    ASSERT_TRUE(MovieFramesUntil([&] {
        if (g_conformJob.state.load() == ConformJob::Running) {
            const int32_t phase = g_conformJob.phase.load();
            phasesInOrder &= phase >= lastPhase;
            lastPhase = std::max(lastPhase, phase);
        }
        sawPuttingUp |= ui.statusText == "Putting up the new picture\u2026";
        return g_conformView.valid && MovieLoadIdle();
    })) << ui.statusText;
    EXPECT_TRUE(phasesInOrder);
    // The job ended in its last phase (a short phase may pass between two
    // frames unseen).
    EXPECT_EQ(g_conformJob.phase.load(), ConformJob::Matching);
    EXPECT_TRUE(sawPuttingUp);
    EXPECT_EQ(ui.videoPath, newMovie);
    EXPECT_FLOAT_EQ(video.offset, 0.0f);

    // Every event at its shot's new place; B's tail parked.
    const ConformMap expected = CutFixture::ExpectedMap(oldCut, newCut);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const SyncEvent& e = eng.events.View()[i];
        const int32_t f = (int32_t)frames[i];
        const Region* at = nullptr;
        for (const Region& r : expected.regions)
            if (r.type == Region::Matched && f >= r.oldStart && f < r.oldEnd)
                at = &r;
        if (at) {
            EXPECT_NEAR(e.time, (frames[i] + at->offset) / 24.0, 1e-4);
        } else {
            EXPECT_TRUE(e.conformFlags & 0x080);
            EXPECT_GT(e.time, 400.0 / 24.0);
        }
    }
    EXPECT_TRUE(std::regex_search(ui.statusText, std::regex("^Picture updated - [0-9]+ changes?, [0-9]+:[0-9]{2} new")))
        << ui.statusText;
    EXPECT_EQ(eng.conformHistory.size(), 1u);
    EXPECT_EQ(g_undoStack.size(), 1u);
    // The project file is untouched; one snapshot beside it.
    EXPECT_EQ(MovieReadAll(project), saved);
    std::vector<std::string> snaps;
    for (const auto& s : std::filesystem::directory_iterator(std::filesystem::path(project).parent_path() / "Backups"))
        snaps.push_back(s.path().filename().string());
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_TRUE(std::regex_match(snaps[0], std::regex("Film\\.pre-conform-[0-9]{8}-[0-9]{4}\\.twproj"))) << snaps[0];
    std::vector<float> conformed;
    for (const SyncEvent& e : eng.events.View())
        conformed.push_back(e.time);

    // One undo: the old events and the old picture at its start, reloaded.
    ASSERT_TRUE(Undo());
    ASSERT_TRUE(MovieFramesUntil(MovieLoadIdle));
    EXPECT_EQ(ui.videoPath, oldMovie);
    EXPECT_FLOAT_EQ(video.offset, 0.0f);
    std::vector<float> undone;
    for (const SyncEvent& e : eng.events.View())
        undone.push_back(e.time);
    EXPECT_EQ(undone, before);
    EXPECT_TRUE(eng.conformHistory.empty());
    // Redo: the new ones.
    ASSERT_TRUE(Redo());
    ASSERT_TRUE(MovieFramesUntil(MovieLoadIdle));
    EXPECT_EQ(ui.videoPath, newMovie);
    std::vector<float> redone;
    for (const SyncEvent& e : eng.events.View())
        redone.push_back(e.time);
    EXPECT_EQ(redone, conformed);

    // Saved and opened again: the review comes back, already seen.
    ASSERT_TRUE(DoSaveProject(project));
    g_conformView = ConformView();
    ASSERT_TRUE(DoOpenProjectAtPath(project, "", false));
    // The open's job and any it starts after (the busy step's part).
    ASSERT_TRUE(MovieFramesUntil([] {
        if (ui.busyRunning.load() && !ui.busyWorker.Running())
            FinishBusyJobForTest();
        return !ui.busyRunning.load() && MovieLoadIdle() && video.loaded;
    }))
        << ui.statusText << " | " << ui.videoLoadState << " | " << ui.videoLoadRequest.path << " | " << ui.videoPath
        << " | " << video.loaded << " | " << ui.closeVideoRequest << " | " << g_pictureUndoSwap << " | "
        << ui.projectPath;
    EXPECT_EQ(ui.videoPath, newMovie);
    EXPECT_TRUE(g_conformView.valid);
    EXPECT_TRUE(g_conformView.dismissed);
    EXPECT_EQ(g_conformView.picturePath, newMovie);

    VideoClose(video);
    video.device = nullptr;
    ResetSessionForTest();
    xvfb.CloseWindow();
    std::filesystem::remove_all(dir);
}
