// The session writer driver on the builder's templates: what a written
// session holds (tracks and folders, files, clips and their placement per
// channel, gain, EQ, markers, start, creator and place), the layout of a
// channel over random clips, every refusal with its note and no file left,
// markers before the start, a cancel at every checkpoint, the template
// check, and the product's own state with no template shipped.
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/protools/PtxClipEQ.h"
#include "export/protools/PtxLocation.h"
#include "export/protools/PtxPalette.h"
#include "export/protools/PtxSessionWriter.h"
#include "export/protools/PtxTemplates.h"
#include "platform/Resources.h"
#include "platform/Seams.h"
#include "tests/export/protools/PtxDriverKit.h"
#include "tests/export/protools/PtxReadBack.h"
#include "tests/export/protools/PtxTestTrees.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using PtxTest::RbPlacement;
using PtxTest::RbSession;

namespace {

constexpr int kDrRate = 48000;

// One call's inputs, a clip per row.
struct DrCall {
    // The vectors filled by Row are parallel, one element for each clip, and must stay the same
    // length; the writer refuses a call in which they differ. Tracks and buses have their own
    // lists, indexed by the numbers in tracks and trackBuses, where a bus of -1 means none.
    PTXSessionOptions options;
    std::vector<std::string> files, clipNames;
    std::vector<int64_t> starts, lengths, sourceOffsets;
    std::vector<int32_t> tracks;
    std::vector<std::string> trackNames;
    std::vector<int32_t> trackBuses;
    std::vector<std::string> busNames;
    int32_t sampleRate = kDrRate;
    std::vector<int32_t> fadeIns, fadeOuts;
    std::vector<AAFClipAutomation> automation;
    std::vector<float> gains;
    std::vector<AAFMarker> markers;
    AAFMultichannelPlan plan;
    int64_t start = 0;
    float fps = 25.0f;
    bool dropFrame = false;

    // Adds one clip to every per-clip list with neutral values and returns its index, so a test
    // can then change just the fields it is about.
    size_t Row(const std::string& file, int64_t at, int64_t length, int32_t track, int64_t offset = 0)
    {
        files.push_back(file);
        clipNames.push_back(file.substr(file.find_last_of('/') + 1));
        // The session start is added at this moment, so a test must set start before it adds rows;
        // changing it later would leave the clips where they were.
        starts.push_back(start + at);
        lengths.push_back(length);
        sourceOffsets.push_back(offset);
        tracks.push_back(track);
        fadeIns.push_back(0);
        fadeOuts.push_back(0);
        automation.push_back(AAFClipAutomation{});
        gains.push_back(1.0f);
        // Taken after the file is pushed, so the first row gets -1, the second -2 and so on: no
        // two rows share a block unless a test says so. Tests that want a block's colour or EQ set
        // a key of 0, 1 << 20 and so on, and the key divided by 2 to the 20th picks the entry.
        plan.groupKeys.push_back(-(int64_t)files.size());
        plan.seats.push_back(0);
        return files.size() - 1;
    }
    // Changes nothing in the inputs, so one DrCall can be run again and again, as the cancel test
    // does.
    bool Run(const std::string& path, std::string& note) const
    {
        return BuildPTXFile(path, options, files, clipNames, starts, lengths, sourceOffsets, tracks, trackNames,
                            trackBuses, busNames, sampleRate, fadeIns, fadeOuts, automation, gains, markers, plan,
                            start, fps, dropFrame, note);
    }
};

struct PtxDriver : ::testing::Test {
    std::string dir, templates, session, audio, path;
    std::unique_ptr<PtxTest::TemplateKit> kit;

    void SetUp() override
    {
        dir = TestEnv::MakeScratchDir("ptx-driver");
        templates = dir + "/templates";
        session = dir + "/Reel";
        audio = session + "/Audio Files";
        path = session + "/Reel.ptx";
        std::filesystem::create_directories(templates);
        std::filesystem::create_directories(audio);
        // The kit writes its templates into the folder as it is built, so the folder must exist
        // first.
        kit = std::make_unique<PtxTest::TemplateKit>(templates);
        g_exportCancel.store(false);
        g_exportPTXNote.clear();
    }
    void TearDown() override
    {
        // Puts the previous template table back before the next test looks at it.
        kit.reset();
        g_exportCancel.store(false);
        g_exportPTXNote.clear();
        // The cancel test's hook refers to that test's local variables, so it must not stay in
        // place once the test is over.
        Ptx::g_cancelCheckSeam = nullptr;
    }
    std::string Essence(const std::string& name, int frames = kDrRate)
    {
        const std::string p = audio + "/" + name;
        // A file that exists is kept as it is, even if another length is asked for; a test that
        // needs a certain length must be the first to name the file in its folder.
        if (!std::filesystem::exists(p))
            EXPECT_TRUE(PtxTest::KitEssence(p, frames)) << p;
        return p;
    }
    DrCall Call()
    {
        DrCall c;
        c.options.templatesFolder = templates;
        c.options.version = "0.1.0";
        return c;
    }
    // Names in the session folder besides the essence.
    std::string Left() const
    {
        // Looks at one level only and joins the names with a space after each. An empty result
        // means that neither a session nor a temporary was left beside the audio folder.
        std::string out;
        for (const auto& e : std::filesystem::directory_iterator(session))
            if (e.path().filename() != "Audio Files")
                out += e.path().filename().string() + " ";
        return out;
    }
    // Checks that the file is sound before reading it back, and leaves the loaded file in f for
    // tests that search its contents further.
    RbSession Written(Ptx::File& f)
    {
        PtxTest::ExpectSoundSession(path, f);
        return PtxTest::ReadBack(f);
    }
};

std::vector<std::string> DrNames(const RbSession& r)
{
    std::vector<std::string> out;
    for (const PtxTest::RbTrack& t : r.tracks)
        out.push_back(t.name);
    return out;
}

std::string DrPlaced(const std::vector<RbPlacement>& ps)
{
    // Gives one string for a whole channel so that order, kind, index and position are compared at
    // once: clip 8 at 0 in colour 5 followed by fade 1 at 24000 reads "clip 8@0 c5; fade 1@24000;
    // ". A colour of 0xFFFE means the placement has none and is left out.
    std::string out;
    for (const RbPlacement& p : ps) {
        out += (p.fade ? "fade " : "clip ") + std::to_string(p.index) + "@" + std::to_string(p.position);
        if (!p.fade && p.colour != 0xFFFE)
            out += " c" + std::to_string(p.colour);
        out += "; ";
    }
    return out;
}

} // namespace

// Names made unique across tracks and folders, "Bus 3" for the unnamed bus
// of index 2, folders holding their tracks in order, palette colours from
// the bus colours, and a track with no clip of any length left out.
TEST_F(PtxDriver, TracksAndFolders)
{
    DrCall c = Call();
    c.trackNames = {"FX", "FX", "", "Dialog", "Amb", "FX", "Unused"};
    c.trackBuses = {0, 0, 2, -1, 1, 2, 0};
    c.busNames = {"Effects", "Amb"};
    c.options.busColours = {0xFF0000, 0, 0x00A040};
    for (int t = 0; t < 6; t++)
        c.Row(Essence("t" + std::to_string(t) + ".wav"), 0, 1000, t);
    // Length 0: track 6 then has nothing to hold and is left out, and its file must not appear in
    // the file list either.
    c.Row(Essence("never.wav"), 0, 0, 6);
    std::string note;
    ASSERT_TRUE(c.Run(path, note)) << note;
    Ptx::File f;
    const RbSession r = Written(f);

    // Each folder stands where its first track came and gathers the later ones, so the sixth track
    // moves up to join the third in "Bus 3". Folders and tracks share one set of names: the folder
    // takes "Amb" first and the track becomes "Amb 2". The unnamed third track is called by its
    // number, "Audio 3".
    EXPECT_EQ(DrNames(r), (std::vector<std::string>{"Effects", "FX", "FX 2", "Bus 3", "Audio 3", "FX 3", "Dialog",
                                                     "Amb", "Amb 2"}));
    // 11 is a folder and 0 an audio track.
    const std::vector<uint16_t> kinds = {11, 0, 0, 11, 0, 0, 0, 11, 0};
    const int16_t red = Ptx::PaletteIndex(0xFF0000), green = Ptx::PaletteIndex(0x00A040);
    // Without a colour a copy keeps its donor's: 5 for the audio donors, 9 for the folder.
    const std::vector<uint16_t> colours = {(uint16_t)red,   (uint16_t)red,   (uint16_t)red, (uint16_t)green, (uint16_t)green,
                                           (uint16_t)green, 5,               9,             5};
    ASSERT_EQ(r.tracks.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); i++) {
        EXPECT_EQ(r.tracks[i].kind, kinds[i]) << r.tracks[i].name;
        EXPECT_EQ(r.tracks[i].colour, colours[i]) << r.tracks[i].name;
    }
    EXPECT_EQ(r.folders.at("Effects"), (std::vector<std::string>{"FX", "FX 2"}));
    EXPECT_EQ(r.folders.at("Bus 3"), (std::vector<std::string>{"Audio 3", "FX 3"}));
    EXPECT_EQ(r.folders.at("Amb"), (std::vector<std::string>{"Amb 2"}));
    EXPECT_EQ(r.files, (std::vector<std::string>{"t0.wav", "t1.wav", "t2.wav", "t3.wav", "t4.wav", "t5.wav"}));
}

// Files, sub-clips and placements of each (track, channel): a stereo track's
// two channels, a crossfade of 480 samples, a clip inside another and one
// overlapping by a sample, fades, block colours, and the session start's cut.
TEST_F(PtxDriver, FilesClipsAndPlacementsPerTrackAndChannel)
{
    DrCall c = Call();
    c.start = 10 * kDrRate;
    c.trackNames = {"Stereo", "FX", "Early"};
    c.options.blockColours = {0x0000FF, 0xFF00FF, 0};
    // Gives track 0 two channels; a row's seat then says which of the two it belongs to.
    c.plan.trackChannels = {{0, 2}};
    const size_t l = c.Row(Essence("L.wav"), 0, 24000, 0);
    c.fadeIns[l] = 100;
    c.fadeOuts[l] = 200;
    c.plan.groupKeys[l] = 0;
    const size_t rr = c.Row(Essence("R.wav"), 0, 24000, 0);
    c.plan.groupKeys[rr] = 0;
    c.plan.seats[rr] = 1;
    c.plan.groupKeys[c.Row(Essence("a.wav"), 1000, 10000, 1)] = 1 << 20;
    // The two rows overlap by 480 samples, from 10520 to 11000, so the cut falls in the middle at
    // 10760. The first clip is shortened to 9760, and the second starts 240 samples into its file.
    c.plan.groupKeys[c.Row(Essence("b.wav"), 1000 + 10000 - 480, 10000, 1)] = 2 << 20;
    c.Row(Essence("c.wav"), 12000, 2000, 1);        // inside b: not placed
    c.Row(Essence("d.wav"), 20520 - 1, 5000, 1);    // one sample over b: cut, no crossfade
    c.Row(Essence("e.wav"), -1000, 3000, 2);        // before the start: its head cut
    c.Row(Essence("f.wav"), -5000, 3000, 2);        // wholly before the start
    std::string note;
    ASSERT_TRUE(c.Run(path, note)) << note;
    Ptx::File f;
    const RbSession r = Written(f);

    EXPECT_EQ(DrNames(r), (std::vector<std::string>{"Stereo", "FX", "Early"}));
    EXPECT_EQ(r.files, (std::vector<std::string>{"L.wav", "R.wav", "a.wav", "b.wav", "c.wav", "d.wav", "e.wav",
                                                  "f.wav"}));
    // Whole-file clips first, one per file; then the sub-clips in placing order.
    ASSERT_EQ(r.clips.size(), 14u);
    struct Sub {
        const char* name;
        uint64_t start, length;
        uint32_t file;
    };
    // "d" begins one sample before b ends, so it loses that sample: source start 1 and length
    // 4999. "e" began 1000 samples before the session and loses as many from its head.
    const Sub subs[] = {{"L", 0, 24000, 0},  {"R", 0, 24000, 1}, {"a", 0, 9760, 2},
                        {"b", 240, 9760, 3}, {"d", 1, 4999, 5},  {"e", 1000, 2000, 6}};
    for (size_t k = 0; k < 6; k++) {
        const PtxTest::RbClip& clip = r.clips[8 + k];
        EXPECT_TRUE(clip.sub);
        EXPECT_EQ(clip.name, subs[k].name);
        EXPECT_EQ(clip.start, subs[k].start) << clip.name;
        EXPECT_EQ(clip.length, subs[k].length) << clip.name;
        EXPECT_EQ(clip.fileIndex, subs[k].file) << clip.name;
    }
    const std::string blue = " c" + std::to_string(Ptx::PaletteIndex(0x0000FF));
    const std::string magenta = " c" + std::to_string(Ptx::PaletteIndex(0xFF00FF));
    ASSERT_EQ(r.channels.size(), 4u);
    EXPECT_EQ(r.channels[0].name, "Stereo");
    // A fade-in is placed at the clip's start and comes before it in the list; a fade-out is
    // placed at the clip's end, 24000, and comes after it. The right channel's row asked for no
    // fades, so it has none although it shares the block.
    EXPECT_EQ(DrPlaced(r.channels[0].placements), "fade 0@0; clip 8@0" + blue + "; fade 1@24000; ");
    EXPECT_EQ(r.channels[1].name, "Stereo");
    EXPECT_EQ(DrPlaced(r.channels[1].placements), "clip 9@0" + blue + "; ");
    EXPECT_EQ(r.channels[2].name, "FX");
    // The crossfade and the clip after it share the position of the cut. Only the first clip shows
    // a colour: the second one's block colour is 0, and the third belongs to no block with a
    // colour.
    EXPECT_EQ(DrPlaced(r.channels[2].placements),
              "clip 10@1000" + magenta + "; fade 2@10760; clip 11@10760; clip 12@20520; ");
    EXPECT_EQ(r.channels[3].name, "Early");
    EXPECT_EQ(DrPlaced(r.channels[3].placements), "clip 13@0; ");
    // The fades: in, out, and the crossfade centred on its cut.
    ASSERT_EQ(r.fades.size(), 3u);
    // In these values the first length is the part of the fade before its position and the second
    // is the whole: 0 of 100 for the fade-in, 200 of 200 for the fade-out, and 240 of 480 for the
    // crossfade.
    EXPECT_EQ((std::vector<uint64_t>{r.fades[0].code, r.fades[0].first, r.fades[0].second, r.fades[0].slope}),
              (std::vector<uint64_t>{3, 0, 100, 1}));
    EXPECT_EQ((std::vector<uint64_t>{r.fades[1].code, r.fades[1].first, r.fades[1].second, r.fades[1].slope}),
              (std::vector<uint64_t>{2, 200, 200, 2}));
    EXPECT_EQ((std::vector<uint64_t>{r.fades[2].code, r.fades[2].first, r.fades[2].second, r.fades[2].slope}),
              (std::vector<uint64_t>{1, 240, 480, 1}));
}

// Gain lines where the gain or automation asks for one; EQ entries shared by
// identical settings; a clip without EQ links the default entry even when
// the clip it was copied from has EQ of its own.
TEST_F(PtxDriver, GainLinesAndEQLinks)
{
    DrCall c = Call();
    c.trackNames = {"FX"};
    DeconEQ::Settings cut;
    cut.lowCut = 120.0f;
    // Block 0 has a low cut and block 1 plain settings, so the clips a and b should share one
    // entry while d, though it has settings, needs none of its own.
    c.options.clipEQ = {cut, DeconEQ::Settings{}};
    const size_t a = c.Row(Essence("a.wav"), 0, 10000, 0);
    c.plan.groupKeys[a] = 0;
    c.gains[a] = 0.5f;
    const size_t b = c.Row(Essence("b.wav"), 20000, 10000, 0);
    c.plan.groupKeys[b] = 0;
    c.automation[b].present = true;
    // The factor falls to a quarter, about -12 dB, at point 32. The clip's gain is 1, so the line
    // it gets comes from the automation alone.
    for (int i = 0; i < AAFClipAutomation::kPoints; i++)
        c.automation[b].factors[i] = i < 32 ? 1.0f : 0.25f;
    const size_t d = c.Row(Essence("d.wav"), 40000, 10000, 0);
    c.plan.groupKeys[d] = 1 << 20;
    c.Row(Essence("e.wav"), 60000, 10000, 0);
    std::string note;
    ASSERT_TRUE(c.Run(path, note)) << note;
    Ptx::File f;
    const RbSession r = Written(f);

    // Four whole-file clips and four sub-clips, so index 4 is the clip made from a. The gain field
    // holds the index of a line, and 0xFFFFFFFF means no line.
    ASSERT_EQ(r.clips.size(), 8u);
    EXPECT_EQ(r.gainLines, 2u);
    EXPECT_EQ(r.clips[4].gain, 0u);
    EXPECT_EQ(r.clips[5].gain, 1u);
    EXPECT_EQ(r.clips[6].gain, 0xFFFFFFFFu);
    EXPECT_EQ(r.clips[7].gain, 0xFFFFFFFFu);
    ASSERT_EQ(r.effectsIds.size(), 1u) << "one entry for the two clips of the same settings";
    for (size_t k = 4; k < 8; k++)
        ASSERT_TRUE(r.clips[k].hasEffects);
    EXPECT_EQ(r.clips[4].effects, r.effectsIds[0]);
    EXPECT_EQ(r.clips[5].effects, r.effectsIds[0]);
    EXPECT_EQ(r.clips[6].effects, Ptx::kDefaultClipEffects);
    EXPECT_EQ(r.clips[7].effects, Ptx::kDefaultClipEffects);
}

// Markers, the start frame and rate, the creator, and the session's place:
// the template's old place is gone and the final name is recorded.
TEST_F(PtxDriver, MarkersStartCreatorAndPlace)
{
    DrCall c = Call();
    c.start = 3600LL * kDrRate;
    c.fps = 29.97f;
    c.dropFrame = true;
    c.options.version.clear();
    c.trackNames = {"FX"};
    c.Row(Essence("a.wav"), 0, 1000, 0);
    // Given out of time order, with two at one position. They are written by time, and the two
    // equal ones keep the order they were given in.
    c.markers = {{c.start + 48000, "Hit"}, {c.start + 24000, ""}, {c.start + 24000, std::string(300, 'm')}};
    std::string note;
    ASSERT_TRUE(c.Run(path, note)) << note;
    EXPECT_EQ(g_exportPTXNote, "");
    Ptx::File f;
    const RbSession r = Written(f);

    ASSERT_EQ(r.markers.size(), 3u);
    // The number is the marker's place in the list as given, where it was second, and not its
    // place in time, where it is first. Positions are counted from the session's start, and the
    // name of 300 characters is cut to 255.
    EXPECT_EQ(r.markers[0].name, "Marker 2");
    EXPECT_EQ(r.markers[0].position, 24000);
    EXPECT_EQ(r.markers[1].name, std::string(255, 'm'));
    EXPECT_EQ(r.markers[1].position, 24000);
    EXPECT_EQ(r.markers[2].name, "Hit");
    EXPECT_EQ(r.markers[2].position, 48000);
    EXPECT_EQ(r.rateCode, 5);
    // Drop frame skips two numbers a minute except in every tenth minute: 108000 less 54 times 2
    // is 107892. Real time gives the same, as 3600 times 30000 / 1001 is 107892.1.
    EXPECT_EQ(r.startFrame, 107892u) << "an hour at 29.97 drop frame, 30000/1001 frames a second";
    EXPECT_EQ(r.product, "Tarnwell");
    // The call's version was cleared, and "1" is written in its place.
    EXPECT_EQ(r.version, "1");
    EXPECT_EQ(r.platform, "MacOS");
    EXPECT_EQ(r.sampleRate, 48000u);

    Ptx::Location loc;
    std::string why;
    // The expected folder names come from the real location of the scratch folder, since they
    // differ from one machine to the next.
    ASSERT_TRUE(Ptx::MacLocation(path, loc, why)) << why;
    EXPECT_GE(PtxTest::RbCount(f, "Reel.ptx"), 1);
    for (const std::string& folder : loc.folders)
        EXPECT_GE(PtxTest::RbCount(f, folder), 1) << folder;
    for (const char* old : {"Old Session", "Old Session.ptx", "Templates", "ana", "Studio HD"})
        EXPECT_EQ(PtxTest::RbCount(f, old), 0) << old;
}

// Every rate and drop-frame combination the session takes, and the rest.
TEST(PtxDriverRates, SessionRateCodes)
{
    // A code of 0 means the rate can't be written. A small error is forgiven, so 24.0005 passes as
    // 24, but 24.002 and 23.98 don't pass for a neighbour. Drop frame is taken with 29.97 alone,
    // where it changes the code from 3 to 5.
    const struct {
        float fps;
        bool drop;
        int32_t code;
    } cases[] = {{23.976f, false, 9}, {24.0f, false, 1},   {25.0f, false, 2},    {29.97f, false, 3},
                 {30.0f, false, 7},   {29.97f, true, 5},   {25.0f, true, 0},     {30.0f, true, 0},
                 {24.0005f, false, 1}, {24.002f, false, 0}, {23.98f, false, 0},  {50.0f, false, 0},
                 {59.94f, true, 0},   {0.0f, false, 0},    {29.9705f, true, 5}};
    for (const auto& c : cases)
        EXPECT_EQ(Ptx::SessionRateCode(c.fps, c.drop), c.code) << c.fps << (c.drop ? " drop" : "");
}

// Every refusal says exactly why and leaves no session and no temporary.
TEST_F(PtxDriver, RefusalsLeaveNoSession)
{
    // Two texts for two situations: this one when some template is absent or altered, the other
    // when none of them is there at all.
    const std::string templatesText = "the Pro Tools templates in the application are missing or damaged - reinstall it";
    const std::string noTemplatesText =
        "this build has no Pro Tools session templates - the AAF beside it is complete, and Pro Tools imports it";
    struct Case {
        const char* what;
        std::function<void(DrCall&, PtxDriver&)> shape;
        std::string note;
    };
    // The rows overlap from 9520 to 10000 with the cut at 9760, and both files must reach across
    // the whole overlap. A first file of 9900 frames reaches the cut but not 10000, one of 9000
    // doesn't even reach the cut, and an offset of -100 puts the second clip's start before its
    // file.
    auto pair = [](DrCall& c, PtxDriver& t, int firstFrames, int64_t secondOffset) {
        c.trackNames = {"FX"};
        c.Row(t.Essence("first.wav", firstFrames), 0, 10000, 0);
        c.Row(t.Essence("second.wav"), 10000 - 480, 10000, 0, secondOffset);
    };
    auto plain = [](DrCall& c, PtxDriver& t) { c.Row(t.Essence("a.wav"), 0, 1000, 0); };
    // Flips one bit in the middle of the file and leaves its length as it was.
    auto corrupt = [](const std::string& file) {
        std::vector<uint8_t> b = PtxTest::ReadFileBytes(file);
        b[b.size() / 2] ^= 0x01;
        std::filesystem::remove(file);
        PtxTest::WriteFileBytes(file, b);
    };
    const std::vector<Case> cases = {
        {"a short plan", [&](DrCall& c, PtxDriver& t) { plain(c, t); c.tracks.clear(); }, "the clip plan is incomplete"},
        {"88.2 kHz", [&](DrCall& c, PtxDriver& t) { plain(c, t); c.sampleRate = 88200; },
         "Pro Tools sessions are written at 44.1, 48, 96 and 192 kHz for now"},
        {"25 fps drop frame", [&](DrCall& c, PtxDriver& t) { plain(c, t); c.dropFrame = true; },
         "Pro Tools sessions are written at 23.976, 24, 25, 29.97 (drop or not) and 30 fps for now"},
        {"a four-channel track", [&](DrCall& c, PtxDriver& t) { plain(c, t); c.plan.trackChannels = {{0, 4}}; },
         "a 4-channel track has no Pro Tools template"},
        {"an empty templates folder",
         [&](DrCall& c, PtxDriver& t) {
             plain(c, t);
             for (const char* n : {"TW Session.ptx", "TW Tracks.ptx", "TW Parts.ptx", "TW Markers.ptx"})
                 std::filesystem::remove(t.templates + "/" + n);
         },
         noTemplatesText},
        {"no templates folder",
         [&](DrCall& c, PtxDriver& t) {
             plain(c, t);
             c.markers = {{100, "Hit"}};
             std::filesystem::remove_all(t.templates);
         },
         noTemplatesText},
        {"no session template",
         [&](DrCall& c, PtxDriver& t) { plain(c, t); std::filesystem::remove(t.templates + "/TW Session.ptx"); },
         templatesText},
        {"no tracks template",
         [&](DrCall& c, PtxDriver& t) { plain(c, t); std::filesystem::remove(t.templates + "/TW Tracks.ptx"); },
         templatesText},
        {"no parts template",
         [&](DrCall& c, PtxDriver& t) { plain(c, t); std::filesystem::remove(t.templates + "/TW Parts.ptx"); },
         templatesText},
        {"no markers template",
         [&](DrCall& c, PtxDriver& t) {
             plain(c, t);
             c.markers = {{100, "Hit"}};
             std::filesystem::remove(t.templates + "/TW Markers.ptx");
         },
         templatesText},
        {"a byte of the session template",
         [&](DrCall& c, PtxDriver& t) { plain(c, t); corrupt(t.templates + "/TW Session.ptx"); }, templatesText},
        {"a byte of the tracks template",
         [&](DrCall& c, PtxDriver& t) { plain(c, t); corrupt(t.templates + "/TW Tracks.ptx"); }, templatesText},
        {"a byte of the parts template",
         [&](DrCall& c, PtxDriver& t) { plain(c, t); corrupt(t.templates + "/TW Parts.ptx"); }, templatesText},
        {"a byte of the markers template",
         [&](DrCall& c, PtxDriver& t) {
             plain(c, t);
             c.markers = {{100, "Hit"}};
             corrupt(t.templates + "/TW Markers.ptx");
         },
         templatesText},
        {"a start before timecode 0",
         [&](DrCall& c, PtxDriver& t) {
             // Set before the row is added, because Row places the clip from the start it finds.
             c.start = -kDrRate;
             plain(c, t);
         },
         "the start timecode is out of range"},
        {"a start past the last frame",
         [&](DrCall& c, PtxDriver& t) {
             // Works out to 85,899,346 seconds, which at 25 fps is frame 2,147,483,650, just past
             // what a signed 32-bit frame number holds. The cast keeps the product itself in 64
             // bits.
             c.start = (int64_t)0x80000000LL / 25 * kDrRate + kDrRate;
             plain(c, t);
         },
         "the start timecode is out of range"},
        {"a clip starting outside its file",
         [&](DrCall& c, PtxDriver& t) { c.Row(t.Essence("a.wav", 5000), 0, 1000, 0, 5000); },
         "clip a starts outside its file"},
        {"a clip ending before its crossfade", [&](DrCall& c, PtxDriver& t) { pair(c, t, 9900, 0); },
         "clip first ends before its crossfade"},
        {"a clip past its file before its crossfade", [&](DrCall& c, PtxDriver& t) { pair(c, t, 9000, 0); },
         "clip first ends before its crossfade"},
        {"a clip starting after its crossfade", [&](DrCall& c, PtxDriver& t) { pair(c, t, kDrRate, -100); },
         "clip second starts after its crossfade"},
        {"a clip shorter than its crossfades",
         [&](DrCall& c, PtxDriver& t) {
             // The middle clip, 500 to 1500, is overlapped by 500 samples at its head and 900 at
             // its tail. That is 1400 in a clip of 1000, so the crossfades would run into each
             // other.
             c.Row(t.Essence("a.wav"), 0, 1000, 0);
             c.Row(t.Essence("b.wav"), 500, 1000, 0);
             c.Row(t.Essence("c.wav"), 600, 2000, 0);
         },
         "clip b is shorter than its crossfades"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Must come before the new kit is made. A new kit built while the old one lives would save
        // the old table, and the old kit's destructor would then take the new table out of use.
        // Starting from an empty folder also keeps one case's damaged templates from reaching the
        // next.
        kit.reset();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(templates);
        std::filesystem::create_directories(audio);
        kit = std::make_unique<PtxTest::TemplateKit>(templates);
        DrCall c = Call();
        k.shape(c, *this);
        std::string note;
        // Captured only to keep the writer's log lines out of the test output; the text isn't
        // looked at.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(c.Run(path, note));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(note, k.note);
        EXPECT_EQ(Left(), "");
    }
}

// Accepted beside the refusals: 29.97 drop frame, and a clip past its file's
// end cut there with its log line.
TEST_F(PtxDriver, AcceptedBesideTheRefusals)
{
    DrCall c = Call();
    c.fps = 29.97f;
    c.dropFrame = true;
    c.trackNames = {"FX"};
    // 6000 samples are asked of a file that holds 5000. With no crossfade needing the missing
    // part, the clip is shortened and logged, unlike the refused cases above.
    c.Row(Essence("short.wav", 5000), 0, 6000, 0);
    std::string note;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(c.Run(path, note)) << note;
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[PTX] short: 1000 samples past its file's end, ended there\n"), std::string::npos) << log;
    Ptx::File f;
    const RbSession r = Written(f);
    EXPECT_EQ(r.rateCode, 5);
    // One whole-file clip and the shortened sub-clip.
    ASSERT_EQ(r.clips.size(), 2u);
    EXPECT_EQ(r.clips[1].length, 5000u);
    EXPECT_EQ(Left(), "Reel.ptx ");
}

// Markers before the session's start are counted in the note; an unnamed
// marker takes the number it has among those kept.
TEST_F(PtxDriver, MarkersBeforeTheStart)
{
    // The positions here count from the session's start, so 0 is the first one kept. In the third
    // case the unnamed marker is fourth in the list but third among those kept, which makes it
    // "Marker 3".
    const struct {
        std::vector<AAFMarker> markers;
        std::string note;
        std::vector<std::string> kept;
    } cases[] = {
        {{{-10, "a"}, {-5, "b"}, {-1, ""}, {0, "zero"}},
         "3 markers are before the Pro Tools session's start, so not in it",
         {"zero"}},
        {{{-10, "a"}, {10, ""}}, "1 marker is before the Pro Tools session's start, so not in it", {"Marker 1"}},
        {{{100, "one"}, {-20, "gone"}, {200, "two"}, {300, ""}}, "1 marker is before the Pro Tools session's start, so not in it",
         {"one", "two", "Marker 3"}},
        {{{-1, "gone"}, {-2, "gone"}, {-3, ""}}, "3 markers are before the Pro Tools session's start, so not in it", {}},
    };
    for (const auto& k : cases) {
        // Each case must write its own session; the last one's file is taken away first.
        std::filesystem::remove(path);
        DrCall c = Call();
        c.start = kDrRate;
        c.Row(Essence("a.wav"), 0, 1000, 0);
        // Taken by value, so the shift to absolute positions doesn't touch the table of cases.
        for (AAFMarker m : k.markers) {
            m.position += c.start;
            c.markers.push_back(m);
        }
        g_exportPTXNote.clear();
        std::string note;
        ASSERT_TRUE(c.Run(path, note)) << note;
        // The call succeeds and still has something to say. That goes into this global and not
        // into the note used for refusals, and it must be cleared before every run.
        EXPECT_EQ(g_exportPTXNote, k.note);
        Ptx::File f;
        const RbSession r = Written(f);
        std::vector<std::string> names;
        for (const PtxTest::RbMarker& m : r.markers)
            names.push_back(m.name);
        EXPECT_EQ(names, k.kept);
    }
}

// A cancel at each check in turn: before each track, each file, each clip
// and each channel's placements; every one ends the call with "cancelled"
// and no session.
TEST_F(PtxDriver, CancelAtEveryCheckpoint)
{
    DrCall c = Call();
    c.trackNames = {"Stereo", "FX"};
    c.plan.trackChannels = {{0, 2}};
    c.Row(Essence("L.wav"), 0, 1000, 0);
    c.plan.seats[c.Row(Essence("R.wav"), 0, 1000, 0)] = 1;
    c.Row(Essence("a.wav"), 0, 1000, 1);
    c.Row(Essence("b.wav"), 2000, 1000, 1);

    std::vector<Ptx::Checkpoint> seen;
    // The first run only records the checks, which gives the full order and the number of points
    // to cancel at below.
    Ptx::g_cancelCheckSeam = [&](Ptx::Checkpoint at) { seen.push_back(at); };
    std::string note;
    ASSERT_TRUE(c.Run(path, note)) << note;
    std::filesystem::remove(path);
    using C = Ptx::Checkpoint;
    // Thirteen checks: two tracks, four files, then channel by channel its clips followed by its
    // placements. The left and right channels have one clip each and the mono track has two. A new
    // check in the writer has to be added here in its place.
    ASSERT_EQ(seen, (std::vector<C>{C::Track, C::Track, C::File, C::File, C::File, C::File, C::Clip, C::Channel,
                                    C::Clip, C::Channel, C::Clip, C::Clip, C::Channel}));
    const size_t checks = seen.size();
    for (size_t k = 0; k < checks; k++) {
        SCOPED_TRACE(k);
        size_t calls = 0;
        // Raises the cancel flag during check number k, so the writer must notice it at that same
        // check. One call more would mean that work went on after the cancel.
        Ptx::g_cancelCheckSeam = [&](Ptx::Checkpoint) {
            if (calls++ == k)
                g_exportCancel.store(true);
        };
        // The previous round left the flag set, and the run would otherwise stop at its first
        // check.
        g_exportCancel.store(false);
        EXPECT_FALSE(c.Run(path, note));
        EXPECT_EQ(note, "cancelled");
        EXPECT_EQ(calls, k + 1) << "nothing is checked after the cancel";
        EXPECT_EQ(Left(), "");
    }
}

// Each template is checked by its row: its name, that it loads, its length
// and its digest from the table's start value.
TEST_F(PtxDriver, TemplatesAreCheckedAgainstTheirRows)
{
    Ptx::File f;
    EXPECT_TRUE(Ptx::LoadShippedTemplate(f, templates + "/", "TW Parts.ptx")) << f.error;
    EXPECT_FALSE(Ptx::LoadShippedTemplate(f, templates + "/", "TW Other.ptx"));
    EXPECT_EQ(f.error, "no template named TW Other.ptx");
    std::filesystem::remove(templates + "/TW Tracks.ptx");
    EXPECT_FALSE(Ptx::LoadShippedTemplate(f, templates + "/", "TW Tracks.ptx"));
    EXPECT_NE(f.error.find("TW Tracks.ptx"), std::string::npos) << f.error;

    // A copy, so the kit's own rows stay as they are. The table refers to this vector and doesn't
    // hold rows of its own, which is why changing rows[0] below changes what the loader checks
    // against.
    std::vector<Ptx::ShippedTemplate> rows = kit->rows;
    Ptx::TemplateTable table{rows, PtxTest::kKitDigestStart};
    const Ptx::TemplateTable* saved = Ptx::g_templateTableSeam;
    Ptx::g_templateTableSeam = &table;
    rows[0].length++;
    EXPECT_FALSE(Ptx::LoadShippedTemplate(f, templates + "/", "TW Session.ptx"));
    EXPECT_EQ(f.error, "the template TW Session.ptx is not the one the application shipped");
    rows[0].length--;
    // With another start value the digest of the same bytes comes out different, so an intact
    // template no longer matches its row.
    table.digestStart = 0xcbf29ce484222325ull;
    EXPECT_FALSE(Ptx::LoadShippedTemplate(f, templates + "/", "TW Session.ptx"));
    EXPECT_EQ(f.error, "the template TW Session.ptx is not the one the application shipped");
    table.digestStart = PtxTest::kKitDigestStart;
    // With both changes undone the same file loads, which shows that the two refusals came from
    // the row and the start value.
    EXPECT_TRUE(Ptx::LoadShippedTemplate(f, templates + "/", "TW Session.ptx")) << f.error;
    // The local table ends with this test, so the pointer to it must not outlive the function.
    Ptx::g_templateTableSeam = saved;
}

// As the product stands: no template ships, so the table has no row and the
// templates it would read are refused even when the folder holds the
// builder's (as damaged: they are not what shipped).
TEST_F(PtxDriver, TheProductShipsNoTemplate)
{
    EXPECT_TRUE(Ptx::kShippedTemplates.empty());
    kit.reset(); // the files stay, the table goes
    DrCall c = Call();
    c.Row(Essence("a.wav"), 0, 1000, 0);
    std::string note;
    EXPECT_FALSE(c.Run(path, note));
    // The files are there but no row vouches for them, so they count as damaged. The folder with
    // no template files, further down, gets the other text.
    EXPECT_EQ(note, "the Pro Tools templates in the application are missing or damaged - reinstall it");
    Ptx::File f;
    EXPECT_FALSE(Ptx::LoadShippedTemplate(f, templates + "/", "TW Session.ptx"));
    EXPECT_EQ(f.error, "no template named TW Session.ptx");
    // The application's folder holds no template at all: said as it is.
    c.options.templatesFolder = ResourcesDir() + "/ProTools";
    EXPECT_FALSE(c.Run(path, note));
    EXPECT_EQ(note, "this build has no Pro Tools session templates - the AAF beside it is complete, and Pro Tools "
                    "imports it");
    EXPECT_EQ(Left(), "");
}

// The layout of one channel over seeded random clips: every clip placed
// lies inside its file, in time order and apart from its neighbours but for
// a crossfade centred on its cut, and keeps its sync with its row.
TEST(PtxDriverLayout, RandomGroupsKeepTheirFilesOrderAndSync)
{
    std::mt19937 rng(20240615);
    int crossfades = 0, cutHeads = 0, failures = 0, placed = 0;
    for (int round = 0; round < 400; round++) {
        const int n = 1 + (int)(rng() % 12);
        const int64_t start = (int64_t)(rng() % 3) * 1000;
        std::vector<int64_t> starts, lengths, offsets, frames;
        std::vector<int32_t> fadeIns, fadeOuts;
        std::vector<std::string> names;
        std::vector<size_t> rows;
        int64_t at = 0;
        for (int i = 0; i < n; i++) {
            // Moves on by -600 to 2399 samples with lengths up to 4000, so the rounds hold gaps,
            // overlaps, clips inside others and clips that begin before the session's start.
            at += (int64_t)(rng() % 3000) - 600;
            starts.push_back(at);
            lengths.push_back(1 + (int64_t)(rng() % 4000));
            offsets.push_back((int64_t)(rng() % 2000));
            // The file ends anywhere from 200 samples before the clip's own end to 1299 after it,
            // so some clips must be shortened and some crossfades lack material.
            frames.push_back(offsets.back() + lengths.back() + (int64_t)(rng() % 1500) - 200);
            // May be longer than the clip, which can be a single sample; the layout has to bring
            // the fades down until both fit.
            fadeIns.push_back(rng() % 2 ? (int32_t)(rng() % 800) : 0);
            fadeOuts.push_back(rng() % 2 ? (int32_t)(rng() % 800) : 0);
            names.push_back("c" + std::to_string(i) + ".wav");
            rows.push_back((size_t)i);
        }
        // The rows arrive in no order, so the order by time checked below has to come from the
        // layout.
        std::shuffle(rows.begin(), rows.end(), rng);
        const Ptx::GroupRows in{starts, lengths, offsets, fadeIns, fadeOuts, names, frames, start};
        const Ptx::GroupLayout g = Ptx::LayOutGroup(rows, in);
        // A failed layout is counted and not treated as an error, and the clips it did return are
        // still held to every rule below.
        failures += !g.failure.empty();
        // Carried from one clip to the next: where the last one ended and, after a crossfade, its
        // cut and half length. A cut of -1 means no crossfade is waiting, since no position is
        // negative.
        int64_t end = 0, pendingCut = -1, pendingHalf = 0;
        for (size_t k = 0; k < g.clips.size(); k++) {
            const Ptx::LaidClip& c = g.clips[k];
            SCOPED_TRACE(std::to_string(round) + ": " + c.name);
            placed++;
            EXPECT_GT(c.length, 0);
            EXPECT_GE(c.source, 0);
            EXPECT_LE(c.source + c.length, frames[c.row]);
            // Trimming a head must move the position and the source by the same amount. A clip due
            // at 20519 from source 0 that loses one sample sits at 20520 from source 1, and the
            // difference is still 20519.
            EXPECT_EQ(c.position - c.source, (starts[c.row] - start) - offsets[c.row]) << "sync";
            EXPECT_GE(c.position, 0);
            if (pendingCut >= 0) {
                // Across a crossfade both clips reach half of it past the cut.
                EXPECT_EQ(c.position, pendingCut);
                // The second clip starts at the cut, but the fade also needs half its length from
                // before it, so that much must lie ahead of its source start.
                EXPECT_GE(c.source, pendingHalf);
                EXPECT_EQ(c.fadeIn, 0);
            } else {
                EXPECT_GE(c.position, end) << "no overlap without a crossfade";
                // Counts the clips that begin later than their row says without a crossfade, which
                // means that their head was cut by the clip before or by the session's start.
                cutHeads += c.position > starts[c.row] - start;
            }
            EXPECT_GE(c.fadeIn, 0);
            EXPECT_GE(c.fadeOut, 0);
            EXPECT_LE(c.fadeIn + c.fadeOut, c.length);
            // A clip's crossfade is the one at its end, shared with the next clip, so the values
            // set here are checked on the next turn of the loop.
            if (c.crossfade > 0) {
                crossfades++;
                EXPECT_EQ(c.cut, c.position + c.length) << "the crossfade is centred on the cut";
                EXPECT_LE(c.source + c.length + c.crossfade / 2, frames[c.row]);
                EXPECT_EQ(c.fadeOut, 0);
                pendingCut = c.cut;
                pendingHalf = c.crossfade / 2;
            } else {
                pendingCut = -1;
            }
            end = c.position + c.length;
        }
    }
    // The rounds reach every case they are there for.
    EXPECT_GT(crossfades, 100);
    EXPECT_GT(cutHeads, 50);
    EXPECT_GT(failures, 10);
    EXPECT_GT(placed, 1000);
}

// The stamp every new identifier starts with never holds the block marker,
// so a session written in such a second still gets its tracks.
TEST(PtxDriverStamp, TheStampSkipsSecondsThatHoldTheMarker)
{
    const double epoch = -2082844800.0; // 1904 in Unix seconds
    // Each stamp is the next number with no 0x5A byte: the highest such byte becomes 0x5B and
    // everything below it is cleared. So 0x12345A77 gives 0x12345B00, and 0x5A5A5A5A needs one
    // step to reach 0x5B000000.
    struct Row {
        uint32_t at, stamp;
    } rows[] = {
        {0x12345678u, 0x12345678u}, {0x1234565Au, 0x1234565Bu}, {0x12345A77u, 0x12345B00u},
        {0x125A3377u, 0x125B0000u}, {0x5A010203u, 0x5B000000u}, {0x5A5A5A5Au, 0x5B000000u},
        {0xE55A0000u, 0xE55B0000u},
    };
    // The added 0.75 checks that a part of a second is cut off and not rounded up to the next one.
    for (const Row& r : rows)
        EXPECT_EQ(Ptx::SessionStamp(epoch + r.at + 0.75), r.stamp) << std::hex << r.at;
}

TEST_F(PtxDriver, ASessionWrittenInASecondWhoseStampHoldsTheMarkerGetsItsTracks)
{
    // Static so that the lambda below can read it without a capture.
    static double s_at;
    // The bytes are E5, A0, 12 and 5A, so the unchanged second would end in the marker.
    s_at = -2082844800.0 + (double)0xE5A0125Au;
    Seams::g_wallSeconds = [] { return s_at; };
    DrCall c = Call();
    c.trackNames = {"FX", "Amb"};
    c.trackBuses = {0, 1};
    c.busNames = {"Effects", "Ambience"};
    c.Row(Essence("a.wav"), 0, 1000, 0);
    c.Row(Essence("b.wav"), 0, 1000, 1);
    std::string note;
    const bool ok = c.Run(path, note);
    // The real clock goes back before the assertion, because a failing ASSERT leaves the test at
    // once and would keep the fixed time for the tests after it.
    Seams::g_wallSeconds = nullptr;
    ASSERT_TRUE(ok) << note;
}
