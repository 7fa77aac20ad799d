// Short deliveries with the reverb on, every file against the hash of the
// bytes the single-threaded render wrote before the reverb moved onto the
// export's workers: the mix with its reverb bed, the bus stems and the
// reverb stem, cool and hot (limiter, ceiling and never-clip levelling at
// work), a loudness pass, a range and the stereo paths.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "dsp/Downmix.h"
#include "dsp/ReverbParams.h"
#include "export/ExportBlockStream.h"
#include "export/ExportWAV.h"
#include "export/ExportWriteFailures.h"
#include "export/NeverClip.h"
#include "model/ResultBlock.h"
#include "model/TrackLayout.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Owns all that an export call reads. WavExportParams points at the reverb in here, so a session
// must outlive the calls made with it.
struct DbtSession {
    std::unique_ptr<AudioMixerState> mixer = std::make_unique<AudioMixerState>();
    LayerList results;
    TrackLayout layout;
    ReverbParams reverb;
};

// Copies at most n - 1 characters over a zeroed buffer, so the name is terminated and nothing of
// an older, longer name stays behind it.
void DbtSetName(char* dst, size_t n, const char* src)
{
    std::memset(dst, 0, n);
    std::strncpy(dst, src, n - 1);
}

// Two buses of noise and tone layers spread over the reel, one with event EQ,
// one sending to the reverb by its bus, one past the end of the reel.
std::unique_ptr<DbtSession> DbtMakeSession(int rate, float amp)
{
    auto s = std::make_unique<DbtSession>();
    AudioMixerState& m = *s->mixer;
    m.sampleRate = rate;
    m.cacheReady = true;
    for (auto& g : m.busGain)
        g = 0.85f;
    for (auto& v : m.busReverbSend)
        v = 0.4f;
    TrackLayout& L = s->layout;
    L.busCount = 2;
    for (int i = 0; i < TrackLayout::kMaxBuses; i++)
        L.busOrder[i] = i;
    DbtSetName(L.buses[0].name, sizeof(L.buses[0].name), "FX");
    DbtSetName(L.buses[1].name, sizeof(L.buses[1].name), "Amb");
    L.buses[0].tracks = L.buses[1].tracks = 1;

    // The last layer ends at 1.2 + 0.4 = 1.6 s, past a reel of 1.37 s or 1.3 s and exactly at the
    // end of one of 1.6 s.
    struct Layer {
        int bus;
        double start, seconds;
        bool stereo;
        float send, pan;
    } layers[] = {{0, 0.02, 0.45, true, 0.6f, -0.4f}, {1, 0.1, 1.1, false, -1.0f, 0.7f},
                  {0, 0.55, 0.3, false, 0.9f, 0.0f},  {1, 0.9, 0.35, true, 0.5f, -0.9f},
                  {0, 1.2, 0.4, false, 0.3f, 0.2f}};
    for (const Layer& l : layers) {
        ResultBlock r;
        r.name = "Layer";
        r.group = l.bus;
        r.track = l.bus;
        r.startTime = (float)l.start;
        r.duration = (float)l.seconds;
        s->results.push_back(r);
        CachedAudio b;
        b.start = (float)l.start;
        b.duration = (float)l.seconds;
        b.frames = (int32_t)std::lround(l.seconds * rate);
        b.bus = l.bus;
        // The result was pushed just above, so the last index is this layer's own.
        b.resultIndex = (int32_t)s->results.size() - 1;
        b.stereo = l.stereo;
        b.reverbSend = l.send;
        b.panManual = true;
        b.panX = l.pan;
        b.panY = 0.3f;
        // The count after the push gives each layer its own pitch, 131 Hz for the first up to 655
        // Hz for the fifth, and its own noise seed.
        const double f = 131.0 * (double)s->results.size();
        uint32_t seed = 2654435761u * (uint32_t)s->results.size();
        b.left.resize((size_t)b.frames);
        if (l.stereo)
            b.right.resize((size_t)b.frames);
        for (int i = 0; i < b.frames; i++) {
            // Unsigned arithmetic wraps modulo 2^32, so the noise is the same sequence on each
            // run, as pinned hashes require.
            seed = seed * 1664525u + 1013904223u;
            // Dropping the low 8 bits leaves a signed 24-bit value, and dividing by 2^23 brings it
            // into -1 up to just below 1. Tone and noise at half each then stay within amp.
            const float noise = (float)((int32_t)seed >> 8) / 8388608.0f;
            const double t = (double)i / rate;
            b.left[(size_t)i] = amp * (0.5f * (float)std::sin(2 * M_PI * f * t) + 0.5f * noise);
            // The right side has a tone a fifth higher and the same noise inverted, so a swap or a
            // fold of the two sides changes the bytes.
            if (l.stereo)
                b.right[(size_t)i] = amp * (0.5f * (float)std::sin(2 * M_PI * 1.5 * f * t) - 0.5f * noise);
        }
        m.blocks.push_back(std::move(b));
    }
    // Blocks keep the order of the table, so index 1 is the long mono layer on the second bus.
    m.blocks[1].eqSettings.lowCut = 150.0f;
    m.blocks[1].eqSettings.highCut = 9000.0f;
    s->reverb.enabled = true;
    s->reverb.size = 0.7f;
    s->reverb.decay = 0.4f;
    s->reverb.preDelay = 0.012f;
    return s;
}

// 64-bit FNV-1a: the byte is mixed in before the multiply, and the product wraps. Changing either
// step would invalidate the pins below.
uint64_t DbtHash(const std::string& bytes)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char b : bytes)
        h = (h ^ b) * 0x100000001B3ull;
    return h;
}

// Lists the names in a directory, without those that start with a dot. readdir gives no fixed
// order, so they are sorted to line up with the pins; a directory that cannot be opened gives an
// empty list.
std::vector<std::string> DbtFiles(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Clocks and random bytes stay pinned for the life of each test, so what an export takes from them
// does not vary the hashes. TearDown puts back the globals that the tests change.
struct MixAndStemBytes : ::testing::Test {
    SeamPins::Clocks clocks{1700000000.0};
    SeamPins::RandomBytes random{0xC0FFEEu};
    void TearDown() override
    {
        g_exportDeconEQ.store(false);
        g_exportFailReason.clear();
    }
};

} // namespace

TEST_F(MixAndStemBytes, AsTheSingleThreadedRenderWroteThem)
{
    struct Pin {
        const char* file;
        uint64_t hash;
    };
    struct Case {
        const char* name;
        int rate;
        int layout;
        float seconds;
        float amp;
        bool lifted; // the stems clip: the set brings them to one gain
        float diffuse;
        bool normalise;
        // Both zero means the whole reel.
        float from, to;
        std::vector<Pin> pins; // the mix's call, then the stems' call
    } cases[] = {
        {"7.1 at 96 kHz", 96000, Downmix::kTarget71, 1.37f, 0.1f, false, 0.3f, false, 0.0f, 0.0f, 
         {{"Reel.wav", 0xb55166213930d562ull}, {"Reel - Amb.wav", 0xeb85bd996e0b5a0eull}, {"Reel - FX.wav", 0x0f4e6a1b496accd3ull}, {"Reel - Reverb.wav", 0x62022d13065e050aull}}},
        {"7.1 at 96 kHz, hot", 96000, Downmix::kTarget71, 1.37f, 0.95f, true, 0.0f, false, 0.0f, 0.0f, 
         {{"Reel.wav", 0xd409731174271b7bull}, {"Reel - Amb.wav", 0x70921b2b6730b14eull}, {"Reel - FX.wav", 0x82b5c50f3266c373ull}, {"Reel - Reverb.wav", 0x52b1cddfba8d1d70ull}}},
        {"5.1 at 48 kHz, stems clip", 48000, Downmix::kTarget51, 1.3f, 2.4f, true, 0.2f, false, 0.0f, 0.0f,
         {{"Reel.wav", 0x08b2f6280d839798ull}, {"Reel - Amb.wav", 0x08ed9c8781e02f6eull}, {"Reel - FX.wav", 0x13d6b9d33c316b8eull}, {"Reel - Reverb.wav", 0xbe4fe05c1c0e6201ull}}},
        {"5.1 at 48 kHz, normalised", 48000, Downmix::kTarget51, 1.6f, 0.2f, false, 0.5f, true, 0.0f, 0.0f, 
         {{"Reel.wav", 0x339d6228e5a6337cull}, {"Reel - Amb.wav", 0x09e510bd1606b0d5ull}, {"Reel - FX.wav", 0x33a72261e88aa4c9ull}, {"Reel - Reverb.wav", 0x4f327d6674962691ull}}},
        {"stereo at 48 kHz, hot, a range", 48000, Downmix::kTargetStereo, 1.6f, 0.9f, false, 0.0f, true, 0.3f, 1.45f, 
         {{"Reel.wav", 0x3cede65b1aede42cull}, {"Reel - Amb.wav", 0x5cb5803424d48629ull}, {"Reel - FX.wav", 0x5cc3013210b17231ull}, {"Reel - Reverb.wav", 0x545ba700c0f4c7b6ull}}},
    };
    // Each export call gets a numbered directory of its own below this root, so the listing of one
    // holds nothing of another.
    const std::string root = TestEnv::MakeScratchDir("delivery-bytes");
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = DbtMakeSession(c.rate, c.amp);
        g_exportDeconEQ.store(true);
        std::vector<std::string> dirs;
        // Carries the loudness gain from the mix's call to the stems' call, so the mix must be
        // exported first.
        float mixGain = 1.0f;
        g_exportLiftNote.clear();
        // The set is opened before both calls and finished after both. The note is cleared first,
        // so that a note found afterwards comes from this case.
        BeginWavComponentSet();
        for (int kind = 0; kind < 2; kind++) {
            WavExportParams p;
            p.kind = kind;
            p.layoutIndex = c.layout;
            p.baseName = "Reel";
            p.reverb = &s->reverb;
            p.writeReverbStem = kind == 1;
            p.spatialDiffuse = c.diffuse;
            // Only the mix is measured and normalised. The stems take its gain through
            // mixLoudnessGain, which keeps them in balance with it.
            p.normalizeLoudness = kind == 0 && c.normalise;
            p.loudnessTarget = -16.0f;
            p.appliedLoudnessGain = kind == 0 ? &mixGain : nullptr;
            p.mixLoudnessGain = kind == 0 ? 1.0f : mixGain;
            p.version = "1.0";
            const std::string dir = root + "/" + std::to_string(run++);
            testing::internal::CaptureStdout();
            const int wrote =
                ExportWAV(dir, s->results, *s->mixer, c.rate, s->layout, c.seconds, p, c.from, c.to);
            testing::internal::GetCapturedStdout();
            // Ends the whole test, as the files to be hashed would be missing.
            ASSERT_GT(wrote, 0) << g_exportFailReason;
            dirs.push_back(dir);
        }
        // The set's common gain may rewrite the stems: read them after it.
        EXPECT_TRUE(FinishWavComponentSet());
        EXPECT_EQ(g_exportLiftNote != "", c.lifted) << g_exportLiftNote;
        if (c.normalise) {
            // The gain started at exactly 1, so another value shows that the loudness pass ran and
            // reported back.
            EXPECT_NE(mixGain, 1.0f) << "the mix was given a loudness gain";
        }
        std::vector<std::pair<std::string, uint64_t>> got;
        // The mix's directory comes first and the names within each are sorted, which is the order
        // of the pins: Reel, then Amb, FX and Reverb.
        for (const std::string& dir : dirs)
            for (const std::string& f : DbtFiles(dir))
                got.push_back({f, DbtHash(TestEnv::ReadBytes(dir + "/" + f))});
        // Lists what was written in the form of the pins above, so a failure message shows the
        // full set of actual values.
        std::string table;
        for (const auto& g : got) {
            char line[160];
            std::snprintf(line, sizeof(line), "{\"%s\", 0x%016llxull}, ", g.first.c_str(),
                          (unsigned long long)g.second);
            table += line;
        }
        EXPECT_EQ(got.size(), c.pins.size()) << table;
        // The loop below indexes the pins by position, so a differing count must not reach it.
        if (got.size() != c.pins.size())
            continue;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].first, c.pins[i].file) << table;
            EXPECT_EQ(got[i].second, c.pins[i].hash) << got[i].first << "\n" << table;
        }
    }
}

// A reverb stem is written while it is read, so one that held nothing but
// silence after all is taken back: no file, its name left to a bus called
// "Reverb", and the set, which lowers the clipping bus stem, passes over it.
TEST_F(MixAndStemBytes, ASilentReverbStemIsTakenBack)
{
    struct Case {
        const char* name;
        const char* bus;
        float from, to; // a range, or the whole reel
    } cases[] = {{"only silence sent", "Reverb", 0.0f, 0.0f},
                 {"only silence sent, the bus named otherwise", "FX", 0.0f, 0.0f},
                 {"the sender outside the range", "Reverb", 0.0f, 0.6f}};
    const std::string root = TestEnv::MakeScratchDir("silent-reverb");
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = DbtMakeSession(48000, 0.1f);
        // A bus called "Reverb" wants the same file name as the reverb stem, so it shows whether
        // the name was given back.
        DbtSetName(s->layout.buses[0].name, sizeof(s->layout.buses[0].name), c.bus);
        // With one bus in the layout and the blocks of bus 1 muted below, a single bus stem is to
        // be expected.
        s->layout.busCount = 1;
        std::vector<CachedAudio>& blocks = s->mixer->blocks;
        // Bus 0 keeps a hot block that does not send and a block that sends:
        // silence, or sound that starts after the range.
        blocks[0].reverbSend = 0.0f;
        // The session's amplitude of 0.1 times 25 allows peaks up to 2.5, so the bus stem clips
        // while the reverb gets nothing from this block.
        for (float& v : blocks[0].left)
            v *= 25.0f;
        for (float& v : blocks[0].right)
            v *= 25.0f;
        if (c.to > 0.0f) {
            // The block would start at 0.55 s, inside a range that ends at 0.6 s, so it is moved
            // behind it.
            blocks[2].start = 0.9f;
        } else {
            // This layer is mono, so clearing the left side silences it. Its send stays on: the
            // reverb is fed, but with silence.
            std::fill(blocks[2].left.begin(), blocks[2].left.end(), 0.0f);
        }
        // The last block is on bus 0 too; without its send, block 2 is the one sender left.
        blocks[4].reverbSend = 0.0f;
        for (CachedAudio& b : blocks)
            if (b.bus == 1)
                b.muted = true;
        g_exportLiftNote.clear();
        BeginWavComponentSet();
        WavExportParams p;
        p.kind = 1;
        p.layoutIndex = Downmix::kTarget51;
        p.baseName = "Reel";
        p.reverb = &s->reverb;
        p.writeReverbStem = true;
        p.version = "1.0";
        const std::string dir = root + "/" + std::to_string(run++);
        testing::internal::CaptureStdout();
        const int wrote = ExportWAV(dir, s->results, *s->mixer, 48000, s->layout, 1.6f, p, c.from, c.to);
        testing::internal::GetCapturedStdout();
        // One file is counted, the bus stem: a reverb stem that was taken back does not count as
        // written.
        EXPECT_EQ(wrote, 1) << g_exportFailReason;
        EXPECT_TRUE(FinishWavComponentSet()) << g_exportFailReason;
        EXPECT_NE(g_exportLiftNote, "") << "the bus stem clips and is lowered";
        // The exact listing shows both that no reverb stem or leftover remains and that the bus
        // has its plain name, without a suffix to tell it apart.
        EXPECT_EQ(DbtFiles(dir), std::vector<std::string>{std::string("Reel - ") + c.bus + ".wav"});
    }
}
