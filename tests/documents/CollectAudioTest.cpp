#include "documents/CollectAudio.h"

#include "documents/ProjectReader.h"
#include "documents/ProjectSave.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/JsonValue.h"
#include "model/UIState.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Bytes(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(seed + i * 7 + i / 251);
    return s;
}

ResultBlock Layer(const std::string& path, const std::string& id = std::string())
{
    ResultBlock b;
    b.filepath = path;
    b.fileId = id;
    return b;
}

ino_t Inode(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct CollectFixture : ::testing::Test {
    std::string root;
    void SetUp() override
    {
        ResetSessionForTest();
        ForgetCollectedAudioForTest();
        root = TestEnv::MakeScratchDir("collect");
    }
    void TearDown() override
    {
        EXPECT_TRUE(WaitAudioCollectorIdle(10000));
        ui.projectPath.clear();
        ResetSessionForTest();
        // The ids these tests gave their scratch files must not find those
        // files for later tests (a fixed id such as ...a1 would resolve to a
        // copy made here).
        ForgetKnownFilesForTest();
    }
    std::string Source(const std::string& rel, const std::string& bytes)
    {
        const std::string path = root + "/" + rel;
        EXPECT_TRUE(TestEnv::WriteBytes(path, bytes));
        return path;
    }
};

} // namespace

TEST_F(CollectFixture, NamesCopiesAndReusesInPlace)
{
    const std::string project = root + "/Reel";
    // Two different files named Rain.wav: the one that sorts first keeps the name.
    const std::string a = Source("a/Rain.wav", Bytes(5000, 1));
    const std::string b = Source("b/Rain.wav", Bytes(7000, 2));
    // Already inside the project's audio folder, in a subfolder.
    const std::string inside = Source("Reel/Audio/sub/Wind.wav", Bytes(300, 3));
    Engine e;
    e.results.push_back(Layer(b));
    e.results.push_back(Layer(a, "00000000000000a1"));
    e.results.push_back(Layer(a)); // referenced twice, collected once
    e.results.push_back(Layer(inside));
    e.results.push_back(Layer(root + "/missing/Gone.wav"));

    std::map<std::string, std::string> m = CollectAudioFiles(e, project, false);
    EXPECT_EQ(m[a], "Audio/Rain.wav");
    EXPECT_EQ(m[b], "Audio/Rain_2.wav");
    EXPECT_EQ(m[inside], "Audio/sub/Wind.wav");
    EXPECT_EQ(m.count(root + "/missing/Gone.wav"), 0u);
    EXPECT_EQ(m.size(), 3u);
    EXPECT_TRUE(TestEnv::ReadBytes(project + "/Audio/Rain.wav") == TestEnv::ReadBytes(a));
    EXPECT_TRUE(TestEnv::ReadBytes(project + "/Audio/Rain_2.wav") == TestEnv::ReadBytes(b));
    EXPECT_FALSE(fs::exists(project + "/Audio/Wind.wav"));
    // The id now finds the copy.
    EXPECT_EQ(GetFileResolver().Resolve("00000000000000a1"), fs::weakly_canonical(project + "/Audio/Rain.wav").string());

    // A new launch (no memos) finds the same copies by content and copies nothing.
    const ino_t before = Inode(project + "/Audio/Rain.wav");
    ForgetCollectedAudioForTest();
    m = CollectAudioFiles(e, project, false);
    EXPECT_EQ(m[a], "Audio/Rain.wav");
    EXPECT_EQ(m[b], "Audio/Rain_2.wav");
    EXPECT_EQ(Inode(project + "/Audio/Rain.wav"), before);
    EXPECT_FALSE(fs::exists(project + "/Audio/Rain_3.wav"));

    // An edited source is collected again; the old copy differs now, so the
    // new one takes the next free name and the old one stays.
    ASSERT_TRUE(TestEnv::WriteBytes(a, Bytes(6000, 9)));
    m = CollectAudioFiles(e, project, false);
    EXPECT_EQ(m[a], "Audio/Rain_3.wav");
    EXPECT_TRUE(TestEnv::ReadBytes(project + "/Audio/Rain_3.wav") == Bytes(6000, 9));
    EXPECT_TRUE(TestEnv::ReadBytes(project + "/Audio/Rain.wav") == Bytes(5000, 1));
}

TEST_F(CollectFixture, EverySourceOfTheSessionIsGathered)
{
    const std::string project = root + "/Reel";
    Engine e;
    ResultBlock scatter = Layer("");
    scatter.procMode = ProcMode::Scatter;
    scatter.scatterParts.Edit().sources.push_back({Source("s/Grain.wav", Bytes(100, 1)), "", "Grain"});
    e.results.push_back(scatter);
    ResultBlock alloy = Layer(Source("l/Base.wav", Bytes(100, 2)));
    alloy.procMode = ProcMode::Alloy;
    alloy.alloySources.Edit().mid.filepath = Source("l/Mid.wav", Bytes(100, 3));
    alloy.alloySources.Edit().high.filepath = Source("l/High.wav", Bytes(100, 4));
    alloy.alloySources.Edit().env.filepath = Source("l/Env.wav", Bytes(100, 5));
    e.results.push_back(alloy);
    // Alloy sources left on a layer that is no longer an alloy are not collected.
    ResultBlock plain = alloy;
    plain.procMode = ProcMode::Plain;
    plain.filepath.clear();
    plain.alloySources.Edit().mid.filepath = Source("l/Stale.wav", Bytes(100, 6));
    e.results.push_back(plain);
    SyncEvent ev;
    ev.pinned = true;
    strcpy(ev.pinnedFile, Source("p/Pin.wav", Bytes(100, 7)).c_str());
    ev.pinnedFiles = {Source("p/List.wav", Bytes(100, 8))};
    SyncEvent bounced;
    SyncEvent deeper;
    deeper.pinnedFiles = {Source("p/Deep.wav", Bytes(100, 9))};
    bounced.bounceSource.push_back(deeper);
    ev.bounceSource.push_back(bounced);
    ev.alloyShapeFile = Source("p/Shape.wav", Bytes(100, 10));
    e.events.push_back(ev);

    const std::map<std::string, std::string> m = CollectAudioFiles(e, project, false);
    for (const char* name : {"Grain", "Base", "Mid", "High", "Env", "Pin", "List", "Deep"})
        EXPECT_TRUE(fs::exists(project + "/Audio/" + name + ".wav")) << name;
    EXPECT_FALSE(fs::exists(project + "/Audio/Stale.wav"));
    EXPECT_FALSE(fs::exists(project + "/Audio/Shape.wav"));

    // A session without audio still gets its folder.
    Engine empty;
    EXPECT_TRUE(CollectAudioFiles(empty, root + "/Quiet", false).empty());
    EXPECT_TRUE(fs::is_directory(root + "/Quiet/Audio"));
}

TEST_F(CollectFixture, BackgroundCopiesAreSavedAgainWhenDone)
{
    const std::string rain = Source("lib/Rain.wav", Bytes(9000, 1));
    // A folder by a sound's name exists but cannot be copied.
    const std::string broken = root + "/lib/Loop.wav";
    fs::create_directories(broken);
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    eng.results.push_back(Layer(rain));
    eng.results.push_back(Layer(broken));
    const std::string project = root + "/Reel/Reel.twproj";

    ASSERT_TRUE(DoSaveProject(project));
    // The first save names the sources; the copier works meanwhile.
    EXPECT_NE(TestEnv::ReadBytes(project).find(rain), std::string::npos);
    ASSERT_TRUE(WaitAudioCollectorIdle(10000));
    EXPECT_TRUE(fs::exists(root + "/Reel/Audio/Rain.wav"));
    EXPECT_FALSE(fs::exists(root + "/Reel/Audio/Loop.wav"));
    EXPECT_FALSE(fs::exists(root + "/Reel/Audio/Loop.wav.twcopy"));

    // Done, and nothing unsaved: the project is saved again with the copy.
    PollAudioCollector();
    std::string text = TestEnv::ReadBytes(project);
    EXPECT_NE(text.find("\"Audio/Rain.wav\""), std::string::npos);
    EXPECT_EQ(text.find(rain), std::string::npos);
    EXPECT_NE(text.find(broken), std::string::npos);

    // The failed copy is not tried again; a new sound is. With unsaved
    // changes the finished copy waits for the user's next save.
    const std::string wind = Source("lib/Wind.wav", Bytes(4000, 5));
    eng.results.push_back(Layer(wind));
    const int32_t jobs = GetAudioCollector().completedJobs.load();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(DoSaveProject(project));
    ASSERT_TRUE(WaitAudioCollectorIdle(10000));
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Failed to collect"), std::string::npos);
    EXPECT_EQ(GetAudioCollector().completedJobs.load(), jobs + 1);
    EXPECT_TRUE(fs::exists(root + "/Reel/Audio/Wind.wav"));
    ui.projectModified = true;
    PollAudioCollector();
    text = TestEnv::ReadBytes(project);
    EXPECT_NE(text.find(wind), std::string::npos);
    EXPECT_NE(text.find(broken), std::string::npos);
    ui.projectModified = false;

    // The stored relative path opens as the copy.
    Engine back;
    ASSERT_TRUE(LoadProject(project, back).ok);
    ASSERT_EQ(back.results.size(), 3u);
    EXPECT_EQ(back.results[0].filepath, fs::weakly_canonical(root + "/Reel/Audio/Rain.wav").string());
}

TEST_F(CollectFixture, FullDiskLeavesTheProjectConsistent)
{
    const std::string disk = root + "/disk";
    fs::create_directories(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << strerror(errno) << "); the full-disk case needs one";
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{disk};

    const std::string small = Source("lib/Small.wav", Bytes(20000, 1));
    const std::string big = Source("lib/Big.wav", Bytes(600000, 2));
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    eng.results.push_back(Layer(big));
    eng.results.push_back(Layer(small));
    const std::string project = disk + "/Reel/Reel.twproj";

    // At once: the big file fails, leaves nothing behind and keeps its path.
    std::map<std::string, std::string> m = CollectAudioFiles(eng, disk + "/Now", false);
    EXPECT_EQ(m[small], "Audio/Small.wav");
    EXPECT_EQ(m.count(big), 0u);
    EXPECT_FALSE(fs::exists(disk + "/Now/Audio/Big.wav"));
    EXPECT_FALSE(fs::exists(disk + "/Now/Audio/Big.wav.twcopy"));
    fs::remove_all(disk + "/Now");

    // In the background: the save goes through, the note names what was not
    // copied, and the project saved again names the copy it got.
    ui.notes.clear();
    ASSERT_TRUE(DoSaveProject(project));
    ASSERT_TRUE(WaitAudioCollectorIdle(10000));
    ui.projectModified = false;
    PollAudioCollector();
    EXPECT_FALSE(fs::exists(disk + "/Reel/Audio/Big.wav"));
    EXPECT_FALSE(fs::exists(disk + "/Reel/Audio/Big.wav.twcopy"));
    ASSERT_FALSE(ui.notes.empty());
    EXPECT_NE(ui.notes.front().title.find("1 sound was not copied"), std::string::npos) << ui.notes.front().title;
    EXPECT_NE(ui.notes.front().detail.find(big), std::string::npos);
    Engine back;
    ASSERT_TRUE(LoadProject(project, back).ok);
    ASSERT_EQ(back.results.size(), 2u);
    EXPECT_EQ(back.results[0].filepath, big);
    EXPECT_EQ(back.results[1].filepath, fs::weakly_canonical(disk + "/Reel/Audio/Small.wav").string());
}

// Sound names up to the file-system limit, colliding: copies get shortened
// names that keep the extension, the uniqueness suffix and whole UTF-8
// characters, in both the immediate and the background collection.
TEST_F(CollectFixture, LongNamesAreShortenedAndNeverHang)
{
    const std::string e9 = "\xC3\xA9"; // é, two bytes
    struct Case {
        const char* what;
        std::string name;
    };
    std::vector<Case> cases = {
        {"255 bytes", std::string(251, 'a') + ".wav"},
        {"254 bytes", std::string(250, 'b') + ".wav"},
        {"249 bytes", std::string(245, 'c') + ".wav"},
        {"two-byte characters across the cut", "d" + [&] { std::string s; for (int i = 0; i < 125; i++) s += e9; return s; }() + ".wav"},
    };
    for (bool background : {false, true}) {
        ForgetCollectedAudioForTest();
        const std::string project = root + (background ? "/Back" : "/Now");
        Engine e;
        std::vector<std::string> sources;
        for (size_t c = 0; c < cases.size(); c++)
            for (int copy = 0; copy < 3; copy++) {
                const std::string path = Source(std::string(background ? "b" : "n") + std::to_string(c) + "_" +
                                                    std::to_string(copy) + "/" + cases[c].name,
                                                Bytes(100 + (size_t)copy, (char)(c * 3 + copy)));
                sources.push_back(path);
                e.results.push_back(Layer(path));
            }
        std::map<std::string, std::string> m;
        if (background) {
            const int32_t jobs = GetAudioCollector().completedJobs.load();
            CollectAudioFiles(e, project, true);
            ASSERT_TRUE(WaitAudioCollectorIdle(10000));
            ASSERT_EQ(GetAudioCollector().completedJobs.load(), jobs + 1);
            m = CollectAudioFiles(e, project, false); // the memos name the copies
        } else {
            m = CollectAudioFiles(e, project, false);
        }
        std::set<std::string> names;
        for (const std::string& src : sources) {
            SCOPED_TRACE(src.substr(root.size(), 12) + (background ? " background" : " at once"));
            ASSERT_EQ(m.count(src), 1u);
            const std::string name = m[src].substr(strlen("Audio/"));
            EXPECT_LE(name.size(), 248u);
            EXPECT_EQ(name.substr(name.size() - 4), ".wav");
            // No character cut in half: the last stem byte is not a lead byte.
            const size_t stemEnd = std::min(name.find('_'), name.rfind('.'));
            EXPECT_NE((unsigned char)name[stemEnd - 1], 0xC3);
            EXPECT_TRUE(names.insert(name).second) << name;
            EXPECT_TRUE(TestEnv::ReadBytes(project + "/" + m[src]) == TestEnv::ReadBytes(src));
        }
    }
}
