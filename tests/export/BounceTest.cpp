/*
 * Drives the path that turns selected events into one clip of a rendered WAV, along with its
 * refusals, its failures, its undo and the way back to the source events. Some tests call
 * BounceSelectionToClip and run the busy job to its end. Others pass a ready-made BounceJob
 * straight to BounceFinishStep, so the swap of events is checked without any rendering. They share
 * the globals eng, ui, mixer and the undo stack, hence the session reset each test begins with.
 * The tests that render also need RebuildCache first, because they expect audio in mixer.blocks
 * before the bounce starts.
 */
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "documents/presets/LedgerStore.h"
#include "export/BounceJob.h"
#include "model/EditCommands.h"
#include "model/JsonValue.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"

#include "model/Undo.h"
#include "documents/EventPreset.h"
#include "export/DeliveryWav.h"
#include "export/MasterLimiter.h"
#include "tests/export/CastAirSession.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/export/delivery/LoudnessOracle.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"
#include "ui/events/EventContextMenu.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <filesystem>

namespace {

TEST(Bounce, RefusedWithoutBuildOrSelection)
{
    ResetSessionForTest();
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    // The selection is valid here, so only the missing build can stop the job.
    eng.built = false;
    ui.selectedEvents = {0};
    BounceSelectionToClip();
    EXPECT_FALSE(ui.busyRunning.load());
    eng.built = true;
    // Index 5 names no event, as the session holds only event 0. A selection that is stale counts
    // as none, even with a build present.
    ui.selectedEvents = {5};
    BounceSelectionToClip();
    EXPECT_FALSE(ui.busyRunning.load());
}

// The events get no result blocks, yet the job still starts. The failure therefore comes out of
// the running job and reaches the user as status text, not as a silent refusal.
TEST(Bounce, FailedRenderIsReportedAndKeepsEvents)
{
    ResetSessionForTest();
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    eng.AddEvent(2.0f, ShapeType::Spot, 0.5f);
    eng.built = true;
    ui.selectedEvents = {0, 1};
    BounceSelectionToClip();
    ASSERT_TRUE(ui.busyRunning.load());
    EXPECT_STREQ(ui.busyLabel, "Bouncing\xE2\x80\xA6");
    // The folder exists as soon as the call returns, before the outcome of the render is known.
    EXPECT_TRUE(Files::IsDirectory(GetUserContentDir() + "/Bounces"));
    // The outcome is settled only once the flag drops, so the events and the status are read after
    // this loop.
    while (ui.busyRunning.load())
        ui.PollBusyWork();
    EXPECT_EQ(eng.events.size(), 2u);
    // Finding the text at position 0 is a starts-with test; the reason after the dash is left
    // open.
    EXPECT_EQ(ui.statusText.rfind("Bounce failed - ", 0), 0u) << ui.statusText;
}

// Two Spot events with a layer each, as a finished render step leaves them,
// and a job that wrote a 6 s stereo file starting at 1.5 s.
std::shared_ptr<BounceJob> FinishedBounce()
{
    ResetSessionForTest();
    eng.built = true;
    // The blocks start half a second before their events, at 1.5, 3.5 and 8.5 s. The job's t0 of
    // 1.5 is thus the start of the earliest block, not the time of the first event. The event at 9
    // s is the bystander that a bounce of the first two must leave alone.
    for (float t : {2.0f, 4.0f, 9.0f}) {
        const int i = eng.AddEvent(t, ShapeType::Spot, 0.5f);
        ResultBlock r;
        r.eventIdx = i;
        r.startTime = t - 0.5f;
        r.duration = 1.0f;
        eng.results.push_back(r);
    }
    const std::string dir = TestEnv::MakeScratchDir("bounce");
    WavFixture::Spec spec;
    spec.channels = 2;
    // At 1000 frames a second, 6000 frames make the 6 s that durationSec claims, in a small file.
    spec.rate = 1000;
    spec.bits = 24;
    spec.frames = 6000;
    auto job = std::make_shared<BounceJob>();
    job->writtenPath = dir + "/Whoosh.wav";
    EXPECT_TRUE(WavFixture::Write(job->writtenPath, spec));
    job->success = true;
    job->t0 = 1.5f;
    job->durationSec = 6.0;
    job->identity.printId = std::string(32, 'a');
    return job;
}

TEST(Bounce, FinishReplacesTheEventsByOneClipOfTheFile)
{
    auto job = FinishedBounce();
    // The indices come unsorted and with a repeat, yet events 0 and 1 are each taken once, and the
    // clip lists them in time order.
    BounceFinishStep(*job, {1, 0, 1});

    ASSERT_EQ(eng.events.size(), 2u); // event 2 stays, the clip is appended
    // Removing events 0 and 1 moves the bystander from index 2 to 0, which puts the clip at index
    // 1.
    EXPECT_FLOAT_EQ(eng.events[0].time, 9.0f);
    const SyncEvent& clip = eng.events[1];
    EXPECT_EQ(clip.shape, ShapeType::Clip);
    EXPECT_FLOAT_EQ(clip.time, 1.5f);
    EXPECT_STREQ(clip.pinnedFile, job->writtenPath.c_str());
    EXPECT_TRUE(clip.locked && clip.pinned);
    EXPECT_FLOAT_EQ(clip.duration, 6.0f); // the layer's length, not the default 2 s
    EXPECT_EQ(clip.clipFadeIn, 0.0f);
    EXPECT_EQ(clip.clipFadeOut, 0.0f);
    // Source times count from the clip's start: the event at 4.0 s is kept as 4.0 - 1.5 = 2.5.
    ASSERT_EQ(clip.bounceSource.size(), 2u);
    EXPECT_FLOAT_EQ(clip.bounceSource[0].time, 0.5f); // 2.0 - t0
    EXPECT_FLOAT_EQ(clip.bounceSource[1].time, 2.5f);
    // Index 1 belonged to a removed event before the swap. A block left over from it would now
    // seem to belong to the clip, so exactly one match shows that old blocks are gone and the rest
    // renumbered. Its fades are zero because any fade would shape the rendered audio again.
    int layers = 0;
    for (const ResultBlock& r : eng.results)
        if (r.eventIdx == 1) {
            layers++;
            EXPECT_FLOAT_EQ(r.duration, 6.0f);
            EXPECT_EQ(r.fadeIn, 0.0f);
            EXPECT_EQ(r.fadeOut, 0.0f);
        }
    EXPECT_EQ(layers, 1);
    // The selection moves on to the clip, since the old indices now mean other events.
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{1}));
    EXPECT_TRUE(ui.projectModified);
    // Removing the events and adding the clip form a single undo step.
    EXPECT_EQ(g_undoStack.size(), 1u);

    // The print is in the ledger: one index row and its record.
    std::vector<PrintIndexRow> rows;
    ASSERT_TRUE(LedgerLoadIndex(rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].printId, job->identity.printId);
    EXPECT_EQ(rows[0].operation, "bounce");
    EXPECT_EQ(rows[0].outputPath, job->writtenPath);
    EXPECT_EQ(rows[0].channels, 2);
    // The expected rate is the mixer's, although the fixture file was written at 1000 Hz.
    EXPECT_EQ(rows[0].sampleRate, mixer.sampleRate.load());
    EXPECT_FALSE(rows[0].pcmHash.empty());
    std::string text;
    ASSERT_TRUE(Files::ReadFile(LedgerDir() + "/" + rows[0].recordPath, text, 1 << 24));
    const JsonValue rec = ParseJsonDocument(text);
    // A missing field falls back to 0, which none of these three expected numbers equals, so
    // absence fails too.
    EXPECT_EQ(rec["bitDepth"].NumberOr(0), 24);
    EXPECT_EQ(rec["durationSec"].NumberOr(0), 6.0);
    EXPECT_EQ(rec["t0"].NumberOr(0), 1.5);
    EXPECT_TRUE(rec["blockEventIdxLocal"].BoolOr(false));
    ASSERT_EQ(rec["events"].items.size(), 2u);
    EXPECT_FLOAT_EQ((float)rec["events"].items[1]["time"].NumberOr(0), 4.0f); // the events as they were
    ASSERT_EQ(rec["results"].items.size(), 2u);
    for (const JsonValue& r : rec["results"].items) // renumbered to positions in the record's events
        EXPECT_LT(r["eventIdx"].NumberOr(-1), 2.0);

    // One undo brings the events back and removes the clip; the file stays.
    ASSERT_TRUE(Undo());
    ASSERT_EQ(eng.events.size(), 3u);
    // The clip sat at index 1, so a Spot here shows that the old list is back and not merely its
    // length.
    EXPECT_EQ(eng.events[1].shape, ShapeType::Spot);
    EXPECT_TRUE(Files::IsRegularFile(job->writtenPath));
    // The clip's overview is read on the waveform worker: let it finish
    // before the process (and the globals it writes) ends.
    WaitClipWaveforms();
}

TEST(Bounce, FinishWithAVanishedEventChangesNothing)
{
    auto job = FinishedBounce();
    // The ledger lives in the per-user folder, which earlier tests of this
    // process may have written to: compare its rows, not its existence.
    std::vector<PrintIndexRow> before, after;
    LedgerLoadIndex(before);
    // With three events, index 3 is out of range, as if that event had been deleted during the
    // render. Index 0 is still valid, but the swap is all or nothing: no event goes, no undo step
    // is pushed and no ledger row is added.
    BounceFinishStep(*job, {0, 3});
    EXPECT_EQ(eng.events.size(), 3u);
    EXPECT_EQ(eng.results.size(), 3u);
    EXPECT_TRUE(g_undoStack.empty());
    LedgerLoadIndex(after);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_TRUE(Files::IsRegularFile(job->writtenPath));
    // The wording differs from a failed render because the file was written and is kept; only the
    // placing was refused.
    EXPECT_EQ(ui.statusText.rfind("Bounce not placed - ", 0), 0u) << ui.statusText;
}

TEST(Bounce, NamesAvoidRecipesAndExistingFiles)
{
    ResetSessionForTest();
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    const std::vector<SyncEvent> events(eng.events.begin(), eng.events.end());
    const std::string base = BounceBaseName({0}, events);
    ASSERT_FALSE(base.empty()) << "a shape name at least";
    g_eventPresets.clear();
    EventPreset r;
    snprintf(r.name, sizeof(r.name), "%s", base.c_str());
    g_eventPresets.push_back(r);
    // A recipe already has the base name, so numbering begins at 2. Once "<base> 2" is taken as
    // well, the next answer is 3.
    EXPECT_EQ(BounceBaseName({0}, events), base + " 2");
    snprintf(r.name, sizeof(r.name), "%s 2", base.c_str());
    g_eventPresets.push_back(r);
    EXPECT_EQ(BounceBaseName({0}, events), base + " 3");
    // The preset list is global and would otherwise carry these names into later tests.
    g_eventPresets.clear();

    // Nothing is left once the reserved characters and the spaces are gone, so the fallback name
    // steps in. In the next case the colon and question mark are dropped without a substitute and
    // the trailing spaces are trimmed.
    EXPECT_EQ(BounceStem("\"*/:<>?\\|  "), "bounce");
    EXPECT_EQ(BounceStem("Whoosh: big?  "), "Whoosh big");

    const std::string dir = TestEnv::MakeScratchDir("bouncenames");
    std::string name, path;
    for (const char* want : {"Whoosh", "Whoosh 2", "Whoosh 3"}) {
        ASSERT_TRUE(BounceFreeName(dir, "Whoosh", name, path));
        EXPECT_EQ(name, want);
        EXPECT_EQ(path, dir + "/" + want + ".wav");
        // Occupying the returned path is what pushes the next round on to the next number.
        ASSERT_TRUE(TestEnv::WriteBytes(path, "x"));
    }
    // The token stays before the number.
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Whoosh ~TW12345678.wav", "x"));
    ASSERT_TRUE(BounceFreeName(dir, "Whoosh ~TW12345678", name, path));
    EXPECT_EQ(name, "Whoosh ~TW12345678 2");
    // Every name up to 9999 taken: refused, nothing replaced.
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Full.wav", "x"));
    // Counting starts at 2 because the plain name stands for the first.
    for (int n = 2; n <= 9999; n++)
        ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Full " + std::to_string(n) + ".wav", "x"));
    EXPECT_FALSE(BounceFreeName(dir, "Full", name, path));
}

// A random source that gives nothing: the bounce writes no file without its
// print identity and says why; the events stay.
TEST(Bounce, ADeadRandomSourceWritesNothingAndSaysWhy)
{
    ResetSessionForTest();
    SeamPins::Clocks clocks{1700000000.0};
    CastAirSession::Make(TestEnv::MakeScratchDir("bouncelib-dead"), 1.0);
    RebuildCache();
    // With audio in the cache, the failure below cannot be blamed on an empty render.
    ASSERT_FALSE(mixer.blocks.empty());
    const size_t events = eng.events.size();
    const std::string bounces = GetUserContentDir() + "/Bounces";
    // Files left by earlier bounces would spoil the check that nothing was written.
    std::filesystem::remove_all(bounces);
    ui.selectedEvents = {0, 1};
    {
        // The failing source has to stay in place until the job has finished, so the job runs
        // entirely inside this scope.
        SeamPins::RandomBytes dead(0, true);
        BounceSelectionToClip();
        ASSERT_TRUE(ui.busyRunning.load());
        FinishBusyJobForTest();
    }
    EXPECT_EQ(eng.events.size(), events);
    EXPECT_EQ(ui.statusText, "Bounce failed - the system's random source failed; no print identity can be made");
    // Starting a bounce may already create the folder, so an empty one is as good as none.
    EXPECT_TRUE(!Files::IsDirectory(bounces) || std::filesystem::is_empty(bounces));
}

TEST(Bounce, RendersTheSelectionIntoOneLockedClip)
{
    ResetSessionForTest();
    SeamPins::Clocks clocks{1700000000.0};
    CastAirSession::Make(TestEnv::MakeScratchDir("bouncelib"), 1.0);
    ASSERT_FALSE(eng.results.empty());
    RebuildCache();
    ASSERT_FALSE(mixer.blocks.empty());
    // The expected start is the earliest audible block in the cache, worked out before the bounce
    // replaces the events. Muted and empty blocks do not count. Both events of the session are
    // selected, so no block needs to be left out for its owner.
    double t0 = 1e9;
    for (const CachedAudio& b : mixer.blocks)
        if (!b.muted && b.frames > 0)
            t0 = std::min(t0, (double)b.start);
    ui.selectedEvents = {0, 1};
    BounceSelectionToClip();
    ASSERT_TRUE(ui.busyRunning.load());
    FinishBusyJobForTest();

    ASSERT_EQ(eng.events.size(), 1u) << ui.statusText;
    const SyncEvent& clip = eng.events[0];
    EXPECT_EQ(clip.shape, ShapeType::Clip);
    EXPECT_TRUE(clip.locked);
    EXPECT_FLOAT_EQ(clip.time, (float)t0);
    EXPECT_EQ(clip.bounceSource.size(), 2u);
    const std::string path = clip.pinnedFile;
    EXPECT_EQ(Files::DirName(path), GetUserContentDir() + "/Bounces");
    const std::string name = Files::StemName(path);

    std::vector<PrintIndexRow> all, rows;
    ASSERT_TRUE(LedgerLoadIndex(all));
    // The ledger may hold rows from other tests, so only those that name this file are counted.
    for (const PrintIndexRow& r : all)
        if (r.outputPath == path)
            rows.push_back(r);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].operation, "bounce");
    EXPECT_EQ(rows[0].channels, 2);
    EXPECT_EQ(rows[0].sampleRate, mixer.sampleRate.load());

    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_TRUE(sf);
    std::vector<float> s((size_t)(info.frames * info.channels));
    sf_readf_float(sf, s.data(), info.frames);
    sf_close(sf);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    std::vector<std::vector<float>> planes(2);
    float peak = 0.0f;
    // Interleaved samples are split into one plane per channel for the oracle: channel 1 of frame
    // 3 is sample 3 * 2 + 1 = 7.
    for (sf_count_t i = 0; i < info.frames; i++)
        for (int c = 0; c < 2; c++) {
            planes[(size_t)c].push_back(s[(size_t)(i * 2 + c)]);
            peak = std::max(peak, std::fabs(s[(size_t)(i * 2 + c)]));
        }
    // The lower bound rules out a silent file, which would pass every upper limit.
    EXPECT_GT(peak, 0.01f);
    EXPECT_LT(peak, 0.891f);
    // The waveform can rise above its samples between them, so the sample peak alone does not
    // prove that the ceiling holds.
    EXPECT_LE(LoudnessOracle::EburTruePeak(planes, info.samplerate), (double)kTruePeakCeiling);

    // A skip leaves the test at once, so one missing tool also passes over the undo check at the
    // end. What was checked above still counts.
    for (const char* tool : {"sndfile-info", "ffprobe", "mediainfo", "sox", "python3"})
        if (!TestShell::HaveTool(tool))
            GTEST_SKIP() << tool << " not installed";
    EXPECT_NE(TestShell::Run("sndfile-info '" + path + "'").find("Channels      : 2"), std::string::npos);
    EXPECT_NE(TestShell::Run("ffprobe -v error -show_streams '" + path + "'").find("channels=2"), std::string::npos);
    EXPECT_NE(TestShell::Run("mediainfo '" + path + "'").find("24 bits"), std::string::npos);
    EXPECT_NE(TestShell::Run("sox --i -b '" + path + "'").find("24"), std::string::npos);
    const auto m = DeliveryTest::Check(path);
    // The time reference is a position in samples, so it depends on the file's own rate as well as
    // on t0.
    EXPECT_EQ(DeliveryTest::First(m, "bext.time_reference"), std::to_string(BwfTimeReference(info.samplerate, t0)));
    EXPECT_EQ(DeliveryTest::First(m, "bext.description"), name);
    const std::string ixml = DeliveryTest::First(m, "ixml");
    EXPECT_NE(ixml.find("<TARNWELL_RECIPE>"), std::string::npos);
    // The trailing space matches an opening tag that carries attributes. The manifest is what lets
    // a clip be unbounced without the ledger.
    EXPECT_NE(ixml.find("<TARNWELL_MANIFEST "), std::string::npos);

    // One undo brings the events back.
    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.events.size(), 2u);
    EXPECT_EQ(eng.events[0].shape, ShapeType::Spot);
    WaitClipWaveforms();
}

TEST(Bounce, ItsClipUnbouncesFromTheManifestInsideTheFile)
{
    ResetSessionForTest();
    SeamPins::Clocks clocks{1700000000.0};
    CastAirSession::Make(TestEnv::MakeScratchDir("bouncelib"), 1.0);
    RebuildCache();
    // The list is kept in its own vector because the bounce replaces the events it is later
    // compared with.
    const std::vector<SyncEvent> before = eng.events.View();
    ASSERT_EQ(before.size(), 2u);
    ui.selectedEvents = {0, 1};
    BounceSelectionToClip();
    FinishBusyJobForTest();
    ASSERT_EQ(eng.events.size(), 1u) << ui.statusText;
    const std::string clip = eng.events[0].pinnedFile;

    // Without the ledger only the file itself can tell what it was made of.
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing.
    std::filesystem::remove_all(LedgerDir(), ec);
    // The services are one shared object, so defaults replace whatever an earlier test put there.
    EventMenu::GetServices() = EventMenu::Services();
    ui.selectedEvents = {0};
    ASSERT_TRUE(EventMenu::UnbounceToSource()) << clip;
    ASSERT_EQ(eng.events.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(eng.events[i].shape, ShapeType::Spot);
        // Source times are stored relative to the clip and shifted back, so float rounding calls
        // for a tolerance.
        EXPECT_NEAR(eng.events[i].time, before[i].time, 1e-4f) << i;
        EXPECT_STREQ(eng.events[i].keywords, "gust");
    }
    EXPECT_FALSE(eng.results.empty());
    WaitClipWaveforms();
}

} // namespace
