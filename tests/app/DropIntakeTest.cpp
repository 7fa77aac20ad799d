// Dropped files: sorted by kind into the queues, shown for one frame as a
// hover before they are filed.
#include "app/DropIntake.h"

#include "model/UIState.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

struct DropFixture : ::testing::Test {
    fs::path dir;
    void SetUp() override
    {
        dir = TestEnv::MakeScratchDir("drop");
        fs::create_directories(dir / "Rain.wav");   // a folder with an audio name
        fs::create_directories(dir / "Reel 1.mov"); // a folder with a video name
        fs::create_directories(dir / "Foley");
        Clear();
    }
    void TearDown() override
    {
        Clear();
    }
    static void Clear()
    {
        ui.droppedVideoPath.clear();
        ui.droppedTracePath.clear();
        ui.droppedEdlPaths.clear();
        ui.pendingReconformPath.clear();
        ui.droppedFolders.clear();
        ui.droppedAudioPaths.clear();
        ui.dropOptionHeld = false;
        DropIntake::Finish(false);
        ui.droppedAudioPaths.clear();
    }
    std::string P(const char* name) const { return (dir / name).string(); }
};

} // namespace

TEST_F(DropFixture, PathsAreSortedByKind)
{
    const std::vector<std::string> drop = {
        P("Foley"),         P("door.WAV"),  P("A.mov"),       P("B.MP4"),     P("cut.edl"), P("changes.txt"),
        P("reel.twtrace"),  P("show.aaf"),  P("Rain.wav"),    P("Reel 1.mov"), P("notes.pdf"), P("hit.flac"),
        P("no extension"),
    };
    EXPECT_EQ(DropIntake::FileDrop(drop, false), 11);
    // One video slot: the later one wins; a folder named like a video is a
    // video at the drop.
    EXPECT_EQ(ui.droppedVideoPath, P("Reel 1.mov"));
    EXPECT_EQ(ui.droppedTracePath, P("reel.twtrace"));
    EXPECT_EQ(ui.droppedEdlPaths, (std::vector<std::string>{P("cut.edl"), P("changes.txt")}));
    EXPECT_EQ(ui.pendingReconformPath, P("show.aaf"));
    // The folder test comes before the audio extensions.
    EXPECT_EQ(ui.droppedFolders, (std::vector<std::string>{P("Foley"), P("Rain.wav")}));
    EXPECT_EQ(ui.droppedAudioPaths, (std::vector<std::string>{P("door.WAV"), P("hit.flac")}));
    EXPECT_EQ(DropIntake::FileDrop({P("notes.pdf")}, false), 0);
}

TEST_F(DropFixture, OptionIsKeptOnlyWithAudio)
{
    DropIntake::FileDrop({P("A.mov")}, true);
    EXPECT_FALSE(ui.dropOptionHeld);
    DropIntake::FileDrop({P("a.wav"), P("b.aiff")}, true);
    EXPECT_TRUE(ui.dropOptionHeld);
}

TEST_F(DropFixture, ADropIsAHoverForOneFrameThenQueued)
{
    DropIntake::Begin({P("Reel 1.mov"), P("a.wav")}, 700.0f, 200.0f);
    EXPECT_TRUE(DropIntake::Pending());
    // The hover tests the folder first, so a folder named like a video is a folder here.
    EXPECT_TRUE(ui.dropHovering);
    EXPECT_TRUE(ui.dragHasFolder);
    EXPECT_FALSE(ui.dragHasVideo);
    EXPECT_TRUE(ui.dragHasAudio);
    EXPECT_EQ(ui.dropX, 700.0f);
    EXPECT_EQ(ui.dropY, 200.0f);
    EXPECT_TRUE(ui.droppedAudioPaths.empty()); // nothing filed during the hover frame

    DropIntake::Finish(false);
    EXPECT_FALSE(DropIntake::Pending());
    EXPECT_FALSE(ui.dropHovering || ui.dragHasFolder || ui.dragHasAudio || ui.dragHasVideo);
    EXPECT_EQ(ui.droppedVideoPath, P("Reel 1.mov"));
    EXPECT_EQ(ui.droppedAudioPaths, (std::vector<std::string>{P("a.wav")}));

    // A second drop before the first was filed loses nothing.
    DropIntake::Begin({P("b.wav")}, 0, 0);
    DropIntake::Begin({P("c.wav")}, 0, 0);
    DropIntake::Finish(false);
    EXPECT_EQ(ui.droppedAudioPaths, (std::vector<std::string>{P("a.wav"), P("b.wav"), P("c.wav")}));
}
