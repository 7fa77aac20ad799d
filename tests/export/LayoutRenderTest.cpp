// The render of one block into a delivery layout: where its audio comes from,
// the gain rows from source channels to seats, the halo send and EQ.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "dsp/DeconEQ.h"
#include "dsp/Downmix.h"
#include "dsp/Spatial.h"
#include "export/ExportBlockStream.h"
#include "export/LayoutRender.h"
#include "export/SourceRegion.h"
#include "library/ChannelInterpretation.h"
#include "model/ResultBlock.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// Files, blocks and renders share this rate, so a frame index means the same moment in each of
// them: frame 12000 is 0.25 s.
constexpr int kRate = 48000;

// Channel c of a source holds (c + 1) times a slow sine: seat ratios name it.
float ChannelSine(int64_t f, int c) { return 0.1f * (float)(c + 1) * (float)std::sin(0.002 * (double)f + 0.3); }

// Writes a float WAV of ChannelSine and returns its path. The tests use distinct names, because
// the files land in one shared directory.
std::string Source(const std::string& name, int channels, uint32_t mask, bool ambix, int64_t frames = kRate)
{
    WavFixture::Spec s = WavFixture::FloatSpec(channels, kRate, frames, ChannelSine);
    // A channel mask or the ambisonic subformat needs the extensible container. With mask 0 and no
    // ambisonic flag the spec stays as FloatSpec made it, and the file names no speakers.
    if (mask || ambix) {
        s.container = WavFixture::Container::WavEx;
        s.channelMask = mask;
        s.ambisonicSubformat = ambix;
    }
    // Made on the first call and reused by later ones, so the files of different tests sit side by
    // side.
    static const std::string s_dir = TestEnv::MakeScratchDir("layout");
    return WavFixture::WriteChecked(s_dir + "/" + name, s);
}

// A resident block of `frames` frames at 0 s whose cached audio is a constant
// 0.25 (0.5 on the right), so a cached render tells itself apart from a read-back.
CachedAudio Block(int frames, bool stereo, int resultIndex)
{
    CachedAudio b;
    b.frames = frames;
    // The cast comes first so the division is done in float: 24000 frames give 0.5 s, where an
    // integer division would give 0.
    b.duration = (float)frames / kRate;
    b.stereo = stereo;
    b.left.assign((size_t)frames, 0.25f);
    if (stereo)
        b.right.assign((size_t)frames, 0.5f);
    // Index into the results list handed to Render. The tests also pass -1 and an index past the
    // end, which must fall back to the cached audio.
    b.resultIndex = resultIndex;
    return b;
}

std::unique_ptr<AudioMixerState> Mixer()
{
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = kRate;
    m->cacheReady = true;
    return m;
}

// What one render produced: seats is indexed by seat of the target, then by frame, and kind tells
// which source the renderer chose.
struct Out {
    std::vector<std::vector<float>> seats;
    std::vector<float> haloL, haloR;
    LayoutSourceKind kind = LayoutSourceKind::None;
};

// Renders one block by itself into new buffers of `frames` frames. renderStart is the second at
// which the output begins, and halo is the send amount, off by default.
Out Render(const CachedAudio& b, const LayerList& results, int target, int64_t frames,
           double renderStart = 0.0, float halo = 0.0f)
{
    // One mixer serves the calls of this helper. The tests vary the block, the results and the
    // target, not the mixer.
    static std::unique_ptr<AudioMixerState> s_mixer = Mixer();
    const Downmix::TargetLayout& t = Downmix::TargetRef(target);
    Out o;
    // The buffers start at zero because the call adds to them, so afterwards they hold this
    // block's contribution alone. There must be one per role of the target.
    o.seats.assign(t.roles.size(), std::vector<float>((size_t)frames, 0.0f));
    o.haloL.assign((size_t)frames, 0.0f);
    o.haloR.assign((size_t)frames, 0.0f);
    AccumulateBlockToTarget(b, 0, *s_mixer, results, t, o.seats, frames, kRate, 1.0f, renderStart, 0, halo, 0.0f,
                            &o.haloL, &o.haloR);
    // Read straight after the render and on the same thread, since the next render on this thread
    // reports its own source.
    o.kind = LastLayoutSourceForThisThread();
    return o;
}

// A result that plays a file directly: block length and source length are equal, and procMode
// keeps its default.
ResultBlock Region(const std::string& path, float duration)
{
    ResultBlock r;
    r.filepath = path;
    r.duration = duration;
    r.sourceDuration = duration;
    return r;
}

// Compares one source channel's gains with the expected ones. The size check leaves this helper
// before the loop could index past a short row. The tolerance lets the tables write cos 30° =
// 0.8660254 as 0.866.
void ExpectRow(const std::vector<float>& row, const std::vector<float>& want)
{
    ASSERT_EQ(row.size(), want.size());
    for (size_t k = 0; k < want.size(); k++)
        EXPECT_NEAR(row[k], want[k], 1e-3f) << "column " << k;
}

// Turns the EQ on for this thread while in scope. The destructor also runs when a failed ASSERT
// returns early, so the setting does not leak into later tests. It sets false rather than the
// earlier value, so scopes do not nest.
struct EQScope {
    explicit EQScope(bool on) { RenderWithEQForThisThread() = on; }
    ~EQScope() { RenderWithEQForThisThread() = false; }
};

} // namespace

// [SECTION] gain rows

TEST(LayoutRender, AmbisonicRows)
{
    const Downmix::TargetLayout& ambix = Downmix::TargetRef(Downmix::kTargetAmbiX);
    // A centred stereo pair opens to 70 degrees either side of the front, giving about 0.940 for
    // the sine and 0.342 for the cosine.
    const float s70 = (float)std::sin(70.0 * M_PI / 180.0), c70 = (float)std::cos(70.0 * M_PI / 180.0);
    struct Case {
        const char* name;
        int channels;
        bool panManual;
        float panX, panY, height;
        std::vector<std::vector<float>> rows;
    };
    // Columns follow the AmbiX order W, Y, Z, X. For a source at azimuth a on the ring that is 1,
    // sin a, 0, cos a: the front left channel at 30 degrees gives 1, 0.5, 0, 0.866. A centred mono
    // source has no direction, so W alone remains.
    const Case cases[] = {
        {"stereo front", 2, false, 0.0f, 1.0f, 0.0f, {{1, 0.5f, 0, 0.866f}, {1, -0.5f, 0, 0.866f}}},
        {"stereo centre", 2, true, 0.0f, 0.0f, 0.0f, {{1, s70, 0, c70}, {1, -s70, 0, c70}}},
        {"mono centre", 1, true, 0.0f, 0.0f, 0.0f, {{1, 0, 0, 0}}},
        {"mono front", 1, false, 0.0f, 1.0f, 0.0f, {{1, 0, 0, 1}}},
        {"mono back left", 1, true, -1.0f, -1.0f, 0.0f, {{1, (float)std::sin(110.0 * M_PI / 180.0), 0,
                                                          (float)std::cos(110.0 * M_PI / 180.0)}}},
        {"mono raised", 1, false, 0.0f, 1.0f, (float)M_PI / 6.0f, {{1, 0, 0.5f, 0.866f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CachedAudio b;
        b.panManual = c.panManual;
        b.panX = c.panX;
        b.panY = c.panY;
        // The height angle travels in spread, in radians: pi/6 puts sin 30° = 0.5 into Z and
        // leaves cos 30° = 0.866 in X.
        b.spread = c.height;
        LayoutSourceInfo src;
        src.channels = c.channels;
        src.layout.roles = c.channels == 1 ? std::vector<Downmix::Role>{Downmix::C}
                                           : std::vector<Downmix::Role>{Downmix::L, Downmix::R};
        // Lets the block's pan place the source. The 5.1 source further down leaves this unset and
        // is placed by its roles.
        src.simple = true;
        const auto rows = LayoutGainMatrix(b, src, ambix);
        ASSERT_EQ(rows.size(), c.rows.size());
        for (size_t r = 0; r < rows.size(); r++)
            ExpectRow(rows[r], c.rows[r]);
    }

    // A 5.1 source is encoded by its roles; LFE is omni only.
    CachedAudio b;
    LayoutSourceInfo s51;
    s51.channels = 6;
    s51.layout.roles = {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs};
    const auto rows = LayoutGainMatrix(b, s51, ambix);
    // Rows follow the order of the roles: 0 is L at +30 degrees, 3 is LFE and 5 is Rs at -110
    // degrees, whose Y and X are about -0.940 and -0.342.
    ExpectRow(rows[0], {1, 0.5f, 0, 0.866f});
    ExpectRow(rows[3], {1, 0, 0, 0});
    ExpectRow(rows[5], {1, (float)std::sin(-110.0 * M_PI / 180.0), 0, (float)std::cos(-110.0 * M_PI / 180.0)});

    // A simple scatter block sits on the ring at its azimuth +- the pair half-angle.
    CachedAudio sc;
    sc.isScatterMix = true;
    sc.azimuth = 0.2f;
    sc.elevation = 0.5f;
    LayoutSourceInfo st;
    st.channels = 2;
    st.layout.roles = {Downmix::L, Downmix::R};
    st.simple = true;
    const auto ring = LayoutGainMatrix(sc, st, ambix);
    // The pair sits at 0.2 + 0.5 = 0.7 and 0.2 - 0.5 = -0.3 radians. Z stays 0 even though
    // elevation is set.
    ExpectRow(ring[0], {1, std::sin(0.7f), 0, std::cos(0.7f)});
    ExpectRow(ring[1], {1, std::sin(-0.3f), 0, std::cos(-0.3f)});
}

// The same first-order source goes to two targets: an ambisonic one must take its channels
// unchanged, a speaker one must get the decoder's matrix.
TEST(LayoutRender, AmbisonicSourceRows)
{
    CachedAudio b;
    LayoutSourceInfo foa;
    foa.channels = 4;
    foa.layout.roles.assign(4, Downmix::Other);
    foa.layout.ambisonic = true;
    foa.nativeAmbisonic = true;
    const auto through = LayoutGainMatrix(b, foa, Downmix::TargetRef(Downmix::kTargetAmbiX));
    for (int c = 0; c < 4; c++) {
        std::vector<float> want(4, 0.0f);
        // An identity row: channel c feeds component c at gain 1 and nothing else.
        want[(size_t)c] = 1.0f;
        ExpectRow(through[(size_t)c], want);
    }
    const Downmix::TargetLayout& stereo = Downmix::TargetRef(Downmix::kTargetStereo);
    std::vector<float> D;
    // D is stored seat by seat with four components each, while the gain matrix has one row per
    // source channel. The expected rows are therefore D transposed: channel 2 takes D[2] for the
    // left seat and D[6] for the right.
    Spatial::DecodeFOA(stereo, D);
    const auto decoded = LayoutGainMatrix(b, foa, stereo);
    for (int c = 0; c < 4; c++)
        ExpectRow(decoded[(size_t)c], {D[(size_t)c], D[(size_t)(4 + c)]});
}

// [SECTION] sources and seats

TEST(LayoutRender, SurroundSourceKeepsItsSeats)
{
    // The mask sets six bits, one per channel, so the file itself states its speaker roles.
    const std::string path = Source("s51.wav", 6, 0x3F, false);
    const LayerList results = {Region(path, 0.5f)};
    CachedAudio b = Block(kRate / 2, true, 0);
    b.panX = 0.7f; // would move a simple source; a 5.1 one keeps its roles
    const Out o = Render(b, results, Downmix::kTarget51, kRate);
    EXPECT_EQ(o.kind, LayoutSourceKind::Region);
    // Seat order of 5.1 is L R C LFE Ls Rs, as the file's.
    const int f = 12000;
    // Seat 0 is the divisor below, so it must not be near a zero crossing. At frame 12000 the
    // source is 0.1 * sin(24.3), about -0.074, and the frame lies in the middle of the half-second
    // block.
    ASSERT_GT(std::fabs(o.seats[0][f]), 1e-3f);
    // Dividing by seat 0 cancels the envelope and gain the seats share, leaving the channel
    // numbers: seat 3 must be 4 times seat 0. Swapped seats, or the cached constants, would break
    // the ratios.
    for (int k = 1; k < 6; k++)
        EXPECT_NEAR(o.seats[(size_t)k][f] / o.seats[0][f], (float)(k + 1), 1e-4f) << "seat " << k;
    for (float h : o.haloL)
        ASSERT_EQ(h, 0.0f); // no halo at all without an amount
    // With a halo amount a multichannel source still sends nothing.
    const Out withHalo = Render(b, results, Downmix::kTarget51, kRate, 0.0, 1.0f);
    for (size_t i = 0; i < withHalo.haloL.size(); i++)
        ASSERT_EQ(withHalo.haloL[i] + withHalo.haloR[i], 0.0f);
}

TEST(LayoutRender, AmbisonicSourceDecodedOrPassedThrough)
{
    const std::string path = Source("foa.wav", 4, 0, true);
    const LayerList results = {Region(path, 0.5f)};
    const CachedAudio b = Block(kRate / 2, true, 0);
    const Out ambix = Render(b, results, Downmix::kTargetAmbiX, kRate);
    EXPECT_EQ(ambix.kind, LayoutSourceKind::Region);
    const int f = 12000;
    // Passed through, component k keeps its ratio of k + 1 to the first one.
    for (int k = 1; k < 4; k++)
        EXPECT_NEAR(ambix.seats[(size_t)k][f] / ambix.seats[0][f], (float)(k + 1), 1e-4f);

    const Out stereo = Render(b, results, Downmix::kTargetStereo, kRate);
    std::vector<float> D;
    Spatial::DecodeFOA(Downmix::TargetRef(Downmix::kTargetStereo), D);
    for (int s = 0; s < 2; s++) {
        // Source channel c is c + 1 times channel 0, so a decoded seat measured against channel 0
        // is the sum of its decoder gains times 1, 2, 3 and 4. The ambisonic render supplies
        // channel 0 under the same envelope.
        double want = 0.0;
        for (int c = 0; c < 4; c++)
            want += D[(size_t)(4 * s + c)] * (c + 1);
        EXPECT_NEAR(stereo.seats[(size_t)s][f] / ambix.seats[0][f], want, 1e-3) << "seat " << s;
    }
}

TEST(LayoutRender, WhereTheAudioComesFrom)
{
    const std::string s51 = Source("where51.wav", 6, 0x3F, false);
    const std::string unknown = Source("where6.wav", 6, 0, false);
    // Declares the unmasked file's channels discrete, so none of the six has a speaker role to be
    // seated by.
    Downmix::PublishInterpretations({{unknown, kInterpretDiscrete}});
    // The order matters: the case table below addresses these entries by index.
    LayerList results = {Region(s51, 0.5f), Region(unknown, 0.5f), Region("", 0.5f),
                                        Region(s51, 0.5f)};
    // Uses the same file as entry 0, so the processing mode alone explains the different source.
    results[3].procMode = ProcMode::Alloy;
    struct Case {
        const char* name;
        int resultIndex;
        LayoutSourceKind kind;
    };
    const Case cases[] = {
        {"region", 0, LayoutSourceKind::Region},
        {"six channels, roles unknown", 1, LayoutSourceKind::Cached},
        {"no file", 2, LayoutSourceKind::Cached},
        {"alloy", 3, LayoutSourceKind::Cached},
        {"no result", -1, LayoutSourceKind::Cached},
        {"result past the list", 9, LayoutSourceKind::Cached},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CachedAudio b = Block(kRate / 2, true, c.resultIndex);
        const Out o = Render(b, results, Downmix::kTarget51, kRate);
        EXPECT_EQ(o.kind, c.kind);
        if (c.kind == LayoutSourceKind::Cached) {
            // The cached stereo pair: L and R at 0.25 and 0.5 through the envelope.
            const int f = 12000;
            double e = 0.0;
            for (const auto& s : o.seats)
                e += std::fabs(s[f]);
            // Sums over the seats because the check is that the fallback is audible, not where the
            // pair lands.
            EXPECT_GT(e, 0.1);
        }
    }
    // Withdraws the interpretation so that it does not carry over to later tests.
    Downmix::PublishInterpretations({});

    // A muted block adds nothing.
    CachedAudio muted = Block(kRate / 2, true, 0);
    // Index 0 is the entry that rendered from its file above, so silence here comes from the mute.
    muted.muted = true;
    const Out o = Render(muted, results, Downmix::kTarget51, kRate);
    for (const auto& s : o.seats)
        for (float v : s)
            ASSERT_EQ(v, 0.0f);
}

TEST(LayoutRender, ScatterRenderedInTheTargetLayout)
{
    const std::string tone = Source("scatter-tone.wav", 1, 0, false, 2 * kRate);
    ResultBlock r;
    r.procMode = ProcMode::Scatter;
    r.duration = 1.0f;
    r.scatterParts.Edit().sources = {{tone, "", ""}};
    r.scatterParts.Edit().attack = 1;
    ScatterHit h;
    // The hit starts at 0.1 s and its slice lasts 0.3 s, so it spans frames 4800 to 19200 of the
    // block. The slice is read from 0.5 s into the two-second tone.
    h.time = 0.1f;
    h.sliceStart = 0.5f;
    h.sliceLen = 0.3f;
    h.gain = 0.5f;
    h.pan = 0.3f;
    r.scatterParts.Edit().hits = {h};
    const LayerList results = {r};
    CachedAudio b = Block(kRate, true, 0);
    b.isScatterMix = true;

    const Downmix::TargetLayout& t714 = Downmix::TargetRef(Downmix::kTarget714);
    std::vector<std::vector<float>> field;
    bool ambi = true;
    // Builds the expected field directly, from the same result, rate, target and block placement
    // values that the render uses. A difference in any of them would compare two different fields.
    ASSERT_TRUE(AudioMixerState::LoadAudioScatterSpace(r, kRate, t714, b.scatterCentreX, b.scatterCentreY,
                                                       b.scatterHalfWidth, b.scatterHalfDepth, b.elevation,
                                                       (ScaleType)b.scatterScale, b.scatterRoot, field, ambi));
    const Out o = Render(b, results, Downmix::kTarget714, kRate);
    EXPECT_EQ(o.kind, LayoutSourceKind::Scatter);
    ASSERT_EQ(o.seats.size(), field.size());
    // Seat for seat: each seat is its own field channel times the block envelope.
    const int f = 9600; // inside the hit
    // Picks the loudest seat at this frame, so that the envelope is derived from a division by a
    // solid value.
    size_t ref = 0;
    for (size_t s = 0; s < field.size(); s++)
        if (std::fabs(field[s][f]) > std::fabs(field[ref][f]))
            ref = s;
    ASSERT_GT(std::fabs(field[ref][f]), 1e-4f);
    // The envelope comes from a single seat and must then explain the others too. A seat that is
    // silent in the field must stay silent in the render.
    const float env = o.seats[ref][f] / field[ref][f];
    EXPECT_GT(env, 0.1f);
    int lit = 0;
    for (size_t s = 0; s < field.size(); s++) {
        SCOPED_TRACE(s);
        lit += std::fabs(field[s][f]) > 1e-4f;
        EXPECT_NEAR(o.seats[s][f], field[s][f] * env, 1e-5f);
    }
    EXPECT_GT(lit, 0);
    // A stereo target does not take the field.
    EXPECT_EQ(Render(b, results, Downmix::kTargetStereo, kRate).kind, LayoutSourceKind::Cached);
}

TEST(LayoutRender, PitchedFillRebuiltWhole)
{
    const std::string path = Source("fill-mono.wav", 1, 0, false, 2 * kRate);
    ResultBlock r;
    r.procMode = ProcMode::Fill;
    r.filepath = path;
    r.duration = 0.5f;
    // Twelve semitones double the speed, so the 24000-frame block consumes 48000 frames of source.
    r.pitchShift = 12.0f;
    // An octave up, the fill's chunks cover twice the block's length of source.
    CachedAudio b = Block(kRate / 2, false, 0);
    b.fillChunks = {{0, 30000, 0}, {10000, 20000, 2000}, {40000, 30000, 3000}};
    b.chunkCount = 2;

    const Out o = Render(b, {r}, Downmix::kTargetStereo, kRate);
    EXPECT_EQ(o.kind, LayoutSourceKind::FillWhole);
    // Same file and chunks without the pitch, so the choice between whole and windowed rebuilding
    // depends on the pitch alone.
    ResultBlock plain = r;
    plain.pitchShift = 0.0f;
    const Out w = Render(b, {plain}, Downmix::kTargetStereo, kRate);
    EXPECT_EQ(w.kind, LayoutSourceKind::FillWindows);

    // The same audio by hand: the fill rebuilt over the source the octave
    // consumes, then sped up to the block's frames.
    std::vector<std::vector<float>> whole, unpitched;
    Downmix::Layout layout;
    ASSERT_TRUE(ReconstructFillNative(r, b, kRate, 0, whole, layout));
    EXPECT_EQ(whole[0].size(), (size_t)kRate);
    // Works in place: the 48000 rebuilt frames become 24000, exactly the block's length.
    // Rebuilding just 24000 would run out at frame 12000, which is why frames up to 23000 are
    // compared.
    SincVarispeed(whole[0], 2.0);
    EXPECT_EQ(whole[0].size(), (size_t)kRate / 2);
    ASSERT_TRUE(ReconstructFillNative(plain, b, kRate, 0, unpitched, layout));
    EXPECT_EQ(unpitched[0].size(), (size_t)kRate / 2);
    // Both renders share the envelope and gains, so their ratio is the sources';
    // the pitched one sounds to the block's end.
    for (int k : {3000, 9000, 15000, 21000, 23000}) {
        SCOPED_TRACE(k);
        // Keeps both ratios below away from a division by almost nothing.
        ASSERT_GT(std::fabs(w.seats[0][(size_t)k]), 1e-4f);
        ASSERT_GT(std::fabs(o.seats[0][(size_t)k]), 1e-4f);
        EXPECT_NEAR(o.seats[0][(size_t)k] / w.seats[0][(size_t)k], whole[0][(size_t)k] / unpitched[0][(size_t)k],
                    1e-3f);
    }

    // Reversed without pitch also rebuilds whole; a longer block is padded with silence.
    ResultBlock rev = plain;
    rev.reversed = true;
    CachedAudio longer = Block(2 * kRate, false, 0);
    longer.fillChunks = b.fillChunks;
    longer.chunkCount = 2;
    const Out ro = Render(longer, {rev}, Downmix::kTargetStereo, 2 * kRate);
    EXPECT_EQ(ro.kind, LayoutSourceKind::FillWhole);
    // Together these two frames fix the order: the reversed fill sounds from the start of the
    // block and the padding follows it. Frame 49000 is still inside the 96000-frame block but past
    // the fill.
    EXPECT_NE(ro.seats[0][1000], 0.0f);
    EXPECT_EQ(ro.seats[0][kRate + 1000], 0.0f);
    // A fill without chunks renders its cached audio.
    CachedAudio bare = Block(kRate / 2, false, 0);
    EXPECT_EQ(Render(bare, {plain}, Downmix::kTargetStereo, kRate).kind, LayoutSourceKind::Cached);
}

TEST(LayoutRender, HaloOnlyForSimpleSourcesAboveTheFloor)
{
    struct Case {
        float amount;
        bool stereo;
        bool expectHalo;
    };
    // The floor lies between the second and third amounts: 0.001 sends nothing and 0.002 does. The
    // last amount goes past 1 to exercise the clamp.
    const Case cases[] = {{0.0f, true, false}, {0.001f, true, false}, {0.002f, false, true}, {0.6f, true, true},
                          {3.0f, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        // Without a result the cached audio is used, whose constant levels make the halo's
        // expected value easy to work out.
        CachedAudio b = Block(kRate / 4, c.stereo, -1);
        b.weight = 0.8f;
        b.haloFactor = 1.0f;
        const Out o = Render(b, {}, Downmix::kTarget51, kRate / 2, 0.0, c.amount);
        const int f = 6000;
        if (!c.expectHalo) {
            EXPECT_EQ(o.haloL[f], 0.0f);
            continue;
        }
        // The amount is capped at 1, so 3.0 must give the same gain as 1.0. The other two
        // arguments repeat the block's weight and haloFactor.
        const float halo = Spatial::DiffuseHaloGain(std::min(c.amount, 1.0f), 0.8f, 1.0f);
        // The halo carries left and right (or the one channel twice) at its gain.
        ASSERT_GT(halo, 0.0f);
        // Divides out the known 0.25 and the halo gain to leave the envelope. The right side must
        // then fit the same envelope at 0.5, or at 0.25 when the block has one channel.
        const float env = o.haloL[f] / (0.25f * halo);
        EXPECT_GT(env, 0.1f);
        EXPECT_LE(env, 1.0001f);
        EXPECT_NEAR(o.haloR[f], (c.stereo ? 0.5f : 0.25f) * halo * env, 1e-5f);
    }
    // Without halo vectors nothing is written anywhere else.
    CachedAudio b = Block(kRate / 4, true, -1);
    std::unique_ptr<AudioMixerState> m = Mixer();
    std::vector<std::vector<float>> seats(6, std::vector<float>(kRate / 2, 0.0f));
    // Asks for a full halo but passes null for both halo buffers: the seats must still receive the
    // block.
    AccumulateBlockToTarget(b, 0, *m, {}, Downmix::TargetRef(Downmix::kTarget51), seats, kRate / 2, kRate, 1.0f, 0.0,
                            0, 1.0f, 0.0f, nullptr, nullptr);
    EXPECT_NE(seats[0][6000], 0.0f);
}

TEST(LayoutRender, EQRunsFromTheBlocksFirstFrame)
{
    DeconEQ::Settings eq;
    eq.lowCut = 120.0f;
    eq.bandCount = 1;
    eq.bands[0].freq = 2500.0f;
    eq.bands[0].gainDb = -6.0f;
    eq.bands[0].q = 1.2f;
    const std::string path = Source("eq51.wav", 6, 0x3F, false, 3 * kRate);
    const LayerList results = {Region(path, 2.0f)};
    // Index -1 renders the cached pair and 0 reads the file, so both routes are held to the same
    // EQ timing.
    for (int index : {-1, 0}) {
        SCOPED_TRACE(index);
        CachedAudio b = Block(2 * kRate, true, index);
        // Replaces Block's constants with the file's first two channels. This sine runs at about
        // 15 Hz, well under the 120 Hz low cut, so the EQ changes it clearly.
        for (int i = 0; i < 2 * kRate; i++) {
            b.left[(size_t)i] = ChannelSine(i, 0);
            b.right[(size_t)i] = ChannelSine(i, 1);
        }
        b.eqSettings = eq;
        EQScope on(true);
        // From the start, and with the output starting 1.3 s into the block.
        const Out full = Render(b, results, Downmix::kTarget51, 2 * kRate);
        // Filters carry state from frame to frame. If they started fresh at 1.3 s, their settling
        // would show against the full render, so the EQ has to have run from the block's
        // beginning.
        const Out late = Render(b, results, Downmix::kTarget51, kRate / 2, 1.3);
        // 1.3 s is 62400 frames. The late render's 24000 frames end at 86400, inside the 96000 of
        // the full one.
        const int64_t shift = (int64_t)(1.3 * kRate);
        for (int64_t k = 0; k < kRate / 2; k += 997)
            for (size_t s = 0; s < full.seats.size(); s++)
                ASSERT_NEAR(late.seats[s][(size_t)k], full.seats[s][(size_t)(k + shift)], 1e-6f)
                    << "seat " << s << " frame " << k;
        // And the EQ does change the sound.
        RenderWithEQForThisThread() = false;
        // The flag was cleared by hand inside the scope; the next pass creates a new EQScope,
        // which sets it again.
        const Out dry = Render(b, results, Downmix::kTarget51, 2 * kRate);
        EXPECT_GT(std::fabs(dry.seats[0][kRate] - full.seats[0][kRate]), 1e-4f);
    }
}
