// The WAV delivery rendered in blocks against the same delivery rendered
// whole in memory: every file of every kind byte for byte, over a session
// whose blocks, filters, reverb tail and halo all cross the block edges.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "dsp/Downmix.h"
#include "dsp/ReverbParams.h"
#include "export/DeliveryWav.h"
#include "export/ExportBlockStream.h"
#include "export/ExportWAV.h"
#include "export/ExportWriteFailures.h"
#include "export/NeverClip.h"
#include "model/ResultBlock.h"
#include "model/TrackLayout.h"
#include "platform/Files.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Renders the same session through ExportWAV twice, first in blocks and then with
// g_wavExportWholeBuffers set, into sibling directories. The two results are then compared: return
// value, lift note, loudness gain, list of files and bytes. BrMakeSession builds the input from
// BrAddLayer's synthetic layers, and one session object serves both renders of a pair. The
// export's switches and notes are globals, so the loop sets them before each render and the
// fixture puts them back afterwards.
constexpr int kBrRate = 48000;
// 131,040 frames: not a multiple of the writers' block nor of the reverb's chunk.
constexpr float kBrLength = 2.73f;

// Owns what the export parameters point at: WavExportParams takes the addresses of reverb and
// fileIXML, so the session must outlive both ExportWAV calls.
struct BrSession {
    std::unique_ptr<AudioMixerState> mixer = std::make_unique<AudioMixerState>();
    LayerList results;
    TrackLayout layout;
    ReverbParams reverb;
    std::string fileIXML = "<BWFXML><PROJECT>Blocks</PROJECT></BWFXML>";
};

// A layer of noise and tones at amp; one result and one cached block.
CachedAudio& BrAddLayer(BrSession& s, int bus, int track, double start, double seconds, bool stereo, float amp,
                        int fmt)
{
    // The result goes in before the block because the block's index, tone and seed all derive from
    // results.size(). The returned reference is meant for use before the next layer is added,
    // since a growing container may move its elements.
    ResultBlock r;
    r.name = "Layer";
    r.group = bus;
    r.track = track;
    r.fmt = fmt;
    r.startTime = (float)start;
    r.duration = (float)seconds;
    s.results.push_back(r);

    CachedAudio b;
    b.start = (float)start;
    b.duration = (float)seconds;
    // Rounded, not truncated: a decimal such as 1.9 s has no exact binary form, and truncation
    // could lose a frame of the intended 91,200.
    b.frames = (int32_t)std::lround(seconds * kBrRate);
    b.bus = bus;
    b.resultIndex = (int32_t)s.results.size() - 1;
    b.stereo = stereo;
    b.reverbSend = 0.5f;
    // Buses 0, 1 and 2 land at -0.3, 0 and 0.3.
    b.panX = 0.3f * (float)(bus - 1);
    b.panY = -0.4f;
    b.panManual = true;
    // The size already counts this layer, so the tones run 97, 194 and on up to 582 Hz for the
    // sixth, and no two layers share a tone or a noise seed.
    const double f = 97.0 * (double)s.results.size();
    uint32_t seed = 777u * (uint32_t)s.results.size();
    b.left.resize((size_t)b.frames);
    if (stereo)
        b.right.resize((size_t)b.frames);
    for (int i = 0; i < b.frames; i++) {
        seed = seed * 1664525u + 1013904223u;
        // The shift keeps the signed top 24 bits, -8388608 to 8388607, so the noise lies in [-1,
        // 1). With the weights 0.6 and 0.4 the left channel stays within amp.
        const float noise = (float)((int32_t)seed >> 8) / 8388608.0f;
        const double t = (double)i / kBrRate;
        b.left[(size_t)i] = amp * (0.6f * (float)std::sin(2 * M_PI * f * t) + 0.4f * noise);
        if (stereo)
            b.right[(size_t)i] = amp * (0.5f * (float)std::sin(2 * M_PI * 1.3 * f * t) - 0.5f * noise);
    }
    s.mixer->blocks.push_back(std::move(b));
    return s.mixer->blocks.back();
}

// Three buses: "FX" (a stereo slot and a 5.1 slot), "Foley" (one mono slot),
// "Amb" (two stereo slots). The first layer is longer than a source window
// and carries event EQ; the last runs past the end of the reel; one is muted.
std::unique_ptr<BrSession> BrMakeSession(float amp)
{
    auto s = std::make_unique<BrSession>();
    AudioMixerState& m = *s->mixer;
    m.sampleRate = kBrRate;
    m.cacheReady = true;
    for (auto& g : m.busGain)
        g = 0.9f;
    m.masterGain = 1.0f;
    for (auto& v : m.busReverbSend)
        v = 0.3f;

    TrackLayout& L = s->layout;
    L.busCount = 3;
    // Every slot gets its own index, not just the three buses in use, so the order holds no stray
    // entry.
    for (int i = 0; i < TrackLayout::kMaxBuses; i++)
        L.busOrder[i] = i;
    SetTestBus(L.buses[0], "FX", 2, {{1, 1}, {1, 2}});
    SetTestBus(L.buses[1], "Foley", 1, {{1, 0}});
    SetTestBus(L.buses[2], "Amb", 2, {{2, 1}});
    // Tracks: FX 0-1, Foley 2, Amb 3-4.

    CachedAudio& first = BrAddLayer(*s, 0, 0, 0.05, 1.9, true, amp, 1);
    first.eqSettings.lowCut = 180.0f;
    first.eqSettings.highCut = 7000.0f;
    first.eqSettings.bandCount = 1;
    first.eqSettings.bands[0] = {900.0f, 5.0f, 1.2f};
    BrAddLayer(*s, 0, 1, 0.9, 0.6, false, amp, 2);
    BrAddLayer(*s, 1, 2, 0.3, 1.0, false, amp, 0);
    // Ends at 1.2 + 1.6 = 2.8 s, past the 2.73 s reel.
    BrAddLayer(*s, 2, 3, 1.2, 1.6, true, amp, 1);
    // Overlaps the next layer on the same track from 0.7 to 1.4 s, so a muted block that leaked
    // into the render would mix with an audible one.
    BrAddLayer(*s, 2, 4, 0.6, 0.8, false, amp, 1).muted = true;
    BrAddLayer(*s, 2, 4, 0.7, 1.1, false, amp * 0.5f, 1);
    s->reverb.enabled = true;
    s->reverb.decay = 0.3f;
    return s;
}

// Walks the tree with a stack of pending directories and returns file paths relative to dir, so
// that trees under different roots can be compared. A directory that can't be opened adds nothing,
// and empty directories don't show in the list.
std::vector<std::string> BrListTree(const std::string& dir)
{
    std::vector<std::string> out;
    std::vector<std::string> todo = {""};
    while (!todo.empty()) {
        const std::string sub = todo.back();
        todo.pop_back();
        DIR* d = opendir((dir + (sub.empty() ? "" : "/" + sub)).c_str());
        if (!d)
            continue;
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            // Following these entries would walk the same directories again and again.
            if (n == "." || n == "..")
                continue;
            const std::string rel = sub.empty() ? n : sub + "/" + n;
            if (Files::IsDirectory(dir + "/" + rel))
                todo.push_back(rel);
            else
                out.push_back(rel);
        }
        closedir(d);
    }
    // readdir promises no order, so two equal trees could list differently without the sort.
    std::sort(out.begin(), out.end());
    return out;
}

// Pins the clock and the random bytes for the whole test, because the two renders run at different
// moments and must still match byte for byte.
struct BlockedRender : ::testing::Test {
    SeamPins::Clocks clocks{1700000000.0};
    SeamPins::RandomBytes random{0x5EEDu};
    // The loop ends with whole buffers switched on, and a failed ASSERT can leave the test with
    // the EQ switch set; gtest runs this in both cases.
    void TearDown() override
    {
        g_wavExportWholeBuffers = false;
        g_exportDeconEQ.store(false);
        g_exportFailReason.clear();
    }
};

} // namespace

TEST_F(BlockedRender, SameBytesAsTheWholeRender)
{
    // Each flag is 1 << kind for the kind numbers 0, 1 and 2 used in the loop below.
    enum : int { kMix = 1, kStems = 2, kTracks = 4 };
    struct Case {
        const char* name;
        int layout;
        int kinds;
        bool normalise;
        float amp;      // 0.9 drives the limiter and lowers the stems so none clips
        float diffuse;  // the halo bed of a multichannel render
        bool eq;        // event EQ baked in
        float from, to; // a range, or the whole reel
    } cases[] = {
        {"stereo", Downmix::kTargetStereo, kMix | kStems | kTracks, false, 0.08f, 0.0f, false, 0.0f, 0.0f},
        {"stereo normalised", Downmix::kTargetStereo, kMix | kStems, true, 0.08f, 0.0f, true, 0.0f, 0.0f},
        {"stereo hot, normalised", Downmix::kTargetStereo, kMix | kStems | kTracks, true, 0.9f, 0.0f, false, 0.0f,
         0.0f},
        {"stereo hot, a range", Downmix::kTargetStereo, kMix | kStems, false, 0.9f, 0.0f, true, 0.45f, 2.6f},
        {"5.1 with halo", Downmix::kTarget51, kMix | kStems | kTracks, false, 0.08f, 0.4f, false, 0.0f, 0.0f},
        {"5.1 hot, normalised", Downmix::kTarget51, kMix | kStems, true, 0.9f, 0.4f, true, 0.0f, 0.0f},
        {"7.1 normalised", Downmix::kTarget71, kMix | kStems | kTracks, true, 0.08f, 0.0f, true, 0.0f, 0.0f},
        {"7.1 hot, halo, a range", Downmix::kTarget71, kMix | kStems, false, 0.9f, 0.6f, true, 0.45f, 2.6f},
        {"AmbiX normalised", Downmix::kTargetAmbiX, kMix, true, 0.08f, 0.3f, false, 0.0f, 0.0f},
    };
    const char* kinds[] = {"mixdown", "stems", "tracks"};
    const std::string root = TestEnv::MakeScratchDir("blocked");
    int run = 0;
    for (const Case& c : cases) {
        for (int kind = 0; kind < 3; kind++) {
            if (!(c.kinds & (1 << kind)))
                continue;
            SCOPED_TRACE(std::string(c.name) + ", " + kinds[kind]);
            auto s = BrMakeSession(c.amp);
            WavExportParams p;
            p.kind = kind;
            p.layoutIndex = c.layout;
            p.baseName = "Reel";
            p.reverb = &s->reverb;
            p.writeReverbStem = kind == 1;
            p.fileRecipeIXML = &s->fileIXML;
            // Only the mixdown is normalised to the target. Stems and tracks of a normalised case
            // take a fixed gain of 1.7 instead, as if a mix had already been measured.
            p.normalizeLoudness = kind == 0 && c.normalise;
            p.loudnessTarget = -14.0f;
            p.mixLoudnessGain = kind != 0 && c.normalise ? 1.7f : 1.0f;
            p.spatialDiffuse = c.diffuse;
            p.version = "1.0";
            g_exportDeconEQ.store(c.eq);
            std::string dirs[2];
            int written[2] = {};
            std::string liftNote[2];
            float gain[2] = {};
            // Index 0 is the blocked render and index 1 the whole one in every array here.
            for (int whole = 0; whole < 2; whole++) {
                g_wavExportWholeBuffers = whole == 1;
                // Cleared for each render, or a note from the first could pass as the second's.
                g_exportLiftNote.clear();
                p.appliedLoudnessGain = &gain[whole];
                dirs[whole] = root + "/" + std::to_string(run) + (whole ? "-whole" : "-blocked");
                testing::internal::CaptureStdout();
                written[whole] = ExportWAV(dirs[whole], s->results, *s->mixer, kBrRate, s->layout, kBrLength, p,
                                           c.from, c.to);
                testing::internal::GetCapturedStdout();
                liftNote[whole] = g_exportLiftNote;
            }
            run++;
            // Two renders that both wrote nothing would agree on everything below, so the whole
            // render must have produced files.
            ASSERT_GT(written[1], 0) << g_exportFailReason;
            EXPECT_EQ(written[0], written[1]);
            EXPECT_EQ(liftNote[0], liftNote[1]);
            if (kind == 0) {
                EXPECT_EQ(gain[0], gain[1]);
                // gain starts at 0, so a case without normalising passes only if the export itself
                // stores 1.
                EXPECT_EQ(gain[1] != 1.0f, c.normalise) << "the mix was given a loudness gain";
            }
            if (kind == 1 && c.amp > 0.5f) {
                EXPECT_NE(liftNote[1], "") << "the hot stems are lowered so none clips";
            }
            const std::vector<std::string> a = BrListTree(dirs[0]), b = BrListTree(dirs[1]);
            // Fatal, because the byte comparison opens the names from a in both directories.
            ASSERT_EQ(a, b);
            if (kind == 1) {
                EXPECT_NE(std::find(a.begin(), a.end(), "Reel - Reverb.wav"), a.end()) << "the reverb stem";
            }
            // Compared inside EXPECT_TRUE so that a mismatch prints the file's name and not its
            // audio bytes.
            for (const std::string& f : a)
                EXPECT_TRUE(TestEnv::ReadBytes(dirs[0] + "/" + f) == TestEnv::ReadBytes(dirs[1] + "/" + f)) << f;
        }
    }
}
