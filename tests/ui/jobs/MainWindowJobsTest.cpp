/*
 * Checks how the main window's background jobs are started, cancelled and landed, by reading what
 * they leave in the global UI and session state. Some tests call a job or its landing function
 * directly with hand-made input. Others go the way a drop goes: paths are put in
 * ui.droppedAudioPaths, FrameUpkeep::DroppedAudio starts a job, and FinishBusyJobForTest brings it
 * to its end before anything is checked. A drop holding a multichannel set takes two such rounds,
 * since the assembly job hands its paths back to the intake and the next round places them as
 * clips. The file writer is reached through the replaceable g_assemble, so tests can make it
 * throw, cancel or count calls.
 */
#include "ui/jobs/MainWindowJobs.h"

#include "audio/cache/AudioMixerState.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"
#include "ui/window/FrameUpkeep.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using MultiMonoAssembly::Member;

// g_assemble and busyCancel outlive a single test, so they are put back both before and after: a
// fake writer or a raised cancel flag left behind would change the next test's job.
struct MainWindowJobsTest : testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        FrameUpkeep::ResetForTests();
        MainWindowJobs::g_assemble = MultiMonoAssembly::Assemble;
        ui.busyCancel.store(false);
    }
    void TearDown() override
    {
        // The job is finished before anything else is touched. A failed ASSERT returns from the
        // test early and can leave one running, which would then use the writer, the flag and the
        // session while they are being reset.
        FinishBusyJobForTest();
        MainWindowJobs::g_assemble = MultiMonoAssembly::Assemble;
        ui.busyCancel.store(false);
        ResetSessionForTest();
    }
    // The string paired with the members has two meanings: it goes in as the set's name and, once
    // the job has reached the set, holds the written path, or nothing if the set failed.
    static MainWindowJobs::AssemblyRecord ThreeSets()
    {
        MainWindowJobs::AssemblyRecord r;
        for (const char* name : {"rain", "wind", "hum"}) {
            std::vector<Member> members;
            for (const char* role : {"L", "R"}) {
                Member m;
                m.path = std::string("/drop/") + name + "." + role + ".wav";
                members.push_back(m);
            }
            r.sets.emplace_back(members, name);
        }
        return r;
    }
    // These are the member paths of ThreeSets in the same order. They have to stay the same
    // strings, or the landing would have no dropped files to replace.
    static std::vector<std::string> Dropped()
    {
        return {"/drop/rain.L.wav", "/drop/rain.R.wav", "/drop/wind.L.wav",
                "/drop/wind.R.wav", "/drop/hum.L.wav",  "/drop/hum.R.wav"};
    }
};

// [SECTION] multichannel assembly

TEST_F(MainWindowJobsTest, AssemblyReportsAThrowAsAWriteFailureAndACancelAsNone)
{
    // One outcome for each set: rain is written, wind throws, hum reports a cancel through the
    // error text and an empty path.
    MainWindowJobs::g_assemble = [](std::vector<Member>, const std::string& dir, const std::string& name,
                                    std::string& error, const std::atomic<bool>*) -> std::string {
        if (name == "wind")
            throw std::runtime_error("disk full");
        if (name == "hum") {
            error = "cancelled";
            return std::string();
        }
        return dir + "/" + name + ".wav";
    };
    auto r = ThreeSets();
    MainWindowJobs::MultiMonoAssemblyJob(r, "/out");
    // A throw or a cancelled result in one set does not end the run. busyCancel stays false here,
    // so all three sets are reached.
    EXPECT_EQ(r.reached, 3u);
    EXPECT_EQ(r.sets[0].second, "/out/rain.wav");
    EXPECT_EQ(r.sets[1].second, "");
    EXPECT_EQ(r.sets[2].second, "");
    // The exception's own "disk full" does not show up in the report, which has a fixed wording,
    // and hum has no entry because a cancel is not a failure.
    EXPECT_EQ(r.failures, std::vector<std::string>{"wind - could not write the file"});
    EXPECT_EQ(MainWindowJobs::AssemblyFailureText(r),
              "Could not prepare wind - could not write the file - its files were added one by one");
    // Only the assembled set is replaced; failed sets keep their members.
    const std::vector<std::string> landed = MainWindowJobs::LandAssembledSets(Dropped(), r);
    // The two rain paths shrink to one at the place where they stood, so six dropped paths become
    // five and the order of the rest is kept.
    EXPECT_EQ(landed, (std::vector<std::string>{"/out/rain.wav", "/drop/wind.L.wav", "/drop/wind.R.wav",
                                                "/drop/hum.L.wav", "/drop/hum.R.wav"}));
}

TEST_F(MainWindowJobsTest, CancelStopsBeforeTheNextSetAndLandsOnlyWhatWasReached)
{
    // Static, so the lambda can count without a capture, and set to zero separately because a
    // static keeps its value when the test is repeated in one process.
    static int s_calls;
    s_calls = 0;
    MainWindowJobs::g_assemble = [](std::vector<Member>, const std::string& dir, const std::string& name,
                                    std::string&, const std::atomic<bool>*) -> std::string {
        s_calls++;
        // The flag goes up inside the first call, which still returns its path: rain counts as
        // reached and is landed, and the cancel takes effect before wind.
        ui.busyCancel.store(true); // the user cancels while the first set is written
        return dir + "/" + name + ".wav";
    };
    auto r = ThreeSets();
    MainWindowJobs::MultiMonoAssemblyJob(r, "/out");
    EXPECT_EQ(s_calls, 1);
    EXPECT_EQ(r.reached, 1u);
    // "wind" is still a name here, not an output path, and it isn't empty either. The count in
    // reached is what tells the two apart.
    EXPECT_EQ(r.sets[1].second, "wind") << "not reached: keeps its name";
    EXPECT_EQ(r.sets[2].second, "hum");
    EXPECT_TRUE(r.failures.empty());
    const std::vector<std::string> landed = MainWindowJobs::LandAssembledSets(Dropped(), r);
    EXPECT_EQ(landed, (std::vector<std::string>{"/out/rain.wav", "/drop/wind.L.wav", "/drop/wind.R.wav",
                                                "/drop/hum.L.wav", "/drop/hum.R.wav"}));
}

TEST_F(MainWindowJobsTest, FailedDropAssemblyIsReportedOnceAndTheFilesGoOnOneByOne)
{
    const std::string dir = TestEnv::MakeScratchDir("take");
    // Real WAV files are needed, since the second round places them as clips after the assembly
    // has failed.
    std::vector<std::string> files;
    for (const char* role : {"L", "R"}) {
        WavFixture::Spec spec;
        files.push_back(dir + "/door." + role + ".wav");
        ASSERT_TRUE(WavFixture::Write(files.back(), spec));
    }
    // A different exception type from the runtime_error above, expected to end in the same report.
    MainWindowJobs::g_assemble = [](std::vector<Member>, const std::string&, const std::string&, std::string&,
                                    const std::atomic<bool>*) -> std::string { throw std::bad_alloc(); };
    ui.droppedAudioPaths = files;
    FrameUpkeep::DroppedAudio();
    EXPECT_STREQ(ui.busyLabel, "Preparing multichannel\u2026");
    ui.notes.clear();
    FinishBusyJobForTest();
    // The set's name, door, is what door.L.wav and door.R.wav share before the role.
    EXPECT_EQ(ui.statusText, "Could not prepare door - could not write the file - its files were added one by one");
    EXPECT_EQ(ui.droppedAudioPaths, files) << "handed back to the drop intake for the next frame";

    // The next frame places them, without a second report.
    ui.statusText.clear();
    // The paths still look like an L/R pair, so this round must go on to placing them. Assembling
    // them again would fail again and never end.
    FrameUpkeep::DroppedAudio();
    EXPECT_STREQ(ui.busyLabel, "Adding the files\u2026");
    FinishBusyJobForTest();
    // Two events show that the files were placed singly; an assembled pair would have given one.
    EXPECT_EQ(eng.events.size(), 2u);
    EXPECT_EQ(ui.statusText.find("Could not prepare"), std::string::npos);
}

// [SECTION] palette and clips

TEST_F(MainWindowJobsTest, PaletteCompletionSelectsTheLastLibraryAndRequestsItsName)
{
    const size_t before = sfxLib.libraries.size();
    SFXLibrary a, b;
    a.name = "Ambiences";
    b.name = std::string(200, 'p');
    sfxLib.libraries.push_back(a);
    sfxLib.libraries.push_back(b);
    ui.librarySelection.clear();

    MainWindowJobs::SelectPaletteCompletion(0); // nothing was analysed
    EXPECT_FALSE(ui.libraryNameRequested);
    EXPECT_TRUE(ui.librarySelection.empty());

    // The 3 is a count of what was analysed, not an index. The last library is selected whatever
    // the count: with none there before, that is index 1.
    MainWindowJobs::SelectPaletteCompletion(3);
    EXPECT_EQ(ui.librarySelection, std::set<int32_t>{(int32_t)before + 1});
    EXPECT_TRUE(ui.libraryNameRequested);
    // The 200-character name is cut to 127 characters to fit the fixed-size request text.
    EXPECT_EQ(std::string(ui.libraryNameRequest), std::string(127, 'p'));
    EXPECT_EQ(ui.activeTab, 2);
    ui.activeTab = 0;
    ui.librarySelection.clear();
    sfxLib.libraries.resize(before);
}

TEST_F(MainWindowJobsTest, DroppedFilesBecomeLockedClipsAtOneTimeOnTheirOwnTracks)
{
    const std::string dir = TestEnv::MakeScratchDir("clips");
    double freq = 110.0;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        WavFixture::Spec spec;
        // The frequency doubles before it is used, so the files hold tones of 220, 440 and 880 and
        // no two have the same content.
        spec.gen = WavFixture::Sine(freq *= 2.0, 48000.0);
        ui.droppedAudioPaths.push_back(dir + "/" + name);
        ASSERT_TRUE(WavFixture::Write(ui.droppedAudioPaths.back(), spec));
    }
    ui.playhead = 4.0f;
    FrameUpkeep::DroppedAudio();
    ui.playhead = 9.0f; // moved while the job ran: the job keeps what it was given
    FinishBusyJobForTest();
    ASSERT_EQ(eng.events.size(), 3u);
    std::set<int32_t> tracks;
    for (int i = 0; i < 3; i++) {
        const SyncEvent& ev = eng.events.View()[(size_t)i];
        EXPECT_EQ(ev.shape, ShapeType::Clip);
        EXPECT_EQ(ev.time, 4.0f);
        EXPECT_TRUE(ev.locked);
        // Results point to their event by index. The set drops repeated tracks, so it reaches
        // three only if the clips don't share one.
        for (const ResultBlock& r : eng.results.View())
            if (r.eventIdx == i)
                tracks.insert(r.track);
    }
    EXPECT_EQ(tracks.size(), 3u) << "one track each";
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1, 2}));
    EXPECT_EQ(ui.selectionAnchor, 2);
    EXPECT_TRUE(ui.selectionChanged);
}

TEST_F(MainWindowJobsTest, NewEventsThatVanishedAreNotSelected)
{
    for (int i = 0; i < 2; i++) {
        SyncEvent ev;
        ev.shape = ShapeType::Clip;
        eng.events.push_back(ev);
    }
    ui.selectedEvents = {1};
    // With two events only 0 and 1 are valid: 5 is past the end and -1 before the start. The
    // anchor must be 1, the last index that survived, not the last one given.
    MainWindowJobs::SelectNewEventsCompletion({0, 1, 5, -1});
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1}));
    EXPECT_EQ(ui.selectionAnchor, 1);
    EXPECT_TRUE(ui.selectionChanged);
}

// The jobs own the session while the audio thread goes on rendering from the
// block cache (run under ThreadSanitizer this is the race check).
TEST_F(MainWindowJobsTest, JobsRunWhileTheAudioThreadRenders)
{
    const std::string dir = TestEnv::MakeScratchDir("race");
    std::vector<std::string> files;
    // The names decide the path taken: take.L and take.R form a set, which makes the first round
    // an assembly, while solo.wav passes through it untouched.
    for (const char* name : {"take.L.wav", "take.R.wav", "solo.wav"}) {
        WavFixture::Spec spec;
        files.push_back(dir + "/" + name);
        ASSERT_TRUE(WavFixture::Write(files.back(), spec));
    }
    mixer.sampleRate = 48000;
    mixer.playing.store(true);
    std::atomic<bool> stop{false};
    // Renders without a pause across both jobs. Keep ASSERT macros out of the stretch up to the
    // join: an early return would destroy a joinable thread, which terminates the process.
    std::thread audio([&stop] {
        std::vector<float> l(256), r(256);
        while (!stop.load())
            mixer.Render(l.data(), r.data(), 256);
    });
    ui.droppedAudioPaths = files;
    FrameUpkeep::DroppedAudio(); // the assembly job
    FinishBusyJobForTest();
    FrameUpkeep::DroppedAudio(); // the place-clips job
    FinishBusyJobForTest();
    stop.store(true);
    audio.join();
    mixer.playing.store(false);
    EXPECT_EQ(eng.events.size(), 2u) << "the assembled pair and the single file";
}

// [SECTION] variations

TEST_F(MainWindowJobsTest, VariationsRequestWaitsForOtherWorkThenStartsItsJob)
{
    ui.varRequest = true;
    ui.varCount = 12;
    ui.exportRunning = true;
    // A refused start leaves the request standing, so a later call can take it up once the export
    // is over. A successful start clears it, so the job is not started twice.
    EXPECT_FALSE(MainWindowJobs::StartVariationsRequest());
    EXPECT_TRUE(ui.varRequest);
    ui.exportRunning = false;
    EXPECT_TRUE(MainWindowJobs::StartVariationsRequest());
    EXPECT_FALSE(ui.varRequest);
    EXPECT_STREQ(ui.busyLabel, "Rendering 12 variations\u2026");
    EXPECT_TRUE(ui.busyCancellable);
    FinishBusyJobForTest();
}

TEST_F(MainWindowJobsTest, FinishedVariationsAreRevealedAnnouncedAndRevealableAgain)
{
    std::vector<std::string> revealed;
    // The hook refers to a local list, so it has to be cleared before the test returns.
    ui.revealInFinder = [&revealed](const std::string& p) { revealed.push_back(p); };
    EXPECT_FALSE(MainWindowJobs::LandVariationsResult()) << "nothing written";
    for (const int count : {1, 5}) {
        ui.varFirstPath = "/tmp/Variations/door/door_01.wav";
        ui.varWrittenCount = count;
        ASSERT_TRUE(MainWindowJobs::LandVariationsResult());
        EXPECT_TRUE(ui.varFirstPath.empty());
        EXPECT_EQ(ui.statusText, count == 1 ? "Exported 1 variation" : "Exported 5 variations");
        ASSERT_FALSE(ui.notes.empty());
        const UIState::Note& n = ui.notes.front();
        EXPECT_EQ(n.key, "variations");
        EXPECT_EQ(n.title, "Export complete");
        EXPECT_EQ(n.detail, count == 1 ? "1 variation" : "5 variations");
        EXPECT_TRUE(n.sticky);
        ASSERT_EQ(n.links.size(), 1u);
        EXPECT_EQ(n.links[0].label, "Reveal");
        n.links[0].action();
    }
    // Each of the two passes reveals the file twice, once on landing and once through the note's
    // link, which makes four.
    EXPECT_EQ(revealed, std::vector<std::string>(4, "/tmp/Variations/door/door_01.wav"));

    // A refused run says why, whether or not takes came before the refusal.
    for (const int count : {0, 2}) {
        ui.varRefusal = "Can't export variations - too long";
        ui.varFirstPath = count ? "/tmp/Variations/door/door_01.wav" : "";
        ui.varWrittenCount = count;
        // The refusal wins over the count: with 2 takes written the status still gives the reason,
        // not "Exported 2 variations". The path is cleared as well, so the next call finds nothing
        // to land.
        ASSERT_TRUE(MainWindowJobs::LandVariationsResult());
        EXPECT_TRUE(ui.varRefusal.empty());
        EXPECT_TRUE(ui.varFirstPath.empty());
        EXPECT_EQ(ui.statusText, "Can't export variations - too long");
    }
    EXPECT_FALSE(MainWindowJobs::LandVariationsResult());
    ui.revealInFinder = nullptr;
    MainWindowJobs::RevealExportLink("/x"); // no hook: nothing happens
}

} // namespace

// The request the event menu makes for F07's "Export".
TEST(VariationsRequest, CopiesTheSelectionAndMakesASafeFolder)
{
    // This test doesn't use the fixture, so it has to reset the session itself.
    ResetSessionForTest();
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    eng.AddEvent(2.0f, ShapeType::Spot, 0.5f);
    ui.selectedEvents.clear();
    EXPECT_FALSE(MainWindowJobs::RequestExportVariations("door"));
    ui.selectedEvents = {1};
    EXPECT_FALSE(MainWindowJobs::RequestExportVariations(""));
    EXPECT_FALSE(ui.varRequest);
    ui.projectPath.clear();
    // Used as it stands, this name would climb out of its own folder. The folder gets a cleaned
    // form, while varName keeps the text as typed.
    ASSERT_TRUE(MainWindowJobs::RequestExportVariations("door/../slam"));
    EXPECT_TRUE(ui.varRequest);
    EXPECT_EQ(ui.varSelection, (std::set<int32_t>{1}));
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(ui.varOutputFolder.rfind(GetUserContentDir() + "/Variations/", 0), 0u) << ui.varOutputFolder;
    EXPECT_TRUE(Files::IsDirectory(ui.varOutputFolder));
    EXPECT_EQ(ui.varOutputFolder.find("/../"), std::string::npos);
    EXPECT_STREQ(ui.varName, "door/../slam");
    // With a project the folder sits beside its file.
    const std::string proj = TestEnv::MakeScratchDir("varproj");
    ui.projectPath = proj + "/scene.tw";
    ASSERT_TRUE(MainWindowJobs::RequestExportVariations("hits"));
    EXPECT_EQ(ui.varOutputFolder, proj + "/Variations/hits");
    ui.projectPath.clear();
}
