/*
 * Opens projects through DoOpenProjectAtPath and checks what the session, the lock file and the
 * folders around the project look like afterwards. Most tests write a project to a scratch folder
 * with an Engine of their own, plant locks, backups, links or temporaries beside it, and then call
 * Open, which starts the job and finishes it before the checks. A successful load can start a
 * second job that builds audio, so tests end it with StopBusyWork or finish it themselves. The
 * globals ui, eng, mixer and sfxLib and the one held lock are shared by the tests, which is why
 * the fixture resets them on both sides.
 */
#include "documents/OpenProject.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/ProjectBackups.h"
#include "documents/ProjectFile.h"
#include "documents/ProjectLocks.h"
#include "documents/ProjectSave.h"
#include "documents/ProjectRequests.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/JsonValue.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/documents/DocFixtures.h"
#include "tests/support/LiveInstance.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Gives each test an empty session without a held lock, and the helpers that write a project and
// open it.
struct OpenFixture : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        ui.projectPath.clear();
        ui.recentProjects.clear();
        ui.recoveryOfferPath.clear();
        ui.recoveryOfferProject.clear();
        // The held lock belongs to the process, so one left from an earlier test would otherwise
        // still count as ours.
        ReleaseHeldLock();
    }
    void TearDown() override
    {
        // The work is stopped before the reset, since a job still building audio could be using
        // the session being cleared.
        ui.StopBusyWork();
        ReleaseHeldLock();
        ResetSessionForTest();
    }

    // Saves a small project "<name>/<name>.twproj" in a scratch folder.
    static std::string SaveFixture(const std::string& name, Engine& e, const ProjectSaveParams* params = nullptr)
    {
        // The inner folder is not created here, so the save has to make it.
        const std::string path = TestEnv::MakeScratchDir(name) + "/" + name + "/" + name + ".twproj";
        ProjectSaveParams p(e);
        // When params is given, e is not what gets written. The caller must have built params from
        // the engine it means to save.
        EXPECT_TRUE(SaveProject(path, params ? *params : p, nullptr));
        return path;
    }
    static std::string SimpleProject(const std::string& name)
    {
        // A local Engine, so writing the fixture leaves the session in eng untouched.
        Engine e;
        e.AddEvent(2.0f, ShapeType::Spot, 0.5f);
        e.AddEvent(5.0f, ShapeType::Spot, 0.5f);
        e.totalDuration = 90.0f;
        return SaveFixture(name, e);
    }
    static bool Open(const std::string& path, const std::string& load = "", bool untitled = false)
    {
        // False means the open was refused and there is no job to finish. True only means that a
        // job ran: a damaged file starts one as well and fails inside it.
        const bool started = DoOpenProjectAtPath(path, load, untitled);
        if (started)
            FinishBusyJobForTest();
        return started;
    }
};

} // namespace

TEST_F(OpenFixture, OpensWithLockRecentsAndStatus)
{
    const std::string path = SimpleProject("Reel");
    // An older entry is already in the list, so finding path at the front shows that the open put
    // it ahead.
    ui.AddRecentProject("/x/Older/Older.twproj");
    // An event, an undo step and the modified flag from earlier work, each of which the open has
    // to replace or clear.
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    PushUndo();
    ui.projectModified = true;
    ASSERT_TRUE(Open(path));
    EXPECT_EQ(ui.projectPath, path);
    EXPECT_EQ(eng.events.size(), 2u);
    // Comes from the totalDuration of 90 that SimpleProject stores.
    EXPECT_FLOAT_EQ(ui.viewSpan, 90.0f);
    EXPECT_FALSE(ui.projectModified);
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_EQ(ui.statusText, "Project opened");
    EXPECT_TRUE(ui.projectChanged);
    ASSERT_FALSE(ui.recentProjects.empty());
    EXPECT_EQ(ui.recentProjects.front(), path);
    EXPECT_EQ(TestEnv::ReadBytes(path + ".lock"), LockFileText());
    EXPECT_EQ(HeldLockPath(), path + ".lock");

    // Opening it again while this instance holds it: no warning.
    ui.statusText.clear();
    ASSERT_TRUE(Open(path));
    EXPECT_EQ(ui.statusText, "Project opened");
    EXPECT_TRUE(fs::exists(path + ".lock"));
}

TEST_F(OpenFixture, RefusalsLeaveTheSession)
{
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    EXPECT_FALSE(DoOpenProjectAtPath("", "", false));
    EXPECT_FALSE(DoOpenProjectAtPath(TestEnv::Home() + "/nowhere.twproj", "", false));
    EXPECT_EQ(ui.statusText, "File not found");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 3.0f);
    // The path exists, so a mere existence check would let it through.
    EXPECT_FALSE(DoOpenProjectAtPath(TestEnv::Home(), "", false)); // a folder is no project file

    const std::string path = SimpleProject("Busy");
    // Lambdas without captures convert to plain function pointers, which lets one loop raise and
    // lower either flag.
    struct Case {
        void (*set)(bool on);
    } cases[] = {{[](bool on) { ui.exportRunning = on; }}, {[](bool on) { ui.traceRunning = on; }}};
    for (const Case& c : cases) {
        c.set(true);
        // Set again in each round, because the refusal before it has already cleared the offer.
        ui.recoveryOfferPath = "/x/Backups/Busy.backup1-recovered.twproj";
        ui.recoveryOfferProject = "/x/Busy.twproj";
        EXPECT_FALSE(DoOpenProjectAtPath(path, "", false));
        EXPECT_EQ(ui.statusText, "Busy - open the project again in a moment");
        EXPECT_FLOAT_EQ(ui.statusSeconds, 4.0f);
        // The offer is withdrawn all the same.
        EXPECT_TRUE(ui.recoveryOfferPath.empty());
        // Lowered before the next round, so each flag is shown to refuse the open by itself.
        c.set(false);
    }
    // SimpleProject holds two events, so a count of one shows that none of the refused opens
    // loaded it.
    EXPECT_EQ(eng.events.size(), 1u);
}

TEST_F(OpenFixture, DamagedFileKeepsTheSessionAndRebuildsItsAudio)
{
    const std::string path = TestEnv::MakeScratchDir("Bad") + "/Bad.twproj";
    // The text stops inside the events array. The file exists, so the open starts and the failure
    // only appears while the job parses it.
    ASSERT_TRUE(TestEnv::WriteBytes(path, "{\"format\": \"Tarnwell\", \"events\": [ {\"time\": 1"));
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    // A layer gives the kept session some audio to build again after the failed load.
    eng.results.push_back(ResultBlock());
    ui.projectPath = "/x/Mine/Mine.twproj";
    ASSERT_TRUE(DoOpenProjectAtPath(path, "", false));
    FinishBusyJobForTest();
    EXPECT_EQ(eng.events.size(), 1u);
    // The path must not move to the damaged file, or the next save would write this session over
    // it.
    EXPECT_EQ(ui.projectPath, "/x/Mine/Mine.twproj");
    EXPECT_NE(ui.statusText.find("truncated"), std::string::npos) << ui.statusText;
    EXPECT_FLOAT_EQ(ui.statusSeconds, 12.0f);
    // The job emptied the block cache, so the kept session's audio is built again.
    EXPECT_TRUE(ui.busyRunning.load());
    // The label ends in the UTF-8 bytes of a single ellipsis character, not three dots.
    EXPECT_STREQ(ui.busyLabel, "Loading audio\xE2\x80\xA6");
    ui.StopBusyWork();
}

TEST_F(OpenFixture, LockHeldElsewhereWarnsAfterTheOpen)
{
    const std::string path = SimpleProject("Shared");
    // The lock needs the pid of a process that is really running; with a dead one and our own
    // install id it would count as left by a crash.
    LiveInstance child;
    ASSERT_GT(child.pid, 0);
    struct Case {
        std::string install;
        const char* warning;
    } cases[] = {
        {ThisInstallId(), "This project is already open in another Tarnwell window"},
        {"0123456789abcdef", "This project appears to be open on another computer or user account - saving here "
                             "can overwrite their changes"},
    };
    for (const Case& c : cases) {
        // The previous round left this instance holding the lock. It is released before a foreign
        // text is planted in its place.
        ReleaseHeldLock();
        const std::string lock = "pid=" + std::to_string(child.pid) + "\ninstall=" + c.install + "\n";
        ASSERT_TRUE(TestEnv::WriteBytes(path + ".lock", lock));
        ASSERT_TRUE(Open(path));
        // The warning does not stop the open: the project is loaded and only the status text
        // differs.
        EXPECT_EQ(ui.projectPath, path);
        EXPECT_EQ(ui.statusText, c.warning);
        EXPECT_FLOAT_EQ(ui.statusSeconds, 10.0f);
        // This instance now holds it.
        EXPECT_EQ(TestEnv::ReadBytes(path + ".lock"), LockFileText());
    }
}

TEST_F(OpenFixture, CrashLockWithNewerBackupOffersARecoveredCopy)
{
    const std::string path = SimpleProject("Reel");
    const std::string backup = GetBackupPath(path, 1);
    LiveInstance gone;
    // Ends the process but leaves its pid readable, so the lock below names a writer of this
    // install that no longer runs, as after a crash.
    gone.Finish();
    const pid_t deadPid = gone.pid;
    const std::string lock = "pid=" + std::to_string(deadPid) + "\ninstall=" + ThisInstallId() + "\n";

    // An older backup offers nothing.
    ASSERT_TRUE(TestEnv::WriteBytes(backup, TestEnv::ReadBytes(path)));
    // The backup has the same bytes as the project, so its modification time alone decides whether
    // a copy is offered.
    fs::last_write_time(backup, fs::last_write_time(path) - std::chrono::hours(1));
    ASSERT_TRUE(TestEnv::WriteBytes(path + ".lock", lock));
    ASSERT_TRUE(Open(path));
    EXPECT_TRUE(ui.recoveryOfferPath.empty());

    // The open above replaced the crash lock with our own, so it is released and the crash lock
    // planted again.
    ReleaseHeldLock();
    fs::last_write_time(backup, fs::last_write_time(path) + std::chrono::hours(1));
    ASSERT_TRUE(TestEnv::WriteBytes(path + ".lock", lock));
    ASSERT_TRUE(Open(path));
    // The copy goes beside the backup, with "-recovered" added to the name, so the backup itself
    // stays as it was.
    const std::string recovered = fs::path(backup).parent_path().string() + "/Reel.backup1-recovered.twproj";
    EXPECT_EQ(ui.recoveryOfferPath, recovered);
    EXPECT_EQ(ui.recoveryOfferProject, path);
    EXPECT_EQ(TestEnv::ReadBytes(recovered), TestEnv::ReadBytes(backup));
    EXPECT_EQ(fs::last_write_time(recovered), fs::last_write_time(backup)) << "the copy keeps the backup's time";
    EXPECT_EQ(ui.statusText, "Project opened");
    EXPECT_EQ(ui.projectPath, path);

    // Restoring that copy opens it as the project, modified, without a lock check.
    ASSERT_TRUE(Open(ui.recoveryOfferProject, ui.recoveryOfferPath, false));
    EXPECT_EQ(ui.projectPath, path);
    // The project file still has its old content, so the session must count as unsaved.
    EXPECT_TRUE(ui.projectModified);
    EXPECT_EQ(ui.statusText, "Recovered unsaved work - save to keep it");
    EXPECT_TRUE(ui.recoveryOfferPath.empty());
}

TEST_F(OpenFixture, RestoredUntitledWorkBecomesOurOwnRecoveryFile)
{
    Engine e;
    e.AddEvent(3.0f, ShapeType::Spot, 0.5f);
    // Named like the recovery file of another instance, so it is not the path
    // GetUntitledRecoveryPath gives this one.
    const std::string other = TestEnv::MakeScratchDir("Recovery") + "/Untitled-99.recovery.twproj";
    ProjectSaveParams p(e);
    ASSERT_TRUE(SaveProject(other, p, nullptr));
    ui.recoveryOfferPath = other;
    // The last argument marks the work as untitled, so the path passed first must not become the
    // project path.
    ASSERT_TRUE(Open(other, other, true));
    EXPECT_TRUE(ui.projectPath.empty());
    EXPECT_TRUE(ui.projectModified);
    EXPECT_EQ(eng.events.size(), 1u);
    EXPECT_TRUE(ui.recoveryOfferPath.empty());
    const std::string own = GetUntitledRecoveryPath();
    ASSERT_FALSE(own.empty());
    Engine back;
    // The restored work has to be on disk under our own name, because the file it came from is
    // gone by the end of the open.
    EXPECT_TRUE(LoadProject(own, back).ok);
    EXPECT_EQ(back.events.size(), 1u);
    EXPECT_EQ(TestEnv::ReadBytes(own + ".lock"), LockFileText());
    EXPECT_FALSE(fs::exists(other));
    // The recovery file has a lock file of its own, but that one is not reported as the held
    // project lock.
    EXPECT_TRUE(HeldLockPath().empty());
}

TEST_F(OpenFixture, SettingsAreReadAndClamped)
{
    // Mixes valid values with ones out of range, of the wrong type or missing, to show that each
    // is handled alone and does not spoil its neighbours.
    JsonValue root = ParseJsonDocument(R"({
        "handleDuration": 2.5, "handleFullSource": true, "exportFormatWAV": false, "exportAAFSourceChannels": "no",
        "workAreaIn": 3, "workAreaOut": 9,
        "masterGain": 2.0, "refGain": -1, "groupGain0": 5, "groupGain1": -3, "groupGain2": 0.5, "groupGain3": "x",
        "conformHistory": [{"entry": "v2"}, {"entry": ""}, {"other": 1}],
        "pictureEdl": "EDL",
        "scenes": [{"name": "A", "inTime": 1, "outTime": 4, "keywords": "rain"},
                   {"name": "Empty", "inTime": 5, "outTime": 5},
                   {"name": "Reversed", "inTime": 7, "outTime": 6}],
        "reverb": {"size": 0.9, "groupSends": [0.1, "x", 0.3]}
    })");
    const ProjectExportSettings s = ReadProjectExportSettings(root);
    EXPECT_FLOAT_EQ(s.handleDuration, 2.5f);
    EXPECT_TRUE(s.handleFullSource);
    EXPECT_FALSE(s.exportFormatWAV);
    EXPECT_TRUE(s.exportAAFSourceChannels); // wrong type: the default
    EXPECT_FLOAT_EQ(s.workAreaIn, 3.0f);
    // Numbers out of range are clamped, not rejected: a master gain of 2 becomes 1.5 and a
    // reference gain of -1 becomes 0. Group gains are held between 0 and 2, so 5 gives 2 and -3
    // gives 0.
    EXPECT_FLOAT_EQ(s.masterGain, 1.5f);
    EXPECT_FLOAT_EQ(s.refGain, 0.0f);
    EXPECT_FLOAT_EQ(s.groupGain[0], 2.0f);
    EXPECT_FLOAT_EQ(s.groupGain[1], 0.0f);
    EXPECT_FLOAT_EQ(s.groupGain[2], 0.5f);
    // A string is no number to clamp, so this group gets the default of 1.
    EXPECT_FLOAT_EQ(s.groupGain[3], 1.0f);
    // An empty entry and an object without "entry" are both skipped, which leaves one of three.
    ASSERT_EQ(s.conformHistory.size(), 1u);
    EXPECT_EQ(s.conformHistory[0], "v2");
    EXPECT_EQ(s.pictureEdl, "EDL");
    // A scene needs an end later than its start: 5 to 5 and 7 to 6 are dropped, and only 1 to 4
    // stays.
    ASSERT_EQ(s.scenes.size(), 1u);
    EXPECT_STREQ(s.scenes[0].name, "A");
    EXPECT_STREQ(s.scenes[0].keywords, "rain");
    EXPECT_FLOAT_EQ(s.reverb.size, 0.9f);
    // The reverb object gives a size but no modulation, so this is the default beside a value that
    // was read.
    EXPECT_FLOAT_EQ(s.reverb.modulation, 0.5f);
    EXPECT_FLOAT_EQ(s.groupSends[0], 0.1f);
    // The bad element falls back to 0.2 in its own slot. The list does not close up, so 0.3 still
    // belongs to index 2.
    EXPECT_FLOAT_EQ(s.groupSends[1], 0.2f);
    EXPECT_FLOAT_EQ(s.groupSends[2], 0.3f);

    // Defaults for a document without them.
    const ProjectExportSettings d = ReadProjectExportSettings(ParseJsonDocument("{}"));
    EXPECT_FLOAT_EQ(d.handleDuration, 1.0f);
    EXPECT_TRUE(d.exportFormatWAV);
    // Minus one marks a work area that is not set, since 0 would be a real position.
    EXPECT_FLOAT_EQ(d.workAreaIn, -1.0f);
    EXPECT_FLOAT_EQ(d.masterGain, 1.0f);
}

TEST_F(OpenFixture, SettingsReachTheSessionAndSurviveASave)
{
    Engine e;
    e.AddEvent(2.0f, ShapeType::Spot, 0.5f);
    Scene scene;
    strcpy(scene.name, "Chase");
    scene.inTime = 1.0f;
    scene.outTime = 6.0f;
    e.scenes.push_back(scene);
    e.pictureEdl = "EDL text";
    ProjectSaveParams p(e);
    p.projectDescription = "Reel two";
    p.handleDuration = 3.0f;
    p.exportWavStems = true;
    p.masterGain = 0.7f;
    p.groupGain[2] = 1.8f;
    p.workAreaIn = 2.0f;
    p.workAreaOut = 4.0f;
    p.projectSampleRate = 44100;
    PictureTrace trace;
    trace.duration = 12.0f;
    trace.numFrames = 2;
    trace.frames.resize(2);
    trace.frames[1].features[0] = 0.1f;
    // Only the address is stored, so trace has to stay alive until SaveFixture has written the
    // project.
    p.optical = &trace;
    const std::string path = SaveFixture("Two", e, &p);

    ASSERT_TRUE(Open(path));
    EXPECT_EQ(ui.projectDescription, "Reel two");
    EXPECT_FLOAT_EQ(ui.handleDuration, 3.0f);
    EXPECT_TRUE(ui.exportWavStems);
    EXPECT_FLOAT_EQ(mixer.masterGain, 0.7f);
    // The project's groupGain[2] ends up in the mixer's busGain at the same index.
    EXPECT_FLOAT_EQ(mixer.busGain[2], 1.8f);
    // No reverb value is set in this test, so this is the default.
    EXPECT_FLOAT_EQ(mixer.reverbMacro, 0.65f);
    EXPECT_FLOAT_EQ(ui.workAreaIn, 2.0f);
    EXPECT_EQ(ui.projectSampleRate, 44100);
    // The rate has to reach the mixer as well as the interface state; the two are separate fields.
    EXPECT_EQ(mixer.sampleRate.load(), 44100);
    ASSERT_EQ(eng.scenes.size(), 1u);
    EXPECT_STREQ(eng.scenes[0].name, "Chase");
    EXPECT_EQ(eng.pictureEdl, "EDL text");
    EXPECT_TRUE(ui.opticalValid);
    EXPECT_EQ(ui.optical.frames.size(), 2u);

    // The live save writes what the open took over.
    const std::string again = TestEnv::MakeScratchDir("again") + "/Again/Again.twproj";
    // Built from the live globals and not from p, so a setting that the open failed to take over
    // would be missing from this second file.
    ProjectSaveParams live = LiveProjectSaveParams();
    ASSERT_TRUE(SaveProject(again, live, nullptr));
    JsonValue root = ParseJsonDocument(TestEnv::ReadBytes(again));
    EXPECT_EQ(root["projectDescription"].TextOr(""), "Reel two");
    EXPECT_FLOAT_EQ((float)root["handleDuration"].NumberOr(0), 3.0f);
    EXPECT_TRUE(root["optical"].IsObject());
    // While a trace runs its rows belong to the worker: the save leaves them
    // out rather than read them half written.
    ui.traceRunning.store(true);
    EXPECT_EQ(LiveProjectSaveParams().optical, nullptr);
    ui.traceRunning.store(false);
    ui.StopBusyWork();
}

TEST_F(OpenFixture, MissingSourcesAndLibraryFilters)
{
    Engine e;
    const int i = e.AddEvent(2.0f, ShapeType::Spot, 0.5f);
    // Names a library by its former name, with blanks around the comma, to see both the renaming
    // and the trimming.
    strcpy(e.events[i].libFilter, "Old Rain , Foley");
    const int j = e.AddEvent(4.0f, ShapeType::Spot, 0.5f);
    strcpy(e.events[j].libFilter, "Foley , Unknown");
    ResultBlock b;
    // Nothing exists at this path, which is what brings up the status about missing files.
    b.filepath = TestEnv::Home() + "/gone/Rain.wav";
    b.eventIdx = i;
    e.results.push_back(b);
    const std::string path = SaveFixture("Gaps", e);

    SFXLibrary rain;
    rain.name = "Rain";
    // This links the name stored in the project to the library's present one.
    rain.previousNames = {"Old Rain"};
    SFXLibrary foley;
    foley.name = "Foley";
    // Added after the project was saved and before the open, because the open is what compares the
    // filters with the libraries.
    sfxLib.libraries.push_back(rain);
    sfxLib.libraries.push_back(foley);

    ASSERT_TRUE(Open(path));
    EXPECT_EQ(ui.statusText, "Opened (some files missing)");
    // "Old Rain , Foley" is split at the comma and trimmed, "Old Rain" is found among the previous
    // names and becomes "Rain", and the parts are joined without blanks.
    EXPECT_STREQ(eng.events[0].libFilter, "Rain,Foley");
    // Nothing replaced: the text stays as it was, blanks and all.
    EXPECT_STREQ(eng.events[1].libFilter, "Foley , Unknown");
    ui.StopBusyWork();
}

namespace {

// Every entry below dir with its size and modification time.
std::string TreeListing(const std::string& dir)
{
    std::string out;
    std::error_code ec;
    // The error_code forms are used so that an unreadable folder ends the walk instead of throwing
    // out of the test.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path p = it->path();
        std::error_code e2;
        // symlink_status does not follow links, so a link is listed with size 0 and not with the
        // size of its target.
        const auto size = fs::is_regular_file(fs::symlink_status(p, e2)) ? fs::file_size(p, e2) : 0;
        // The time catches a file rewritten with the same number of bytes, which its size alone
        // would not show.
        const auto time = fs::last_write_time(p, e2).time_since_epoch().count();
        out += p.string() + " " + std::to_string(size) + " " + std::to_string(time) + "\n";
    }
    return out;
}

} // namespace

TEST_F(OpenFixture, NothingThatTheProjectNamesIsWritten)
{
    // Everything the document names lies in a folder the open must leave as
    // it is: sounds, a clip, the picture, a library folder.
    const std::string trap = TestEnv::MakeScratchDir("trap");
    ASSERT_TRUE(TestEnv::WriteBytes(trap + "/Rain.wav", "not really audio"));
    ASSERT_TRUE(TestEnv::WriteBytes(trap + "/cut.mov", "movie"));
    fs::create_directories(trap + "/Library");
    Engine e;
    const int i = e.AddEvent(1.0f, ShapeType::Clip, 0.5f);
    strcpy(e.events[i].pinnedFile, (trap + "/Rain.wav").c_str());
    // Shape.wav is never created, so an open that wrote it would add an entry to the listing.
    e.events[i].alloyShapeFile = trap + "/Shape.wav";
    ResultBlock b;
    b.filepath = trap + "/Rain.wav";
    b.eventIdx = i;
    e.results.push_back(b);
    ProjectSaveParams p(e);
    p.videoPath = trap + "/cut.mov";
    p.libraryPaths = {trap + "/Library"};
    const std::string path = SaveFixture("Named", e, &p);
    const std::string folder = fs::path(path).parent_path().string();

    // Links planted where the open writes beside the project: its lock (held
    // on another computer, so the open leaves it and then writes its own) and
    // the recovered copy of a backup.
    const std::string victim = TestEnv::MakeScratchDir("victim") + "/precious";
    LiveInstance child;
    const std::string foreignLock = "pid=" + std::to_string(child.pid) + "\ninstall=0123456789abcdef\n";
    // The target holds the text of a foreign lock, so reading the lock through the link gives a
    // valid lock of another computer.
    ASSERT_TRUE(TestEnv::WriteBytes(victim, foreignLock));
    fs::create_symlink(victim, path + ".lock");
    // Taken after the fixture was saved, so a difference later on comes from the open.
    const std::string before = TreeListing(trap);

    ASSERT_TRUE(Open(path));
    // The open may have started a scan of the library folder inside trap. It has to end before the
    // listings are compared.
    if (sfxLib.scanning.load() || sfxLib.scanWorker.Joinable())
        sfxLib.scanWorker.Join();
    ui.StopBusyWork();
    EXPECT_EQ(ui.projectPath, path);
    // Writing our lock must replace the link; writing through it would have put our text into this
    // file.
    EXPECT_EQ(TestEnv::ReadBytes(victim), foreignLock);
    EXPECT_EQ(TreeListing(trap), before);

    // A crash lock with a newer backup, and a link where the copy goes.
    ReleaseHeldLock();
    // Removing a link deletes the link and not its target, so the victim file is still there for
    // the second half.
    fs::remove(path + ".lock");
    LiveInstance gone;
    gone.Finish();
    const pid_t deadPid = gone.pid;
    ASSERT_TRUE(TestEnv::WriteBytes(path + ".lock", "pid=" + std::to_string(deadPid) + "\ninstall=" + ThisInstallId() + "\n"));
    const std::string backup = GetBackupPath(path, 1);
    ASSERT_TRUE(TestEnv::WriteBytes(backup, TestEnv::ReadBytes(path)));
    // The dead pid and the newer time together make the open produce a recovered copy, which is
    // the write tested next.
    fs::last_write_time(backup, fs::last_write_time(path) + std::chrono::hours(1));
    const std::string copy = folder + "/Backups/Named.backup1-recovered.twproj";
    // The link sits at the exact path of the copy, so a plain write would land in the victim file.
    fs::create_symlink(victim, copy);
    ASSERT_TRUE(Open(path));
    ui.StopBusyWork();
    EXPECT_EQ(TestEnv::ReadBytes(victim), foreignLock);
    // The copy has taken the place of the link.
    EXPECT_FALSE(fs::is_symlink(copy));
    EXPECT_EQ(ui.recoveryOfferPath, copy);
    EXPECT_EQ(TreeListing(trap), before);
}

TEST_F(OpenFixture, OneLibraryScanPerOpen)
{
    // Of three folders the project lists, the first is gone: the second is
    // scanned and the third waits for another open.
    const std::string base = TestEnv::MakeScratchDir("libs");
    // First is deliberately not created, though the project lists it before the other two.
    fs::create_directories(base + "/Second");
    fs::create_directories(base + "/Third");
    Engine e;
    e.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    ProjectSaveParams p(e);
    p.libraryPaths = {base + "/First", base + "/Second", base + "/Third"};
    const std::string path = SaveFixture("Libs", e, &p);
    ASSERT_TRUE(Open(path));
    // The label is the last part of the folder's path and shows which of the three was picked.
    EXPECT_STREQ(sfxLib.scanFolderLabel, "Second");
    // Joined before the fixture resets the session, so the scan is not still running while the
    // library is cleared.
    sfxLib.scanWorker.Join();
    ui.StopBusyWork();
}

// Opened with every source missing, the audio built after the open is
// silence; saving again must still store every field as it was opened.
TEST_F(OpenFixture, OfflineSourcesKeepEveryStoredFieldThroughOpenAndSave)
{
    Engine e;
    DocFixtures::BuildRichSession(e);
    const std::string path = SaveFixture("Offline", e);
    // The baseline is the saved file read back, not e, so the comparison covers exactly what a
    // project file stores.
    Engine opened;
    ASSERT_TRUE(LoadProject(path, opened).ok);

    ASSERT_TRUE(Open(path));
    ASSERT_TRUE(ui.busyRunning.load()) << "the open builds the audio next";
    // Open has already finished the load; this finishes the audio build that followed it, so the
    // save comes after the silent audio is in place.
    FinishBusyJobForTest();
    const std::string again = TestEnv::MakeScratchDir("offline-again") + "/Again/Again.twproj";
    ASSERT_TRUE(SaveProject(again, LiveProjectSaveParams(), nullptr));

    Engine back;
    ASSERT_TRUE(LoadProject(again, back).ok);
    ASSERT_EQ(back.events.size(), opened.events.size());
    // Compared index by index, so the order of the events must survive as well as their fields.
    for (size_t i = 0; i < opened.events.size(); i++)
        DocFixtures::ExpectEventsEqual(opened.events[i], back.events[i], "event " + std::to_string(i));
    ASSERT_EQ(back.results.size(), opened.results.size());
    for (size_t i = 0; i < opened.results.size(); i++)
        DocFixtures::ExpectBlocksEqual(opened.results[i], back.results[i], true, "layer " + std::to_string(i));
}

namespace {

// The pid of a process that has ended.
pid_t DeadPid()
{
    const pid_t child = fork();
    // _exit skips the exit handlers and the flushing of stdio buffers that the child inherited
    // from the test process.
    if (child == 0)
        _exit(0);
    int status = 0;
    // Until it is reaped, an ended child remains as a zombie whose pid still looks alive to a
    // probe. The wait makes the pid really dead.
    waitpid(child, &status, 0);
    return child;
}

} // namespace

// A save killed mid-write leaves "<name>.tmp<pid>_<thread>_<n>" beside the
// project, or in Backups beside it for a backup or a conform's pre-conform
// snapshot; the next save or open removes it once its writer is gone, and
// leaves everything else, other projects' backups included.
TEST_F(OpenFixture, TemporariesOfDeadWritersGoAtTheNextSaveOrOpen)
{
    const std::string path = SimpleProject("Temps");
    const std::string backups = fs::path(path).parent_path().string() + "/Backups/";
    // The pid stands between ".tmp" and the first underscore: a dead pid of 4321 would give
    // ".tmp4321_77_3".
    const std::string deadTail = ".tmp" + std::to_string(DeadPid()) + "_77_3";
    // The same shape with our own pid, which is a writer still running, so these files have to
    // stay.
    const std::string oursTail = ".tmp" + std::to_string(getpid()) + "_77_3";
    const std::string dead = path + deadTail;
    // One temporary beside the project and three in Backups. The two-digit backup10 checks that
    // the backup number may have more than one digit.
    const std::string deadOnes[] = {dead, backups + "Temps.pre-conform-20240102-0304.twproj" + deadTail,
                                    backups + "Temps.backup1.twproj" + deadTail,
                                    backups + "Temps.backup10.twproj" + deadTail};
    // Near misses that must stay: a pid with a letter in it, no pid at all, text after the tail,
    // and a live writer. The others belong to different projects, one of which, "Temps Extra",
    // shares the beginning of the name, or are a finished backup and snapshot.
    const std::string keep[] = {path + ".tmp12x_1_2",
                                path + ".tmp",
                                dead + ".bak",
                                path + oursTail,
                                backups + "Temps.pre-conform-20240102-0304.twproj" + oursTail,
                                backups + "Other.pre-conform-20240102-0304.twproj" + deadTail,
                                backups + "Temps Extra.backup1.twproj" + deadTail,
                                backups + "Temps.backup1.twproj",
                                backups + "Temps.pre-conform-20240102-0304.twproj"};
    // Run before each step, because a successful clean-up has removed the dead files that the next
    // step needs.
    auto plant = [&] {
        for (const std::string& d : deadOnes)
            ASSERT_TRUE(TestEnv::WriteBytes(d, "{\"format\": \"Tarn"));
        for (const std::string& k : keep)
            ASSERT_TRUE(TestEnv::WriteBytes(k, "x"));
    };
    auto expectCleaned = [&](const char* when) {
        for (const std::string& d : deadOnes)
            EXPECT_FALSE(fs::exists(d)) << when << ": " << d;
        for (const std::string& k : keep)
            EXPECT_TRUE(fs::exists(k)) << when << ": " << k;
        EXPECT_TRUE(fs::exists(path)) << when;
    };

    plant();
    Engine e;
    e.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    // A save without an open cleans up too, so neither path depends on the other having run.
    ASSERT_TRUE(SaveProject(path, ProjectSaveParams(e), nullptr));
    expectCleaned("after a save");

    plant();
    ASSERT_TRUE(Open(path));
    expectCleaned("after an open");
    ui.StopBusyWork();

    // A lock of another computer: its writer cannot be probed, so nothing goes.
    plant();
    // The open above left our own lock in place; it is released so that the save meets the foreign
    // one.
    ReleaseHeldLock();
    // A pid from another computer says nothing about the processes here, so even the temporaries
    // with a dead pid must be kept.
    ASSERT_TRUE(TestEnv::WriteBytes(path + ".lock", "pid=1\ninstall=0123456789abcdef\n"));
    ASSERT_TRUE(SaveProject(path, ProjectSaveParams(e), nullptr));
    for (const std::string& d : deadOnes)
        EXPECT_TRUE(fs::exists(d)) << d;
    fs::remove(path + ".lock");
}
