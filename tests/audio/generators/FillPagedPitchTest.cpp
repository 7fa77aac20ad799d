// Fill events under a scale walked over the page cache: the pitch found
// from the pages, the plan played at the tuned shift (or unpitched), the
// way back to the in-memory render when no plan results, and the blocks
// that never take this path.
#include "audio/cache/AnalysisCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/stream/PagedCache.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "tests/audio/generators/OneEventSession.h"
#include "tests/support/RealTimeRender.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int kRate = 48000;
const double kASharp = 440.0 * std::exp2(1.0 / 12.0); // a semitone off C major either way

// A tone with a slow swell, so the loudest window is not simply the first.
std::string ToneFile(const std::string& name, double hz, int channels, double seconds = 40.0)
{
    return WavFixture::WriteFloat(TestEnv::MakeScratchDir("fillpitch") + "/" + name, channels, kRate, seconds,
                                  [hz](int64_t f, int c) {
                                      const double t = (double)f / kRate;
                                      return (float)((0.25 + 0.1 * std::sin(2.0 * M_PI * 0.3 * t)) *
                                                     std::sin(2.0 * M_PI * hz * t + 0.5 * c));
                                  });
}

// An event under C major; live blocks on, paged streaming as asked.
struct Session : OneEventSession {
    Session(const std::string& path, float seconds, ShapeType shape = ShapeType::Fill)
        : OneEventSession(path, seconds, shape, kRate)
    {
        r.groupTrack = 3;
    }
    CachedAudio Build(bool paged, ResultBlock& result)
    {
        return OneEventSession::Build(true, paged, ScaleType::Major, 0, result);
    }
    CachedAudio Build(bool paged) { return Build(paged, r); }
};

int64_t Net(const std::vector<ResultBlock::FillChunkInfo>& map)
{
    int64_t n = 0;
    for (const auto& c : map)
        n += (int64_t)c.l - c.x;
    return n;
}

// The result's map equals a walk of the source over pages for `seconds`.
void ExpectMapIsTheWalk(const ResultBlock& r, float seconds)
{
    CachedAudio walked;
    ASSERT_TRUE(AudioMixerState::WalkFillPaged(
        Paged::Cache::Get().Acquire(r.filepath, kRate, r.fmt != 0, Paged::Mix, 0), r.filepath, seconds, kRate,
        r.groupTrack, r.fillLoop, walked));
    ASSERT_EQ(r.fillChunks.size(), walked.fillChunks.size());
    for (size_t i = 0; i < r.fillChunks.size(); i++) {
        EXPECT_EQ(r.fillChunks[i].s, walked.fillChunks[i].s) << i;
        EXPECT_EQ(r.fillChunks[i].l, walked.fillChunks[i].l) << i;
        EXPECT_EQ(r.fillChunks[i].x, walked.fillChunks[i].x) << i;
    }
}

void ExpectSamePitchFields(const ResultBlock& a, const ResultBlock& b)
{
    EXPECT_EQ(a.regionPitchHz, b.regionPitchHz);
    EXPECT_EQ(a.regionPitchNote, b.regionPitchNote);
    EXPECT_EQ(a.regionPitchCents, b.regionPitchCents);
    EXPECT_EQ(a.regionPitchConfidence, b.regionPitchConfidence);
    EXPECT_EQ(a.scaleCorrection, b.scaleCorrection);
    EXPECT_EQ(a.pitchShift, b.pitchShift);
}

// The left channel of the block as the mixer plays it in real time, with
// every page it reads resident.
std::vector<float> PlayedLeft(CachedAudio block, int frames)
{
    RealTimeRender::Options o;
    o.residentFirst = true;
    return RealTimeRender::Play(std::move(block), kRate, frames, o);
}

// Semitones of a detected pitch from A 440.
double Semitones(const float* samples, int count)
{
    float conf = 0.0f;
    const float hz = DetectPitchHybrid(samples, count, (float)kRate, conf);
    return 12.0 * std::log2(hz / 440.0);
}

} // namespace

// An off-scale tone is measured from the pages exactly as the in-memory
// render measures the same walk, and plays on the scale from a pitched plan:
// walked again when the shift changes the source length by more than 0.05 s,
// played from the first walk when it does not.
TEST(FillPagedPitch, OffScaleFillsPlayTunedFromPages)
{
    struct Case {
        const char* name;
        int channels;
        float seconds;
        bool rewalk;
    } cases[] = {
        {"stereo, walked again", 2, 20.0f, true},
        {"mono, walked again", 1, 6.0f, true},
        {"stereo, within 0.05 s", 2, 0.5f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = ToneFile(std::string("asharp") + std::to_string(c.channels) + ".wav", kASharp,
                                          c.channels);
        Session s(path, c.seconds);
        ResultBlock inMemory = s.r;
        const uint64_t readBefore = Paged::Cache::Get().pagesRead.load();
        CachedAudio b = s.Build(true);
        EXPECT_GT(Paged::Cache::Get().pagesRead.load(), readBefore);

        // The same walk rendered in memory and measured there.
        CachedAudio mem = s.Build(false, inMemory);
        EXPECT_FALSE(mem.streamed);
        ExpectSamePitchFields(s.r, inMemory);
        EXPECT_NEAR(s.r.regionPitchHz, kASharp, 1.0);
        ASSERT_NEAR(std::fabs(s.r.pitchShift), 1.0f, 0.1f);

        const double ratio = std::exp2((double)s.r.pitchShift / 12.0);
        ASSERT_TRUE(b.streamed);
        ASSERT_TRUE(b.stream);
        EXPECT_FALSE(b.planned);
        EXPECT_TRUE(b.left.empty());
        EXPECT_FALSE(b.memStream);
        EXPECT_EQ(b.stereo, c.channels == 2);
        EXPECT_DOUBLE_EQ(b.varispeed, ratio);
        // Varispeed was not applied a second time to the played length.
        EXPECT_EQ(b.frames, b.playFrames);
        EXPECT_EQ(b.playFrames, (int32_t)((double)b.planFrames / ratio + 0.5));
        EXPECT_GT(b.loudness, -40.0f);

        const int64_t first = (int64_t)((double)c.seconds * kRate);
        const float walkedSeconds = c.rewalk ? (float)(ratio * c.seconds) : c.seconds;
        const int64_t need = c.rewalk ? (int64_t)(ratio * (double)c.seconds * kRate) : first;
        EXPECT_EQ(Net(s.r.fillChunks), need);
        EXPECT_EQ(b.planFrames, need);
        ExpectMapIsTheWalk(s.r, walkedSeconds);
        if (c.rewalk) {
            EXPECT_LE(std::abs(b.frames - first), 2);
        }

        // What the mixer plays is on the scale.
        const int n = std::min(b.frames, 24000);
        const std::vector<float> played = PlayedLeft(std::move(b), n);
        const double st = Semitones(played.data() + n / 4, n / 2);
        EXPECT_NEAR(st, std::round(st), 0.05);
        EXPECT_NEAR(st, 1.0 + s.r.pitchShift, 0.1);
    }
}

// A tone already on the scale needs no shift and streams unpitched; a
// second build replays the stored map without measuring again.
TEST(FillPagedPitch, OnScaleFillsStreamUnpitched)
{
    const std::string path = ToneFile("a440.wav", 440.0, 2);
    Session s(path, 12.0f);
    const uint64_t readBefore = Paged::Cache::Get().pagesRead.load();
    CachedAudio b = s.Build(true);
    EXPECT_NEAR(s.r.regionPitchHz, 440.0, 1.0);
    EXPECT_LE(std::fabs(s.r.pitchShift), 0.01f);
    // Walked and analysed from pages, not rendered in memory first.
    EXPECT_GT(Paged::Cache::Get().pagesRead.load(), readBefore);
    EXPECT_TRUE(b.resume);
    EXPECT_EQ(b.fineMs.size(), (size_t)(12 * kRate + CachedAudio::kFineFrames - 1) / CachedAudio::kFineFrames);
    EXPECT_TRUE(b.streamed);
    EXPECT_TRUE(b.stream);
    EXPECT_TRUE(b.planned);
    EXPECT_EQ(b.varispeed, 1.0);
    EXPECT_EQ(b.frames, 12 * kRate);
    EXPECT_EQ(Net(s.r.fillChunks), 12 * kRate);
    ExpectMapIsTheWalk(s.r, 12.0f);

    const std::vector<float> played = PlayedLeft(std::move(b), 24000);
    EXPECT_NEAR(Semitones(played.data() + 6000, 12000), 0.0, 0.05);
}

// When no plan results the result's pitch fields and map come back as they
// were and the block is left alone.
TEST(FillPagedPitch, NoPlanPutsThePitchFieldsAndMapBack)
{
    const std::string asharp = ToneFile("asharp-back.wav", kASharp, 2);
    const std::string a440 = ToneFile("a440-back.wav", 440.0, 2);
    const std::string quad = ToneFile("asharp-quad.wav", kASharp, 4);
    struct Case {
        const char* name;
        std::string path;
        int64_t frameOffset; // added to the frames the walk must cover
        float varShift;
        bool unpitchedAllowed;
    } cases[] = {
        {"more than two channels", quad, 0, 0.0f, true},
        {"walk total off", asharp, 1, 0.0f, true},
        {"pitched plan fails (ratio above 4)", asharp, 0, 30.0f, true},
        {"no shift and no unpitched plan allowed", a440, 0, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResultBlock r;
        r.filepath = c.path;
        r.procMode = ProcMode::Fill;
        r.duration = 4.0f;
        r.fmt = 1;
        r.groupTrack = 3;
        r.pitchVarShift = c.varShift;
        r.pitchShift = 0.25f;
        r.regionPitchHz = 123.0f;
        r.regionPitchNote = 47;
        r.regionPitchCents = -3.0f;
        r.regionPitchConfidence = 0.5f;
        r.scaleCorrection = 0.125f;
        r.fillChunks = {{5, 1000, 0}, {9000, 2000, 100}};
        const ResultBlock before = r;
        const uint64_t readBefore = Paged::Cache::Get().pagesRead.load();
        CachedAudio b;
        bool pitched = true;
        EXPECT_FALSE(AudioMixerState::StreamFillTuned(r, kRate, b, nullptr, 0, ScaleType::Major, 0, 4.0f,
                                                      4 * kRate + c.frameOffset, c.unpitchedAllowed, pitched));
        EXPECT_FALSE(pitched);
        if (c.path == quad) { // refused before any walk
            EXPECT_EQ(Paged::Cache::Get().pagesRead.load(), readBefore);
        }
        ExpectSamePitchFields(r, before);
        ASSERT_EQ(r.fillChunks.size(), before.fillChunks.size());
        for (size_t i = 0; i < r.fillChunks.size(); i++) {
            EXPECT_EQ(r.fillChunks[i].s, before.fillChunks[i].s);
            EXPECT_EQ(r.fillChunks[i].l, before.fillChunks[i].l);
            EXPECT_EQ(r.fillChunks[i].x, before.fillChunks[i].x);
        }
        EXPECT_FALSE(b.streamed);
        EXPECT_FALSE(b.stream);
        EXPECT_TRUE(b.chunks.empty());
        EXPECT_EQ(b.frames, 0);
    }
}

// A fill that cannot be planned from pages is rendered in memory exactly as
// with paged streaming off.
TEST(FillPagedPitch, FailedPlansFallBackToTheInMemoryRender)
{
    struct Case {
        const char* name;
        int channels;
        float varShift;
    } cases[] = {
        {"four channels", 4, 0.0f},
        {"ratio above 4", 2, 30.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(ToneFile(std::string("fallback") + std::to_string(c.channels) + ".wav", kASharp, c.channels),
                  3.0f);
        s.r.pitchVarShift = c.varShift;
        ResultBlock inMemory = s.r;
        CachedAudio b = s.Build(true);
        CachedAudio mem = s.Build(false, inMemory);
        ExpectSamePitchFields(s.r, inMemory);
        EXPECT_NE(s.r.regionPitchHz, 0.0f);
        EXPECT_FALSE(b.streamed);
        EXPECT_EQ(b.frames, mem.frames);
        ASSERT_EQ(s.r.fillChunks.size(), inMemory.fillChunks.size());
        for (size_t i = 0; i < s.r.fillChunks.size(); i++)
            EXPECT_EQ(s.r.fillChunks[i].s, inMemory.fillChunks[i].s);
    }
}

// Clips and fills of fewer than 129 frames never walk or measure over pages.
TEST(FillPagedPitch, ClipsAndTinyFillsStayOffThePages)
{
    const std::string path = ToneFile("asharp-tiny.wav", kASharp, 2);
    struct Case {
        const char* name;
        ShapeType shape;
        float seconds;
    } cases[] = {
        {"clip", ShapeType::Clip, 2.0f},
        {"128 frames", ShapeType::Fill, 128.0f / kRate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(path, c.seconds, c.shape);
        const uint64_t readBefore = Paged::Cache::Get().pagesRead.load();
        CachedAudio b = s.Build(true);
        EXPECT_EQ(Paged::Cache::Get().pagesRead.load(), readBefore);
        EXPECT_FALSE(b.stream && b.varispeed != 1.0);
    }
}

// Past 2^24 frames a float product of seconds and rate is off by a frame or
// two; the walk counts its frames as plans do, so a long pitched re-walk is
// not refused over a rounding frame.
TEST(FillPagedPitch, LongWalksCountFramesAsPlansDo)
{
    const std::string path = ToneFile("asharp-long.wav", kASharp, 1, 12.0);
    std::shared_ptr<Paged::Source> src = Paged::Cache::Get().Acquire(path, kRate, false, Paged::Mix, 0);
    for (double shift : {0.996216, 0.5}) {
        const float secs = (float)(std::exp2(shift / 12.0) * 600.0);
        const int64_t plan = (int64_t)((double)secs * kRate);
        ASSERT_NE((int64_t)(secs * (float)kRate), plan); // the case that went wrong
        CachedAudio walked;
        ASSERT_TRUE(AudioMixerState::WalkFillPaged(src, path, secs, kRate, 3, false, walked));
        int64_t net = 0;
        for (const auto& c : walked.fillChunks)
            net += (int64_t)c.l - c.x;
        EXPECT_EQ(net, plan) << shift;
    }
}
