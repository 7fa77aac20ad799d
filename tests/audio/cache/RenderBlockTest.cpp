// Rendering one result into one cached block: every mode and its edges, the
// identities of a block, placement and region pitch.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "model/Engine.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;

// A float WAV of a sine on every channel; one file per distinct request.
std::string Sine(double freq, double amp, double seconds, int channels = 1)
{
    // The map lives as long as the process, so tests that ask for the same tone share one file.
    // The key holds every parameter that shapes the samples; std::to_string keeps six decimals, so
    // requests must differ by more than that to get files of their own.
    static std::map<std::string, std::string> s_made;
    const std::string key = std::to_string(freq) + "_" + std::to_string(amp) + "_" + std::to_string(seconds) + "_" +
                            std::to_string(channels);
    auto it = s_made.find(key);
    if (it != s_made.end())
        return it->second;
    const std::string path = WavFixture::WriteFloat(TestEnv::MakeScratchDir("render") + "/sine_" + key + ".wav",
                                                    channels, kRate, seconds, WavFixture::Sine(freq, kRate, amp));
    s_made[key] = path;
    return path;
}

// A result that reads its source from the start at its own length. The weight of 0.5 lies below
// 0.7, which still keeps full gain, so a case sees a weight reduction only when it sets a higher
// weight itself. It names event 0, so the event list passed along needs at least one entry.
ResultBlock Plain(const std::string& path, float seconds)
{
    ResultBlock r;
    r.filepath = path;
    r.sourceOffset = 0.0f;
    r.sourceDuration = seconds;
    r.duration = seconds;
    r.startTime = 1.0f;
    r.eventIdx = 0;
    r.weight = 0.5f;
    return r;
}

SyncEvent Event(ShapeType shape)
{
    SyncEvent e;
    e.shape = shape;
    e.duration = 2.0f;
    return e;
}

// Rendering also writes back into the result (pitch, missing and silent flags, fill map), so the
// checks need the result as it was left as well as the blocks.
struct Render {
    std::vector<CachedAudio> blocks;
    ResultBlock result;
};

// Takes the result by value: the render changes this copy and the caller's stays as it was. Blocks
// go into the returned list and not into mixer.blocks, but failed files are still listed in the
// global mixer.missingSources.
Render RenderOne(ResultBlock r, const std::vector<SyncEvent>& events, ScaleType scale = ScaleType::Off,
           const float* gains = nullptr)
{
    Render out;
    // An empty event list is handed over as a null pointer with a count of 0.
    mixer.CacheOneBlock(r, 0, kRate, gains, (int)events.size(), events.empty() ? nullptr : events.data(), scale, 0,
                        &out.blocks);
    out.result = r;
    return out;
}

// An empty vector also gives 0, so a check for silence needs a frame count beside it. A NaN sample
// is passed over, since std::max(m, NaN) keeps m.
float MaxAbs(const std::vector<float>& v)
{
    float m = 0.0f;
    for (float x : v)
        m = std::max(m, std::fabs(x));
    return m;
}

class RenderBlock : public testing::Test {
protected:
    void SetUp() override
    {
        ResetSessionForTest();
        // The decoded audio cache is global, so without this a test could be served audio that an
        // earlier one had decoded.
        g_audioCache.Clear();
    }
};

} // namespace

// Table of cases run one after the other. The ASSERT macros return only from the check lambda they
// stand in, so a failing case does not stop those after it.
TEST_F(RenderBlock, ModesAndEdges)
{
    const std::string quiet = Sine(220.0, 0.25, 1.0);
    const std::string loud = Sine(220.0, 0.8, 1.0);
    const std::string stereo = Sine(330.0, 0.25, 1.0, 2);
    const std::string a445 = Sine(445.0, 0.25, 1.0);

    // run builds the input and renders it; check then looks at the outcome. check returns void
    // because the ASSERT macros do not compile in a function that returns a value.
    struct Case {
        const char* name;
        std::function<Render()> run;
        std::function<void(const Render&)> check;
    };
    // Most cases capture this list by reference; those that need other event settings build their
    // own.
    const std::vector<SyncEvent> spot{Event(ShapeType::Spot)};
    const Case cases[] = {
        {"plain read length (mono)",
         [&] {
             ResultBlock r = Plain(quiet, 0.5f);
             return RenderOne(r, spot);
         },
         [](const Render& o) {
             ASSERT_EQ(o.blocks.size(), 1u);
             // 0.5 s at 48000 Hz is 24000 frames.
             EXPECT_EQ(o.blocks[0].frames, kRate / 2);
             EXPECT_FALSE(o.blocks[0].stereo);
             EXPECT_FLOAT_EQ(o.blocks[0].start, 1.0f);
             EXPECT_EQ(o.blocks[0].resultIndex, 0);
         }},
        {"stereo read of a stereo file",
         [&] {
             ResultBlock r = Plain(stereo, 0.25f);
             r.fmt = 1;
             return RenderOne(r, spot);
         },
         [](const Render& o) {
             ASSERT_EQ(o.blocks.size(), 1u);
             EXPECT_TRUE(o.blocks[0].stereo);
             EXPECT_EQ(o.blocks[0].right.size(), (size_t)kRate / 4);
         }},
        {"empty path, not silent: no block",
         [&] {
             ResultBlock r = Plain("", 0.5f);
             return RenderOne(r, spot);
         },
         [](const Render& o) { EXPECT_TRUE(o.blocks.empty()); }},
        {"silent result: zeros of its length, nothing read",
         [&] {
             ResultBlock r = Plain("", 0.25f);
             r.silent = true;
             return RenderOne(r, spot);
         },
         [](const Render& o) {
             ASSERT_EQ(o.blocks.size(), 1u);
             EXPECT_EQ(o.blocks[0].frames, kRate / 4);
             EXPECT_EQ(MaxAbs(o.blocks[0].left), 0.0f);
         }},
        {"sketch placeholder: silence of its length",
         [&] {
             ResultBlock r = Plain("", 0.5f);
             r.sketch = true;
             return RenderOne(r, spot);
         },
         [](const Render& o) {
             ASSERT_EQ(o.blocks.size(), 1u);
             EXPECT_EQ(o.blocks[0].frames, kRate / 2);
             EXPECT_FALSE(o.result.silent); // a file cast later plays
             // The loop below empties the list before each case, so a name found here could only
             // come from this render.
             EXPECT_TRUE(mixer.missingSources.empty());
         }},
        {"silent result of no length still has one frame",
         [&] {
             ResultBlock r = Plain("", 0.0f);
             r.silent = true;
             return RenderOne(r, spot);
         },
         [](const Render& o) {
             ASSERT_EQ(o.blocks.size(), 1u);
             // A length of 0 s would come to 0 frames; the render raises it to one, so the block
             // is never empty.
             EXPECT_EQ(o.blocks[0].frames, 1);
         }},
        {"missing file: silent block, listed, flags set",
         [&] {
             ResultBlock r = Plain(TestEnv::MakeScratchDir("render") + "/gone/rain.wav", 0.5f);
             return RenderOne(r, spot);
         },
         [](const Render& o) {
             ASSERT_EQ(o.blocks.size(), 1u);
             // The block keeps the length the result asked for, so a lost file leaves silence in
             // its place and not a gap in the list of blocks.
             EXPECT_EQ(o.blocks[0].frames, kRate / 2);
             EXPECT_EQ(MaxAbs(o.blocks[0].left), 0.0f);
             EXPECT_TRUE(o.result.sourceMissing);
             EXPECT_TRUE(o.result.silent);
             ASSERT_EQ(mixer.missingSources.size(), 1u);
             // The list holds the file name without its folder.
             EXPECT_EQ(mixer.missingSources[0], "rain.wav");
         }},
        {"weight 0.85 loses 30 %",
         [&] {
             ResultBlock r = Plain(quiet, 0.25f);
             // The weight leaves 70 % of the gain and the layer gain halves that: 0.7 * 0.5 =
             // 0.35. The source peaks at 0.25, so the peak limit in a later case plays no part.
             r.weight = 0.85f;
             r.layerGain = 0.5f;
             return RenderOne(r, spot);
         },
         [](const Render& o) { EXPECT_NEAR(o.blocks.at(0).baseGain, 0.35f, 1e-5f); }},
        {"weight 0.7 keeps its gain",
         [&] {
             ResultBlock r = Plain(quiet, 0.25f);
             // The highest weight tested that costs nothing; together with the case above it
             // brackets the point where the reduction sets in.
             r.weight = 0.7f;
             return RenderOne(r, spot);
         },
         [](const Render& o) { EXPECT_NEAR(o.blocks.at(0).baseGain, 1.0f, 1e-6f); }},
        {"peak 0.8 scales the gain by 0.625",
         [&] {
             // 0.5 / 0.8 = 0.625, so the gain brings the peak down to 0.5. The quiet tone at 0.25
             // is not raised to that level, as its gain of 1 above shows. The tolerance allows for
             // samples that miss the exact crest of the sine.
             ResultBlock r = Plain(loud, 0.25f);
             return RenderOne(r, spot);
         },
         [](const Render& o) { EXPECT_NEAR(o.blocks.at(0).baseGain, 0.625f, 2e-3f); }},
        {"scatter: neither weight nor peak limit",
         [&] {
             std::vector<SyncEvent> ev{Event(ShapeType::Scatter)};
             ResultBlock r = Plain(loud, 0.25f);
             r.procMode = ProcMode::Scatter;
             r.scatterParts.Edit().sources = {{loud, "", ""}};
             // Weight 1 and a peak of 0.8 would each lower the gain of a plain block, so a gain of
             // exactly 1 shows that both steps are skipped.
             r.weight = 1.0f;
             return RenderOne(r, ev);
         },
         [](const Render& o) {
             ASSERT_EQ(o.blocks.size(), 1u);
             EXPECT_TRUE(o.blocks[0].isScatterMix);
             EXPECT_FLOAT_EQ(o.blocks[0].baseGain, 1.0f);
         }},
        {"event gain, mute and send come from the event",
         [&] {
             std::vector<SyncEvent> ev{Event(ShapeType::Spot)};
             ev[0].muted = true;
             ev[0].reverbSend = 0.4f;
             static const float gains[] = {0.3f};
             return RenderOne(Plain(quiet, 0.25f), ev, ScaleType::Off, gains);
         },
         [](const Render& o) {
             // The event's gain is kept in a field of its own, apart from the baseGain that
             // weight, layer and peak produce.
             EXPECT_FLOAT_EQ(o.blocks.at(0).eventGain, 0.3f);
             EXPECT_TRUE(o.blocks[0].muted);
             EXPECT_FLOAT_EQ(o.blocks[0].reverbSend, 0.4f);
         }},
        {"clip: pitch is its variation, no scale correction, varispeeded",
         [&] {
             std::vector<SyncEvent> ev{Event(ShapeType::Clip)};
             ResultBlock r = Plain(quiet, 0.5f);
             // Twelve semitones up doubles the speed, so 0.5 s of source plays in 0.25 s, or 12000
             // frames. The shift of 5 and the correction of 3 set below are stale values that the
             // render must overwrite, even with a scale switched on.
             r.pitchVarShift = 12.0f;
             r.pitchShift = 5.0f;
             r.scaleCorrection = 3.0f;
             return RenderOne(r, ev, ScaleType::Major);
         },
         [](const Render& o) {
             EXPECT_FLOAT_EQ(o.result.pitchShift, 12.0f);
             EXPECT_FLOAT_EQ(o.result.scaleCorrection, 0.0f);
             EXPECT_EQ(o.result.regionPitchNote, -1); // clips are never measured
             EXPECT_EQ(o.blocks.at(0).frames, kRate / 4);
             EXPECT_NEAR(o.blocks[0].duration, 0.25f, 1e-6f);
         }},
        {"region pitch: 445 Hz is A4 plus 19.6 cents, tuned onto the scale",
         [&] {
             // 12 * log2(445 / 440) is 0.196 semitones, so the tone lies 19.6 cents above note 69.
             // The correction takes off just that amount, and with no pitch variation the final
             // shift equals the correction.
             ResultBlock r = Plain(a445, 0.5f);
             r.pitchVarShift = 0.0f;
             return RenderOne(r, spot, ScaleType::Major);
         },
         [](const Render& o) {
             EXPECT_EQ(o.result.regionPitchNote, 69);
             EXPECT_NEAR(o.result.regionPitchCents, 19.6f, 0.5f);
             EXPECT_GT(o.result.regionPitchConfidence, 0.25f);
             EXPECT_NEAR(o.result.scaleCorrection, -0.196f, 0.01f);
             EXPECT_FLOAT_EQ(o.result.pitchShift, o.result.scaleCorrection);
         }},
        {"region pitch with the scale overridden off",
         [&] {
             std::vector<SyncEvent> ev{Event(ShapeType::Spot)};
             // The override stops the correction but not the measurement: the note is still
             // reported, while the shift is the variation of 1 semitone alone.
             ev[0].scaleTuneOverride = 2;
             ResultBlock r = Plain(a445, 0.5f);
             r.pitchVarShift = 1.0f;
             return RenderOne(r, ev, ScaleType::Major);
         },
         [](const Render& o) {
             EXPECT_EQ(o.result.regionPitchNote, 69);
             EXPECT_FLOAT_EQ(o.result.scaleCorrection, 0.0f);
             EXPECT_FLOAT_EQ(o.result.pitchShift, 1.0f);
         }},
        {"scale off: nothing measured",
         [&] { return RenderOne(Plain(a445, 0.5f), spot, ScaleType::Off); },
         [](const Render& o) {
             // -1 marks a region that was not measured. The source is the same 445 Hz tone that
             // gives note 69 when a scale is on.
             EXPECT_EQ(o.result.regionPitchNote, -1);
             EXPECT_FLOAT_EQ(o.result.pitchShift, 0.0f);
         }},
        {"event EQ: bells in falling order are swapped",
         [&] {
             std::vector<SyncEvent> ev{Event(ShapeType::Spot)};
             ev[0].eq.bell1 = {4000.0f, -3.0f, 2.0f};
             // A bell at 0 dB is still stored as long as the other one has a gain, hence two
             // bands. They are sorted by frequency, so this one comes first.
             ev[0].eq.bell2 = {200.0f, 0.0f, 1.0f};
             return RenderOne(Plain(quiet, 0.25f), ev);
         },
         [](const Render& o) {
             const CachedAudio& b = o.blocks.at(0);
             ASSERT_EQ(b.eqSettings.bandCount, 2);
             EXPECT_FLOAT_EQ(b.eqSettings.bands[0].freq, 200.0f);
             EXPECT_FLOAT_EQ(b.eqSettings.bands[1].freq, 4000.0f);
             EXPECT_EQ(b.eqStates.size(), (size_t)CachedAudio::kEQChannels);
             EXPECT_EQ(b.eqTargetGen, 1);
         }},
        {"event EQ flat (bells 0 dB, no cuts): no EQ",
         [&] {
             std::vector<SyncEvent> ev{Event(ShapeType::Spot)};
             // A negative cut counts as off, so the EQ stays flat and the block gets neither
             // filter states nor a new target generation.
             ev[0].eq.lowCut = -5.0f;
             return RenderOne(Plain(quiet, 0.25f), ev);
         },
         [](const Render& o) {
             EXPECT_TRUE(o.blocks.at(0).eqStates.empty());
             EXPECT_EQ(o.blocks[0].eqTargetGen, 0);
         }},
        {"fill: walked to the event's length, map stored, automation follows the event",
         [&] {
             std::vector<SyncEvent> ev{Event(ShapeType::Fill)};
             ResultBlock r = Plain(quiet, 2.5f);
             r.procMode = ProcMode::Fill;
             // Leaves 1 s of source for a 2.5 s result, so the fill has to make 120000 frames out
             // of 48000. The expected length follows the result's 2.5 s, not the 2 s that Event()
             // sets.
             r.sourceDuration = 1.0f;
             return RenderOne(r, ev);
         },
         [](const Render& o) {
             const CachedAudio& b = o.blocks.at(0);
             EXPECT_EQ(b.frames, (int)(2.5 * kRate));
             EXPECT_FALSE(o.result.fillChunks.empty());
             // The case's event list is gone by the time this runs, so the curve pointer may be
             // compared with null but not read.
             EXPECT_NE(b.automation, nullptr);
             EXPECT_FALSE(b.automationFullRange);
             EXPECT_EQ(b.deconRole, 4);
         }},
        {"reversed: samples run backwards",
         [&] {
             ResultBlock r = Plain(quiet, 0.25f);
             r.reversed = true;
             return RenderOne(r, spot);
         },
         [&](const Render& o) {
             // Renders the same region forwards as the reference. Of 12000 samples, number 10 from
             // the front must equal number 11989 of the reversed block, which is size - 11.
             ResultBlock f = Plain(quiet, 0.25f);
             Render fwd = RenderOne(f, spot);
             const std::vector<float>& a = fwd.blocks.at(0).left;
             const std::vector<float>& b = o.blocks.at(0).left;
             ASSERT_EQ(a.size(), b.size());
             EXPECT_FLOAT_EQ(a[10], b[b.size() - 11]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Clears what the previous case listed, so that checks on the size of the list count
            // this case alone.
            std::lock_guard<std::mutex> lock(mixer.missingMutex);
            mixer.missingSources.clear();
        }
        c.check(c.run());
    }
}

TEST_F(RenderBlock, FailedSourcesAreListedOnceAndCapped)
{
    const std::string dir = TestEnv::MakeScratchDir("render") + "/missing";
    const std::vector<SyncEvent> spot{Event(ShapeType::Spot)};
    // The same file twice is one name; 257 different files list 256.
    RenderOne(Plain(dir + "/a.wav", 0.1f), spot);
    // A fresh result without the missing flag, so the file really is tried a second time and only
    // the list keeps the name single.
    Render again = RenderOne(Plain(dir + "/a.wav", 0.1f), spot);
    EXPECT_EQ(mixer.missingSources.size(), 1u);
    // With a.wav this offers 301 different names, well past the cap.
    for (int i = 0; i < 300; i++)
        RenderOne(Plain(dir + "/f" + std::to_string(i) + ".wav", 0.01f), spot);
    EXPECT_EQ(mixer.missingSources.size(), AudioMixerState::kMaxMissingListed);

    // A result that failed once plays silence without trying the file again.
    ResultBlock r = again.result;
    // The path now leads to a readable tone, yet the flags carried over from the failed render
    // decide, and the block stays silent. Clearing them is what a result needs before its file is
    // tried again.
    r.filepath = Sine(220.0, 0.25, 1.0);
    Render later = RenderOne(r, spot);
    EXPECT_EQ(MaxAbs(later.blocks.at(0).left), 0.0f);
}

TEST_F(RenderBlock, IdentityKeys)
{
    ResultBlock a;
    a.fileId = "A";
    ResultBlock b;
    b.filepath = "A";
    // The same text as a file id and as a path must give different keys; they would collide if the
    // two strings were simply joined without a separator.
    EXPECT_NE(AudioMixerState::MadeKey(a), AudioMixerState::MadeKey(b));

    // Every input of the made key changes it.
    ResultBlock base;
    base.filepath = "/x/rain.wav";
    base.fileId = "0123456789abcdef";
    base.sourceOffset = 1.5f;
    base.sourceDuration = 2.0f;
    base.duration = 2.0f;
    const uint64_t k0 = AudioMixerState::MadeKey(base);
    std::vector<std::function<void(ResultBlock&)>> edits = {
        [](ResultBlock& r) { r.sourceOffset = 1.25f; }, [](ResultBlock& r) { r.sourceDuration = 1.0f; },
        [](ResultBlock& r) { r.duration = 3.0f; },      [](ResultBlock& r) { r.reversed = true; },
        [](ResultBlock& r) { r.pitchVarShift = 1.0f; }, [](ResultBlock& r) { r.fileId = "x"; },
    };
    // Each edit is applied to a new copy of the base, so a changed key can be traced to that one
    // field.
    for (auto& e : edits) {
        ResultBlock r = base;
        e(r);
        EXPECT_NE(AudioMixerState::MadeKey(r), k0);
    }
    // Fields that do not describe the audio leave it alone.
    ResultBlock moved = base;
    // Moving a block in time or changing its layer gain keeps the key, so audio already made can
    // still be matched to the result.
    moved.startTime = 9.0f;
    moved.layerGain = 0.1f;
    EXPECT_EQ(AudioMixerState::MadeKey(moved), k0);

    // Pinned value: the empty result hashes the separator alone and five zero fields.
    ResultBlock empty;
    empty.weight = 0.0f;
    uint64_t h = 0x14650fb0739d0383ull;
    // FNV-1a order: xor the byte in first, then multiply. A zero byte leaves the xor unchanged but
    // still multiplies, so the number of zero bytes fed matters.
    auto feed = [&h](uint8_t c) {
        h ^= c;
        h *= 0x100000001b3ull;
    };
    feed('|');
    // Four 4-byte fields and one single byte make 17 zero bytes. That fits the edits above:
    // offset, source duration, duration and pitch variation as floats, and the reversed flag.
    for (int i = 0; i < 4 * 4 + 1 + 0; i++)
        feed(0);
    EXPECT_EQ(AudioMixerState::MadeKey(empty), h);

    // The source key is never 0 and follows file id before path.
    for (int i = 0; i < 2000; i++) {
        ResultBlock r;
        r.filepath = "p" + std::to_string(i);
        r.sourceOffset = (float)i * 0.001f;
        EXPECT_NE(AudioMixerState::SourceKey(r), 0u);
    }
    ResultBlock withId = base;
    // With a file id present the path is ignored, so a file that has moved keeps its source key.
    withId.filepath = "/elsewhere.wav";
    EXPECT_EQ(AudioMixerState::SourceKey(withId), AudioMixerState::SourceKey(base));
}

TEST_F(RenderBlock, Placement)
{
    CachedAudio b;
    // Without an event the block gets the default place: front edge, 35 degrees up (0.6109 rad),
    // no halo.
    AudioMixerState::ResolveBlockPlacement(b, nullptr);
    EXPECT_FLOAT_EQ(b.panY, 1.0f);
    EXPECT_NEAR(b.elevation, 0.61086524f, 1e-7f);
    EXPECT_FLOAT_EQ(b.haloFactor, 0.0f);

    SyncEvent manual = Event(ShapeType::Spot);
    manual.panManual = true;
    manual.panX = -0.5f;
    // A pan value that is not finite must not reach the angles; it is replaced by 1, the default
    // seen above.
    manual.panY = std::numeric_limits<float>::infinity();
    manual.panZ = 2.0f;
    AudioMixerState::ResolveBlockPlacement(b, &manual);
    EXPECT_FLOAT_EQ(b.panX, -0.5f);
    EXPECT_FLOAT_EQ(b.panY, 1.0f);
    // The sign is turned round: a panX of -0.5 gives a positive azimuth, atan2(0.5, 1), about 0.46
    // rad.
    EXPECT_NEAR(b.azimuth, std::atan2(0.5f, 1.0f), 1e-6f);
    EXPECT_NEAR(b.spread, 1.5707963f, 1e-6f);
    EXPECT_TRUE(b.panManual);

    // Scatter without manual pan sits at the front edge: 45 degrees up.
    SyncEvent scatter = Event(ShapeType::Scatter);
    // The same block is used again and still holds the manual placement, so this also shows that a
    // new call replaces what the last one left.
    AudioMixerState::ResolveBlockPlacement(b, &scatter);
    EXPECT_NEAR(b.elevation, 0.78539816f, 1e-6f);
    EXPECT_FLOAT_EQ(b.haloFactor, 1.0f);
    EXPECT_FLOAT_EQ(b.scatterCentreY, 1.0f);

    // Manual pan at the centre: straight up, held to 1.4 rad; azimuth of the manual step.
    scatter.panManual = true;
    scatter.panX = 0.0f;
    scatter.panY = 0.0f;
    AudioMixerState::ResolveBlockPlacement(b, &scatter);
    // Straight up would be pi / 2, about 1.571 rad, so the limit of 1.4 is what shows here. The
    // azimuth is atan2 of two zeros, which is 0.
    EXPECT_FLOAT_EQ(b.elevation, 1.4f);
    EXPECT_FLOAT_EQ(b.azimuth, 0.0f);
}

TEST(RegionPitch, ReadsAndChoice)
{
    // Records the reads; the signal fades, so its loudest window is at 0, and
    // its pitch depends on where a read starts.
    struct Read {
        int start, count;
    };
    // Runs the search on a generated tone and returns frequency and confidence. The callback must
    // fill count samples from start, and freqAt picks the pitch by where the read begins, so each
    // candidate window can be given its own.
    auto run = [](int frames, std::function<double(int start)> freqAt, std::vector<Read>& reads) {
        float hz = 0.0f, conf = 0.0f;
        AudioMixerState::FindRegionPitch(
            frames, kRate,
            [&](int start, int count, float* out) {
                reads.push_back({start, count});
                const double f = freqAt(start);
                // The level falls from 0.5 to 0.3 across the region. Phase and level come from the
                // absolute position start + i, so reads at different offsets see parts of one
                // signal.
                for (int i = 0; i < count; i++)
                    out[i] = (float)((0.5 - 0.2 * (start + i) / frames) *
                                     std::sin(2.0 * M_PI * f * (double)(start + i) / kRate));
            },
            hz, conf);
        return std::make_pair(hz, conf);
    };
    std::vector<Read> reads;
    auto r1 = run(3000, [](int) { return 440.0; }, reads);
    ASSERT_EQ(reads.size(), 2u); // loudness scan, one detection
    EXPECT_EQ(reads[1].start, 0);
    // A region this short is analysed whole, in a single detection.
    EXPECT_EQ(reads[1].count, 3000);
    EXPECT_NEAR(r1.first, 440.0f, 2.0f);

    reads.clear();
    run(8300, [](int) { return 440.0; }, reads);
    // The next candidate would start at frame 8192, and 8300 - 8192 leaves only 108 frames, too
    // few to analyse.
    ASSERT_EQ(reads.size(), 2u); // the second detection would have 108 frames
    EXPECT_EQ(reads[1].count, 8300);

    // Three candidates 220, 440 and 221 Hz: the median is 221.
    reads.clear();
    // Reads at 0, 8192 and 16384 give 220, 440 and 221 Hz. Sorted, the middle one is 221, so a
    // single octave error does not win; an average would come to about 294.
    auto r3 = run(40000, [](int start) { return start == 8192 ? 440.0 : start == 16384 ? 221.0 : 220.0; }, reads);
    EXPECT_NEAR(r3.first, 221.0f, 1.5f);

    // Silence: nothing.
    float hz = 1.0f, conf = 1.0f;
    AudioMixerState::FindRegionPitch(
        5000, kRate, [](int, int count, float* out) { std::fill(out, out + count, 0.0f); }, hz, conf);
    EXPECT_EQ(hz, 0.0f);
    EXPECT_EQ(conf, 0.0f);
}

TEST(RegionPitch, RuleThresholds)
{
    struct Case {
        float hz, conf;
        // The limits themselves are excluded: 20 Hz and a confidence of 0.25 are refused, while
        // 20.01 Hz and 0.2501 pass. At the top, 10000 Hz is refused too.
        bool applied;
    } cases[] = {{20.0f, 0.9f, false}, {20.01f, 0.9f, true}, {440.0f, 0.25f, false},
                 {440.0f, 0.2501f, true}, {10000.0f, 0.9f, false}};
    for (const Case& c : cases) {
        ResultBlock r;
        // A marker value: a refused measurement leaves the shift at 7, while an accepted one
        // computes it anew. The confidence and frequency tests can thus be read off this one
        // field.
        r.pitchShift = 7.0f;
        AudioMixerState::ApplyRegionPitch(r, nullptr, 0, ScaleType::Chromatic, 0, c.hz, c.conf);
        EXPECT_EQ(r.pitchShift != 7.0f, c.applied) << c.hz << " " << c.conf;
    }
}
