// The session export with Pro Tools options: over the builder's templates
// a session is written beside the AAF, under its temporary name inside the
// run, from essence that is itself still under its temporary names, and put
// in place when the run keeps; as the product stands (no template ships)
// the AAF is delivered whole and the note says why no session came.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "export/DeliveryWav.h"
#include "export/ExportAAF.h"
#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWriteFailures.h"
#include "export/aaf/AAFClipLoop.h"
#include "export/aaf/AAFClipPlan.h"
#include "export/protools/PtxClipEQ.h"
#include "export/protools/PtxPalette.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/Engine.h"
#include "platform/Files.h"
#include "platform/Resources.h"
#include "tests/export/aaf/AAFTestFile.h"
#include "tests/export/protools/PtxDriverKit.h"
#include "tests/export/protools/PtxReadBack.h"
#include "tests/export/protools/PtxTestTrees.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kApRate = 48000;

// A clip loop of the test's own: one mono essence file per block, written
// through the transaction as the real loop writes it, its row on the block's
// own AAF track and bus, its key naming its block.
bool ApClipLoop(AAFExportRun& run)
{
    for (size_t b = 0; b < run.blocks->size(); b++) {
        const ResultBlock& r = (*run.blocks)[b];
        const CachedAudio* a = AAFRenderedAudio(run, (int)b);
        const std::string name = r.name + "-" + std::to_string(b) + " " + run.printToken + ".wav";
        const std::string path = run.audioFilesDir + "/" + name;
        if (!a || !WriteBWFClipMono(path, a->left.data(), a->frames, run.sampleRate, run.startSeconds + r.startTime,
                                    nullptr))
            return false;
        run.essencePaths.push_back(path);
        AAFClipTable& t = run.table;
        t.files.push_back(path);
        t.clipNames.push_back(name);
        t.starts.push_back(run.startSamples + (int64_t)std::llround(r.startTime * run.sampleRate));
        t.lengths.push_back(a->frames);
        t.sourceOffsets.push_back(0);
        t.fileLengths.push_back(a->frames);
        t.tracks.push_back(r.track);
        t.fadeIns.push_back(0);
        t.fadeOuts.push_back(0);
        t.automation.push_back(AAFClipAutomation{});
        t.gains.push_back(b == 0 ? 0.5f : 1.0f);
        run.multichannel.groupKeys.push_back((int64_t)b << 20);
        run.multichannel.seats.push_back(0);
        AAFSetNameAt(run.trackNames, r.track, r.name);
        if (run.trackBus.size() <= (size_t)r.track)
            run.trackBus.resize((size_t)r.track + 1, -1);
        run.trackBus[(size_t)r.track] = r.group;
    }
    return true;
}

// Five blocks on four AAF tracks of three buses: two tracks named "FX" on
// bus 0, one on the unnamed bus 2, and two clips of one track crossfading
// over 480 samples. The first block has its EQ.
struct ApSession {
    LayerList blocks;
    std::vector<SyncEvent> events;
    std::vector<UserShape> shapes;
    std::vector<std::string> buses{"FX bus", "Amb"};
    std::vector<std::string> recipes;

    ApSession()
    {
        mixer.blocks.clear();
        mixer.cacheReady.store(true);
        Add("FX", 0, 0, 1.0, 12000);
        Add("FX", 0, 1, 2.0, 24000);
        Add("Rain", 2, 2, 1.5, 24000);
        Add("Hit", 1, 3, 3.0, 24000);
        Add("Hit", 1, 3, 3.49, 24000); // 480 samples over the one before
        mixer.blocks[0].eqSettings.lowCut = 120.0f;
        events.resize(2);
        events[0].time = 2.0f;
        events[0].duration = 1.0f;
        events[1].time = -1.0f; // before the session start
        events[1].duration = 1.0f;
        recipes.resize(events.size());
    }
    void Add(const char* name, int bus, int track, double start, int frames)
    {
        ResultBlock r;
        r.name = name;
        r.filepath = std::string("/src/") + name + ".wav";
        r.group = bus;
        r.track = track;
        r.groupTrack = track;
        r.eventIdx = 0;
        r.startTime = (float)start;
        r.duration = (float)frames / kApRate;
        blocks.push_back(r);
        CachedAudio c;
        c.uid = r.uid;
        c.start = (float)start;
        c.duration = r.duration;
        c.frames = frames;
        c.resultIndex = (int32_t)blocks.size() - 1;
        c.left.resize((size_t)frames);
        for (int i = 0; i < frames; i++)
            c.left[(size_t)i] = 0.2f * (float)std::sin(2.0 * M_PI * 220.0 * (double)(track + 1) * i / kApRate);
        mixer.blocks.push_back(std::move(c));
    }
};

struct ExportAAFProTools : ::testing::Test {
    std::string dir;

    void SetUp() override
    {
        dir = TestEnv::MakeScratchDir("aaf-ptx");
        g_exportAAFClipLoop = ApClipLoop;
        g_exportCancel.store(false);
        g_exportFailReason.clear();
        g_exportPTXNote.clear();
    }
    void TearDown() override
    {
        g_exportAAFClipLoop = AAFClipLoop;
        g_exportRun = nullptr;
        g_exportCancel.store(false);
        g_exportFailReason.clear();
        g_exportPTXNote.clear();
        mixer.blocks.clear();
    }
    bool Run(ApSession& s, PTXSessionOptions* ptx, std::vector<ExportedFile>& files)
    {
        return ExportAAF(dir, s.blocks, mixer, kApRate, s.buses, true, 1.0f, 25.0f, 3600.0f, false, -1.0f, s.events,
                         s.shapes, true, -1.0f, false, 10.0f, 0.0f, false, nullptr, 0.0f, true, false, "Reel",
                         s.recipes, files, "1.0", nullptr, nullptr, nullptr, false, false, nullptr, ptx);
    }
};

} // namespace

// With the builder's templates: the session is written under its temporary
// name from essence under theirs, names only final paths, is handed to the
// run and found under its final name once the run keeps.
TEST_F(ExportAAFProTools, TheSessionBesideTheAAFIsKeptWithTheRun)
{
    const std::string templates = dir + "/templates";
    std::filesystem::create_directories(templates);
    PtxTest::TemplateKit kit(templates);
    ApSession s;
    PTXSessionOptions ptx;
    ptx.templatesFolder = templates;
    ptx.version = "0.1.0";
    ptx.clipEQFlag = 1;
    ptx.busColours = {0xE04040, 0, 0x3050F0};
    ptx.blockColours = {0, 0x20C020, 0, 0, 0};

    ExportRunJournal journal(dir);
    g_exportRun = &journal;
    std::vector<ExportedFile> files;
    testing::internal::CaptureStdout();
    const bool ok = Run(s, &ptx, files);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << g_exportFailReason << "\n" << log;
    EXPECT_EQ(g_exportPTXNote, "1 marker is before the Pro Tools session's start, so not in it") << log;
    const std::string reel = dir + "/Reel";
    const std::string path = reel + "/Reel.ptx";
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].path, path);
    EXPECT_EQ(files[1].kind, "ptx");

    // Until the run keeps, the session and the essence lie under their
    // temporary names only.
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(std::filesystem::exists(ExportPartialPath(path)));
    EXPECT_FALSE(std::filesystem::exists(ExportPartialPath(ExportPartialPath(path))));
    Ptx::File early;
    ASSERT_TRUE(early.Load(ExportPartialPath(path))) << early.error;
    EXPECT_GE(PtxTest::RbCount(early, "Reel.ptx"), 1);
    const std::string temp = ".tw-partial";
    EXPECT_EQ(std::search(early.bytes.begin(), early.bytes.end(), temp.begin(), temp.end()), early.bytes.end())
        << "no temporary name in the session";
    std::vector<std::string> essence;
    for (const auto& e : std::filesystem::directory_iterator(reel + "/Audio Files"))
        essence.push_back(e.path().filename().string());
    for (const std::string& e : essence)
        EXPECT_NE(e.find(".tw-partial"), std::string::npos) << e;

    ASSERT_TRUE(journal.Finish(true));
    g_exportRun = nullptr;
    EXPECT_FALSE(std::filesystem::exists(ExportPartialPath(path)));
    Ptx::File f;
    PtxTest::ExpectSoundSession(path, f);
    const PtxTest::RbSession r = PtxTest::ReadBack(f);
    EXPECT_EQ(AAFTestFile::Check(reel + "/Reel.aaf").failure, "");

    std::vector<std::string> names;
    for (const PtxTest::RbTrack& t : r.tracks)
        names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"FX bus", "FX", "FX 2", "Bus 3", "Rain", "Amb", "Hit"}));
    EXPECT_EQ(r.folders.at("FX bus"), (std::vector<std::string>{"FX", "FX 2"}));
    EXPECT_EQ(r.folders.at("Bus 3"), (std::vector<std::string>{"Rain"}));
    ASSERT_EQ(r.tracks.size(), 7u);
    EXPECT_EQ(r.tracks[0].colour, (uint16_t)Ptx::PaletteIndex(0xE04040));
    EXPECT_EQ(r.tracks[3].colour, (uint16_t)Ptx::PaletteIndex(0x3050F0));
    EXPECT_EQ(r.tracks[4].colour, (uint16_t)Ptx::PaletteIndex(0x3050F0));
    ASSERT_EQ(r.files.size(), 5u);
    for (const std::string& name : r.files) {
        EXPECT_TRUE(std::filesystem::exists(reel + "/Audio Files/" + name)) << name;
        EXPECT_EQ(name.find(".tw-partial"), std::string::npos) << name;
    }
    // The crossfade: the first "Hit" clip cut at the second's start + 240,
    // the second starting there 240 samples into its file.
    ASSERT_EQ(r.clips.size(), 10u);
    const PtxTest::RbClip& hit1 = r.clips[8];
    const PtxTest::RbClip& hit2 = r.clips[9];
    EXPECT_EQ(hit1.length, 24000u - 480u + 240u);
    EXPECT_EQ(hit2.start, 240u);
    EXPECT_EQ(hit2.length, 24000u - 240u);
    ASSERT_EQ(r.fades.size(), 1u);
    EXPECT_EQ(r.fades[0].code, 1);
    EXPECT_EQ(r.fades[0].first, 240u);
    EXPECT_EQ(r.fades[0].second, 480u);
    // Gain on the first clip, EQ on it and nothing on the others.
    EXPECT_EQ(r.gainLines, 1u);
    EXPECT_EQ(r.clips[5].gain, 0u);
    ASSERT_EQ(r.effectsIds.size(), 1u);
    EXPECT_EQ(r.clips[5].effects, r.effectsIds[0]);
    for (size_t k = 6; k < 10; k++)
        EXPECT_EQ(r.clips[k].effects, Ptx::kDefaultClipEffects);
    // One marker kept, the start at an hour of 25 fps, the creator.
    ASSERT_EQ(r.markers.size(), 1u);
    EXPECT_EQ(r.markers[0].position, 2 * kApRate);
    EXPECT_EQ(r.rateCode, 2);
    EXPECT_EQ(r.startFrame, 90000u);
    EXPECT_EQ(r.product, "Tarnwell");
    EXPECT_EQ(r.version, "0.1.0");
    // Left for the maintainers' own reading of the format.
    const std::string keep = PtxTest::SeedDir("driver") + "/Reel.ptx";
    std::filesystem::copy_file(path, keep, std::filesystem::copy_options::overwrite_existing);
}

// As the product ships: no template, so the AAF is delivered whole and the
// note says why there is no session beside it.
TEST_F(ExportAAFProTools, WithoutTemplatesTheAAFIsCompleteAndTheNoteSaysWhy)
{
    ASSERT_FALSE(std::filesystem::exists(ResourcesDir() + "/ProTools") &&
                 !std::filesystem::is_empty(ResourcesDir() + "/ProTools"));
    ApSession s;
    PTXSessionOptions ptx;
    ptx.templatesFolder = ResourcesDir() + "/ProTools";
    ptx.version = "0.1.0";
    std::vector<ExportedFile> files;
    testing::internal::CaptureStdout();
    const bool ok = Run(s, &ptx, files);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << g_exportFailReason;
    const std::string note = "Pro Tools session not written: this build has no Pro Tools session templates - the AAF "
                             "beside it is complete, and Pro Tools imports it";
    EXPECT_EQ(g_exportPTXNote, note);
    EXPECT_NE(log.find("[PTX] " + note + "\n"), std::string::npos) << log;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].kind, "aaf");
    EXPECT_EQ(AAFTestFile::Check(dir + "/Reel/Reel.aaf").failure, "");
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        EXPECT_EQ(e.path().string().find(".ptx"), std::string::npos) << e.path();
}

// Templates that are there but not the ones that shipped (the builder's,
// against the shipped table, which has no row): the templates are said to be
// damaged, and the note adds that the AAF is complete.
TEST_F(ExportAAFProTools, TemplatesThatDoNotMatchAreSaidToBeDamaged)
{
    const std::string templates = TestEnv::MakeScratchDir("aaf-ptx-foreign");
    {
        PtxTest::TemplateKit kit(templates); // the files stay, the table goes
    }
    ApSession s;
    PTXSessionOptions ptx;
    ptx.templatesFolder = templates;
    std::vector<ExportedFile> files;
    testing::internal::CaptureStdout();
    const bool ok = Run(s, &ptx, files);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << g_exportFailReason;
    EXPECT_EQ(g_exportPTXNote, "Pro Tools session not written: the Pro Tools templates in the application are missing "
                               "or damaged - reinstall it - the AAF beside it is complete");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].kind, "aaf");
}
