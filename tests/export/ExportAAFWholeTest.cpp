// The session export over its real phases, end to end: a small session on
// two buses whose tracks the layout declares (a mono and a stereo track on
// the first, a stereo track on the second), with a mono clip carrying
// volume automation, a stereo clip re-read from its six-channel source with
// handles and varispeeded long enough for the varispeed's workers (with
// source channels it keeps all six as seats), a stereo clip from
// its cached render, a fold comp of two mono layers, markers and reverb
// returns. It runs plain, with combined tracks and with source channels;
// each time the folder holds exactly the expected files, every essence file
// reads back in the outside readers and the checker, and the AAF passes the
// AAF helper with its tracks holding the expected clips in order.
#include "export/ExportAAF.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "audio/output/ReverbUnit.h"
#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/ExportWriteFailures.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/TrackLayout.h"
#include "tests/export/aaf/AAFTestFile.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavFixture.h"
#include "tests/support/TestLayout.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kXwRate = 48000;

// "FX": track 0 mono, track 1 stereo; "Amb": one stereo track.
TrackLayout XwLayout()
{
    TrackLayout l;
    l.busCount = 2;
    for (int p = 0; p < TrackLayout::kMaxBuses; p++)
        l.busOrder[p] = p;
    for (int b = 0; b < 2; b++)
        l.buses[b] = TrackLayout::Bus{};
    SetTestBus(l.buses[0], "FX", 2, {{1, 0}, {1, 1}});
    SetTestBus(l.buses[1], "Amb", 1, {{1, 1}});
    return l;
}

struct XwSession {
    std::string dir;
    LayerList blocks;
    std::vector<CachedAudio> comps;
    std::vector<SyncEvent> events;
    std::vector<UserShape> shapes;
    std::vector<std::string> buses{"FX", "Amb"};
    std::vector<std::string> recipes;
    TrackLayout layout = XwLayout();

    explicit XwSession(const std::string& folder) : dir(folder)
    {
        const std::string slam = dir + "/slam.wav", hit = dir + "/hit.wav";
        WavFixture::WriteChecked(slam, WavFixture::FloatSpec(6, kXwRate, 8 * kXwRate, [](int64_t f, int c) {
                                     return 0.2f * (float)std::sin(0.0007 * (double)f * (c + 1));
                                 }));
        WavFixture::WriteChecked(hit, WavFixture::FloatSpec(1, kXwRate, 2 * kXwRate, [](int64_t f, int) {
                                     return 0.1f * (float)std::sin(0.003 * (double)f);
                                 }));
        mixer.blocks.clear();
        mixer.cacheReady.store(true);
        mixer.sampleRate = kXwRate;
        for (int e = 0; e < 3; e++) {
            SyncEvent ev;
            ev.time = 1.0f + 3.0f * (float)e;
            ev.duration = 1.0f;
            events.push_back(ev);
        }
        recipes.resize(events.size());

        // 0: mono, its source gone, with a volume curve.
        ResultBlock& door = Add("Door", "/media/gone/door.wav", 0, 0, 0, 0, 1.0, 0.5, 0);
        door.hasIntGain = true;
        for (int k = 0; k < 256; k++)
            door.intGain.data()[k] = 1.0f - 0.5f * (float)k / 255.0f;
        // 1: stereo from a six-channel source, re-read from 1 s in with
        // handles, two semitones down: the handles and body come to 323,269
        // frames, past the length the varispeed splits over its workers.
        ResultBlock& s = Add("Slam", slam, 1, 0, 1, 1, 2.0, 5.0 / std::exp2(-2.0 / 12.0), 0);
        s.sourceOffset = 1.0f;
        s.sourceDuration = 5.0f;
        s.pitchShift = -2.0f;
        // 2: stereo on the second bus, its source gone.
        Add("Rain", "/media/gone/rain.wav", 2, 1, 0, 1, 4.0, 1.0, 1);
        // 3, 4: two mono layers folded into block 5.
        for (int m = 0; m < 2; m++) {
            ResultBlock& r = Add(m == 0 ? "Hit" : "Tap", hit, 0, 0, 0, 0, 9.0 + 0.2 * m, 0.25, 2);
            r.fitRole = 1;
            r.fitComp = 5;
            r.sourceOffset = 0.5f;
            r.sourceDuration = 0.25f;
        }
        ResultBlock comp = blocks[3];
        comp.name = "Hit +1";
        comp.fitRole = 2;
        comp.fitComp = -1;
        comp.duration = 0.45f;
        blocks.push_back(comp);
        CachedAudio c = Render(5, comp, false, 0.08f);
        comps.push_back(std::move(c));
        for (CachedAudio& b : mixer.blocks)
            b.reverbSend = 0.3f;
        comps[0].reverbSend = 0.3f;
    }

    ResultBlock& Add(const char* name, const std::string& path, int track, int group, int groupTrack, int fmt,
                     double start, double seconds, int event)
    {
        ResultBlock r;
        r.name = name;
        r.filepath = path;
        r.track = track;
        r.group = group;
        r.groupTrack = groupTrack;
        r.fmt = fmt;
        r.eventIdx = event;
        r.startTime = (float)start;
        r.duration = (float)seconds;
        r.sourceDuration = (float)seconds;
        blocks.push_back(r);
        mixer.blocks.push_back(Render((int)blocks.size() - 1, r, fmt != 0, 0.05f * (float)blocks.size()));
        return blocks.back();
    }

    static CachedAudio Render(int index, const ResultBlock& r, bool stereo, float amp)
    {
        CachedAudio c;
        c.uid = r.uid;
        c.start = c.nominalStart = r.startTime;
        c.duration = r.duration;
        c.frames = (int32_t)std::lround((double)r.duration * kXwRate);
        c.resultIndex = index;
        c.eventIndex = r.eventIdx;
        c.bus = r.group;
        c.stereo = stereo;
        c.left.resize((size_t)c.frames);
        for (int32_t f = 0; f < c.frames; f++)
            c.left[(size_t)f] = amp * (float)std::sin(2.0 * M_PI * 220.0 * (index + 1) * f / kXwRate);
        if (stereo)
            c.right = c.left;
        return c;
    }
};

// Every file under dir, relative, sorted; folders end in "/".
std::vector<std::string> XwTree(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        out.push_back(e.path().string().substr(dir.size() + 1) + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// Per composition track: its name, then the essence of each clip on it in
// order, from the Python reading's tree.
std::vector<std::string> XwTracks(const std::string& tree)
{
    std::vector<std::string> out;
    const size_t comp = tree.find("CompositionMob");
    if (comp == std::string::npos)
        return out;
    size_t at = comp;
    while ((at = tree.find('\n', at)) != std::string::npos) {
        at++;
        const size_t end = tree.find('\n', at);
        const std::string line = tree.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind("  TimelineMobSlot", 0) == 0) {
            const size_t q = line.find("name=\"");
            out.push_back(line.substr(q + 6, line.find('"', q + 6) - q - 6) + ":");
        } else if (line.rfind("  EventMobSlot", 0) == 0) {
            out.push_back("markers:");
        } else if (!out.empty() && line.find("SourceClip") != std::string::npos) {
            const size_t q = line.find("ref=\"");
            out.back() += " " + line.substr(q + 5, line.find('"', q + 5) - q - 5);
        } else if (!out.empty() && line.find("ControlPoint") != std::string::npos) {
            const std::string curve = " (curve)";
            if (out.back().size() < curve.size() ||
                out.back().compare(out.back().size() - curve.size(), curve.size(), curve) != 0)
                out.back() += curve;
        } else if (!out.empty() && line.find("DescriptiveMarker") != std::string::npos) {
            const size_t q = line.find("pos=");
            out.back() += " " + line.substr(q, line.find(' ', q) - q);
        }
    }
    return out;
}

// The master mobs' names, sorted: one per essence file.
std::vector<std::string> XwMasterMobs(const std::string& tree)
{
    std::vector<std::string> out;
    size_t at = 0;
    const std::string head = "MasterMob name=\"";
    while ((at = tree.find(head, at)) != std::string::npos) {
        at += head.size();
        out.push_back(tree.substr(at, tree.find('"', at) - at));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Each '@' of text becomes the call's print token.
std::string XwToken(std::string text, const std::string& token)
{
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, token);
    return text;
}

std::string XwJoin(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v)
        s += x + "\n";
    return s;
}

// The outside readers over one mono 24-bit essence file of frames frames.
void XwReadersAgree(const std::string& path, int64_t frames, const std::string& printRef)
{
    SCOPED_TRACE(path);
    const std::string q = "'" + path + "'";
    const std::string info = TestShell::Run("sndfile-info " + q);
    EXPECT_NE(info.find("Channels    : 1"), std::string::npos) << info;
    EXPECT_NE(info.find("Frames      : " + std::to_string(frames) + "\n"), std::string::npos) << info;
    const std::string ff = TestShell::Run("ffprobe -v error -show_streams " + q);
    EXPECT_NE(ff.find("\nchannels=1\n"), std::string::npos) << ff;
    EXPECT_NE(ff.find("sample_rate=48000"), std::string::npos) << ff;
    EXPECT_NE(ff.find("bits_per_sample=24"), std::string::npos) << ff;
    EXPECT_NE(ff.find("duration_ts=" + std::to_string(frames) + "\n"), std::string::npos) << ff;
    const std::string mi = TestShell::Run("mediainfo --Output=JSON " + q);
    EXPECT_NE(mi.find("\"BitDepth\": \"24\""), std::string::npos) << mi;
    EXPECT_NE(mi.find("\"SamplingCount\": \"" + std::to_string(frames) + "\""), std::string::npos) << mi;
    const std::string sox = TestShell::Run("sox --i " + q);
    EXPECT_NE(sox.find("Channels       : 1"), std::string::npos) << sox;
    EXPECT_NE(sox.find("Sample Rate    : 48000"), std::string::npos) << sox;
    EXPECT_NE(sox.find("Precision      : 24-bit"), std::string::npos) << sox;
    const auto m = DeliveryTest::Check(path);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(DeliveryTest::First(m, "fmt.channels"), "1");
    EXPECT_EQ(DeliveryTest::First(m, "fmt.bits"), "24");
    EXPECT_EQ(DeliveryTest::First(m, "data.bytes"), std::to_string(frames * 3));
    if (!printRef.empty()) {
        EXPECT_EQ(DeliveryTest::First(m, "bext.originator_reference"), printRef);
    }
}

int64_t XwFrames(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return -1;
    sf_close(f);
    return info.channels == 1 && info.samplerate == kXwRate ? (int64_t)info.frames : -2;
}

} // namespace

TEST(ExportAAFWhole, PlainCombinedAndSourceChannels)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf-whole");
    std::unique_ptr<ReverbUnit> savedReverb = std::move(mixer.reverbUnit);
    mixer.reverbUnit = std::make_unique<ReverbUnit>();
    InitReverbUnit(*mixer.reverbUnit, kXwRate);
    mixer.reverbUnit->params.Store(ReverbParams{});
    // The varispeed splits long buffers over its workers only with two
    // threads or more.
    SeamPins::HardwareThreads threads(4);
    const bool readers = TestShell::HaveTool("sndfile-info") && TestShell::HaveTool("ffprobe") &&
                         TestShell::HaveTool("mediainfo") && TestShell::HaveTool("sox");

    struct Case {
        const char* name;
        bool combined, sourceChannels;
    };
    for (const Case c : {Case{"Whole plain", false, false}, Case{"Whole combined", true, false},
                         Case{"Whole source", false, true}}) {
        SCOPED_TRACE(c.name);
        XwSession s(dir);
        g_exportFailReason.clear();
        g_exportCancel.store(false);
        g_exportCacheFallbackClips.store(0);
        std::vector<ExportedFile> files;
        testing::internal::CaptureStdout();
        const bool ok = ExportAAF(dir, s.blocks, mixer, kXwRate, s.buses, true, 0.5f, 25.0f, 3600.0f, false, -1.0f,
                                  s.events, s.shapes, true, -1.0f, true, 12.0f, 0.0f, true, nullptr, 0.0f, true,
                                  c.sourceChannels, c.name, s.recipes, files, "1.0", &s.comps, nullptr, &s.layout,
                                  c.combined, false, nullptr, nullptr);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << g_exportFailReason << "\n" << log;
        const std::string session = dir + "/" + c.name;
        ASSERT_EQ(files.size(), 1u);
        const std::string token = files[0].identity.printToken;
        const std::string aaf = session + "/" + c.name + ".aaf";

        // The folder, exactly.
        const std::string slam = "FX2_001_Slam @-t000002000";
        std::vector<std::string> essence = {"Amb1_002_Rain @-t000004000.L.wav", "Amb1_002_Rain @-t000004000.R.wav",
                                            "FX1_000_Door @-t000001000.wav"};
        if (!c.sourceChannels)
            essence.push_back("FX1_005_Hit +1 @-t000009000.wav");
        const std::vector<std::string> seats =
            c.sourceChannels ? std::vector<std::string>{".C", ".L", ".LFE", ".Ls", ".R", ".Rs"}
                             : std::vector<std::string>{".L", ".R"};
        for (const std::string& seat : seats)
            essence.push_back(slam + seat + ".wav");
        essence.push_back("Reverb.L.wav");
        essence.push_back("Reverb.R.wav");
        std::vector<std::string> want = {"Audio Files/"};
        for (std::string& e : essence) {
            e = XwToken(e, token);
            want.push_back("Audio Files/" + e);
        }
        want.push_back(std::string(c.name) + ".aaf");
        EXPECT_EQ(XwJoin(XwTree(session)), XwJoin(want));

        // The AAF: every reader, both readings, the strict rules (each
        // locator names a WAV file beside it that agrees with its
        // descriptor), one master mob per essence file, and its tracks.
        const AAFTestFile::Readings r = AAFTestFile::Check(aaf);
        EXPECT_EQ(r.failure, "");
        const std::string tree = AAFTestFile::Tree(aaf);
        std::vector<std::string> sorted = essence;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(XwJoin(XwMasterMobs(tree)), XwJoin(sorted));
        const std::string door = "FX1_000_Door @-t000001000.wav (curve)";
        const std::string comp = c.sourceChannels ? "" : " FX1_005_Hit +1 @-t000009000.wav";
        // The events at 1, 4 and 7 s, counted from the session start.
        const std::string markers = "markers: pos=48000 pos=192000 pos=336000";
        std::string tracks;
        if (c.combined)
            tracks = "TC:\nFX 01: " + door + comp + "\nFX 02: " + slam + ".L.wav " + slam +
                     ".R.wav\nAmb 01: Amb1_002_Rain @-t000004000.L.wav Amb1_002_Rain @-t000004000.R.wav\n"
                     "Reverb: Reverb.L.wav Reverb.R.wav\n" + markers + "\n";
        else {
            tracks = "TC:\nFX 01: " + door + comp + "\n";
            for (const char* seat : {".L", ".R", ".C", ".LFE", ".Ls", ".Rs"})
                if (c.sourceChannels || std::string(seat) == ".L" || std::string(seat) == ".R")
                    tracks += std::string("FX 02") + seat + ": " + slam + seat + ".wav\n";
            tracks += "Amb 01.L: Amb1_002_Rain @-t000004000.L.wav\nAmb 01.R: Amb1_002_Rain @-t000004000.R.wav\n"
                      "Reverb.L: Reverb.L.wav\nReverb.R: Reverb.R.wav\n" + markers + "\n";
        }
        EXPECT_EQ(XwJoin(XwTracks(tree)), XwToken(tracks, token));

        // The session file's entry and the delivered clips.
        const ExportedFile& e = files[0];
        EXPECT_EQ(e.path, aaf);
        EXPECT_EQ(e.kind, "aaf");
        EXPECT_EQ(e.channelLayout, "aaf");
        EXPECT_EQ(e.channels, 0);
        EXPECT_EQ(e.sampleRate, kXwRate);
        EXPECT_EQ(e.bitDepth, 24);
        EXPECT_DOUBLE_EQ(e.durationSec, 12.0);
        EXPECT_DOUBLE_EQ(e.t0, 3600.0);
        EXPECT_EQ(e.eventIndex, -1);
        std::vector<std::pair<std::string, int32_t>> delivered = {{"FX1_000_Door @-t000001000", 0},
                                                                  {"FX2_001_Slam @-t000002000", 1},
                                                                  {"Amb1_002_Rain @-t000004000", 2}};
        if (!c.sourceChannels)
            delivered.push_back({"FX1_005_Hit +1 @-t000009000", 5});
        for (auto& d : delivered)
            d.first = XwToken(d.first, token);
        EXPECT_EQ(g_exportDeliveredClips, delivered);
        EXPECT_EQ(g_exportCacheFallbackClips.load(), 2); // Door and Rain

        // Every essence file, by every reader: mono 24-bit at the rate, of
        // its length (Slam's handles and body varispeeded, the comp's
        // handles made from its layers' sources, the returns over the
        // session).
        for (const std::string& name : essence) {
            const std::string path = session + "/Audio Files/" + name;
            const int64_t frames = name.find("Slam") != std::string::npos   ? 323269
                                   : name.find("Hit +1") != std::string::npos ? 69599
                                   : name.find("Rain") != std::string::npos   ? 48000
                                   : name.find("Door") != std::string::npos   ? 24000
                                                                              : 576000;
            EXPECT_EQ(XwFrames(path), frames) << name;
            if (readers)
                XwReadersAgree(path, frames, name.find("Reverb") == 0 ? std::string() : e.identity.printRef);
        }
    }
    mixer.reverbUnit = std::move(savedReverb);
    mixer.blocks.clear();
    if (!readers)
        GTEST_SKIP() << "sndfile-info, ffprobe, mediainfo or sox is not installed: the files were read by "
                        "libsndfile only";
}
