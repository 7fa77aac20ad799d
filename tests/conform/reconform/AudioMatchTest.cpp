#include "conform/reconform/AudioMatch.h"

#include "tests/conform/support/ReturnedAudio.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace AudioMatch;

constexpr int64_t kRate = 48000;
constexpr int64_t kDeliveredLen = 6 * kRate;
constexpr int64_t kPrintPos = 5 * kRate;          // where the delivered clip sat on the print
constexpr int64_t kSessionZero = 3600 * kRate;    // the returned session starts at one hour
constexpr int64_t kMoved = 4800;                  // how far the mix moved the clip

std::vector<float> Slice(const std::vector<float>& v, int64_t from, int64_t to)
{
    return std::vector<float>(v.begin() + from, v.begin() + to);
}

const char* const kSilentNote = "processed beyond a waveform match (forward -2.00, reversed -2.00) - placed by its "
                                "edges, exact unless its head was trimmed downstream";

// One returned clip against D: R made from D's floats, the clip's place in
// R and in the delivery, and what the three methods must find.
struct MatchRow {
    const char* name;
    std::function<std::vector<float>(const std::vector<float>&)> makeD; // null: the plain bursts
    std::function<std::vector<float>(const std::vector<float>&)> makeR;
    int64_t clipSrc, clipLen, deliveredSrc, deliveredLen, clipStart;
    int32_t kind;
    double minScore;
    int64_t move, moveTolerance;
    int64_t offset;     // exact matches: D index - R index
    const char* note;   // null: no note set
};

// Every way a returned clip comes back, against a delivered file of shaped
// noise bursts written and read back through the delivery's WAV writer.
TEST(AudioMatch, AnchorsOfReturnedClips)
{
    const std::string dir = TestEnv::MakeScratchDir("audio-match");
    const std::vector<float> bursts = ReturnedAudio::Bursts(kDeliveredLen, 1);
    const int64_t a = 2 * kRate, b = 4 * kRate, trim = 1234;

    const MatchRow rows[] = {
        {"head trimmed, own file", nullptr, [&](const auto& d) { return Slice(d, a + trim, b); }, 0, b - a - trim, a,
         b - a, kPrintPos + kMoved + trim, 1, 1.0, kMoved, 0, a + trim, ""},
        {"head trimmed inside the whole delivered file", nullptr, [&](const auto& d) { return d; }, a + trim,
         b - a - trim, a, b - a, kPrintPos + kMoved + trim, 1, 1.0, kMoved, 0, 0, ""},
        {"occurs twice, expected at the first",
         [&](const auto& d) {
             auto x = d;
             std::copy(d.begin() + 30000, d.begin() + 60000, x.begin() + 200000);
             return x;
         },
         [&](const auto& d) { return Slice(d, 30000, 60000); }, 0, 30000, 30000, 30000, kPrintPos, 1, 1.0, 0, 0,
         30000, ""},
        {"occurs twice, expected at the second",
         [&](const auto& d) {
             auto x = d;
             std::copy(d.begin() + 30000, d.begin() + 60000, x.begin() + 200000);
             return x;
         },
         [&](const auto& d) { return Slice(d, 30000, 60000); }, 0, 30000, 200000, 30000, kPrintPos, 1, 1.0, 0, 0,
         200000, ""},
        {"low-passed at 0.7", nullptr, [&](const auto& d) { return ReturnedAudio::LowPass(Slice(d, a, b), 0.7f); },
         0, b - a, a, b - a, kPrintPos + kMoved, 2, 0.9, kMoved, 2, 0, nullptr},
        {"reversed", nullptr,
         [&](const auto& d) {
             auto x = Slice(d, a, b);
             std::reverse(x.begin(), x.end());
             return x;
         },
         0, b - a, a, b - a, kPrintPos + kMoved, 3, 0.9, 0, 0, 0, nullptr},
        {"a zero in every window", nullptr,
         [&](const auto& d) {
             auto x = Slice(d, a, b);
             for (size_t i = 0; i < x.size(); i += 40)
                 x[i] = 0.0f;
             return x;
         },
         0, b - a, a, b - a, kPrintPos + kMoved, 2, 0.9, kMoved, 0, 0, nullptr},
        {"too quiet to be distinctive",
         [&](const auto& d) {
             auto x = d;
             const auto quiet = ReturnedAudio::Noise(b - a, 7);
             for (int64_t i = a; i < b; ++i)
                 x[(size_t)i] = quiet[(size_t)(i - a)] * 4e-5f + (quiet[(size_t)(i - a)] < 0 ? -1e-5f : 1e-5f);
             return x;
         },
         [&](const auto& d) { return Slice(d, a, b); }, 0, b - a, a, b - a, kPrintPos + kMoved, 2, 0.99, kMoved, 0,
         0, nullptr},
        {"digital silence", nullptr, [&](const auto&) { return std::vector<float>((size_t)(b - a), 0.0f); }, 0,
         b - a, a, b - a, kPrintPos, 0, 0.0, 0, 0, 0, kSilentNote},
        {"short and identical", nullptr, [&](const auto& d) { return Slice(d, a, a + 2000); }, 0, 2000, a, 2000,
         kPrintPos + kMoved, 1, 1.0, kMoved, 0, a, ""},
        {"short and processed", nullptr,
         [&](const auto& d) { return ReturnedAudio::LowPass(Slice(d, a, a + 2000), 0.7f); }, 0, 2000, a, 2000,
         kPrintPos + kMoved, 0, 0.0, 0, 0, 0, kSilentNote},
    };

    for (const MatchRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<float> dFloats = row.makeD ? row.makeD(bursts) : bursts;
        const std::vector<int32_t> d = ReturnedAudio::Quantised(dir, "D", dFloats);
        const std::vector<int32_t> r = ReturnedAudio::Quantised(dir, "R", row.makeR(dFloats));
        ASSERT_EQ((int64_t)d.size(), kDeliveredLen);
        ASSERT_FALSE(r.empty());

        Clip c;
        c.rate = kRate;
        c.sessionZero = kSessionZero;
        c.clipStart = row.clipStart;
        c.clipSrc = row.clipSrc;
        c.clipLen = row.clipLen;
        c.deliveredSrc = row.deliveredSrc;
        c.deliveredLen = row.deliveredLen;
        c.printPos = kPrintPos;
        const Outcome o = MatchClip(c, {r.data(), (int64_t)r.size()}, {d.data(), (int64_t)d.size()});

        EXPECT_EQ(o.kind, row.kind);
        EXPECT_EQ(o.found, row.kind != 0);
        if (row.kind == 1) {
            EXPECT_EQ(o.score, 1.0);
            EXPECT_EQ(o.exact.offset, row.offset);
            EXPECT_EQ(o.deliveredZero, row.clipStart + kSessionZero - row.offset - row.clipSrc);
        } else if (row.kind != 0) {
            EXPECT_GE(o.score, row.minScore);
            EXPECT_LE(o.score, 1.0 + 1e-6);
            EXPECT_EQ(o.returnedZero, row.clipStart + kSessionZero - row.clipSrc);
            EXPECT_EQ(o.usedEnd, row.clipSrc + row.clipLen);
            EXPECT_EQ(o.deliveredOffset, row.deliveredSrc);
        }
        if (row.kind == 3) {
            EXPECT_EQ(o.lag, a); // the delivered sample under the returned clip's last one
        }
        if (row.kind != 0) {
            EXPECT_LE(std::llabs(o.move - row.move), row.moveTolerance) << "move " << o.move;
        }
        if (row.note) {
            EXPECT_TRUE(o.noteSet);
            EXPECT_EQ(o.note, row.note);
        } else {
            EXPECT_FALSE(o.noteSet);
        }
    }
}

// The exact match looks only at the first 64 places where its window
// occurs in D: a verified copy past them is never seen, one among them is.
TEST(AudioMatch, ExactMatchExaminesAtMostSixtyFourPlaces)
{
    std::vector<int32_t> d;
    const std::vector<float> noise = ReturnedAudio::Noise(256, 3);
    std::vector<int32_t> clip;
    for (float v : noise)
        clip.push_back((int32_t)(v * 1e9f) | 1);
    // 70 places where the first window matches but the clip does not go on.
    for (int i = 0; i < 70; ++i) {
        d.insert(d.end(), clip.begin(), clip.begin() + 64);
        d.push_back(12345);
    }
    const int64_t realAt = (int64_t)d.size();
    d.insert(d.end(), clip.begin(), clip.end());

    const Exact far = FindExact({clip.data(), 256}, {d.data(), (int64_t)d.size()}, 0, 256, realAt);
    EXPECT_FALSE(far.found);
    EXPECT_EQ(far.candidates, kExactMaxCandidates);

    d.erase(d.begin(), d.begin() + 10 * 65);
    const Exact near = FindExact({clip.data(), 256}, {d.data(), (int64_t)d.size()}, 0, 256, 0);
    EXPECT_TRUE(near.found);
    EXPECT_EQ(near.offset, realAt - 10 * 65);
    EXPECT_EQ(near.candidates, 61);
}

// A distinctive window: no zero sample and a span above 2^18, the first of
// windows 16 apart from the used span's start that lie inside it.
TEST(AudioMatch, DistinctiveWindowNeedsNoZeroAndAWideSpan)
{
    auto alternate = [](int64_t n, int32_t lo, int32_t hi) {
        std::vector<int32_t> v((size_t)n);
        for (int64_t i = 0; i < n; ++i)
            v[(size_t)i] = (i % 2) ? hi : lo;
        return v;
    };
    struct Row {
        const char* name;
        std::vector<int32_t> r;
        int64_t usedStart, usedEnd, want;
    };
    std::vector<int32_t> holes = alternate(160, -200000, 200000);
    holes[10] = 0;
    holes[70] = 0;
    const Row rows[] = {
        {"span 262,144", alternate(64, 1, 262145), 0, 64, -1},
        {"span 262,145", alternate(64, 1, 262146), 0, 64, 0},
        {"negative span 262,145", alternate(64, -262146, -1), 0, 64, 0},
        {"one zero", [&] { auto v = alternate(64, 1, 400000); v[63] = 0; return v; }(), 0, 64, -1},
        {"first window past the zeros", holes, 0, 160, 80},
        {"that window not inside the span", holes, 0, 143, -1},
        {"just inside", holes, 0, 144, 80},
        {"steps from the span's start", holes, 8, 160, 72},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FindDistinctiveWindow({row.r.data(), (int64_t)row.r.size()}, row.usedStart, row.usedEnd), row.want)
            << row.name;
}

// Peak against rival, built by mixing: the probe is noise u; D holds u mixed
// with noise made orthogonal to it at two places, giving a peak of 0.6 at one
// and a rival of 0.5 (rejected: margin 0.1) or 0.4 (accepted) at the other.
TEST(AudioMatch, PeakNeedsAMarginOverTheSecond)
{
    const std::string dir = TestEnv::MakeScratchDir("audio-match-margin");
    constexpr int64_t P = 16384;
    const int64_t atPeak = 20000, atRival = 70000, len = 120000;
    auto zeroMean = [](std::vector<double> v) {
        double m = 0;
        for (double x : v)
            m += x;
        m /= (double)v.size();
        for (double& x : v)
            x -= m;
        return v;
    };
    auto toDouble = [](const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); };
    const std::vector<double> u = zeroMean(toDouble(ReturnedAudio::Noise(P, 11)));
    auto orthogonal = [&](uint64_t seed) {
        std::vector<double> n = zeroMean(toDouble(ReturnedAudio::Noise(P, seed)));
        double nu = 0, uu = 0;
        for (int64_t i = 0; i < P; ++i) {
            nu += n[(size_t)i] * u[(size_t)i];
            uu += u[(size_t)i] * u[(size_t)i];
        }
        for (int64_t i = 0; i < P; ++i)
            n[(size_t)i] -= nu / uu * u[(size_t)i];
        return n;
    };
    const std::vector<double> n1 = orthogonal(12), n2 = orthogonal(13);

    for (const double rival : {0.5, 0.4}) {
        SCOPED_TRACE(rival);
        std::vector<float> d = ReturnedAudio::Noise(len, 14);
        for (float& v : d)
            v *= 0.3f;
        auto place = [&](int64_t at, const std::vector<double>& n, double rho) {
            // rho u + sqrt(1 - rho^2) n has correlation rho with u when |n| = |u|.
            double nn = 0, uu = 0;
            for (int64_t i = 0; i < P; ++i) {
                nn += n[(size_t)i] * n[(size_t)i];
                uu += u[(size_t)i] * u[(size_t)i];
            }
            const double k = std::sqrt(uu / nn) * std::sqrt(1.0 - rho * rho);
            for (int64_t i = 0; i < P; ++i)
                d[(size_t)(at + i)] = (float)(0.5 * (rho * u[(size_t)i] + k * n[(size_t)i]));
        };
        place(atPeak, n1, 0.6);
        place(atRival, n2, rival);
        std::vector<float> probe(u.begin(), u.end());
        for (float& v : probe)
            v *= 0.5f;
        const std::vector<int32_t> dq = ReturnedAudio::Quantised(dir, "D", d);
        const std::vector<int32_t> rq = ReturnedAudio::Quantised(dir, "R", probe);
        ASSERT_EQ((int64_t)rq.size(), P);

        const Correlation c = Correlate({rq.data(), P}, {dq.data(), (int64_t)dq.size()}, 0, P, 0, len);
        EXPECT_TRUE(c.ran);
        EXPECT_NEAR(c.forward, 0.6, 0.01);
        EXPECT_NEAR(c.forwardSecond, rival, 0.01);
        EXPECT_EQ(c.found, rival < 0.45);
        if (c.found) {
            EXPECT_FALSE(c.isReversed);
            EXPECT_EQ(c.lag, atPeak);
        }
    }
    EXPECT_FALSE(PeakAccepted(0.6, 0.5));
    EXPECT_TRUE(PeakAccepted(0.6, 0.4));
    EXPECT_TRUE(PeakAccepted(0.5, -0.3));
    EXPECT_FALSE(PeakAccepted(0.49, -2.0));
}

// Long files never grow the transform: the probe stops at 10 s and the
// window at the delivered clip with the returned clip's length and 10 s on
// either side, whatever lies beyond.
TEST(AudioMatch, CorrelationStaysInsideItsWindow)
{
    const std::string dir = TestEnv::MakeScratchDir("audio-match-bounds");
    const int64_t dLen = 80 * kRate, from = 35 * kRate, clipLen = 21 * kRate / 2;
    const std::vector<float> bursts = ReturnedAudio::Bursts(dLen, 5);
    const std::vector<int32_t> d = ReturnedAudio::Quantised(dir, "D", bursts);
    const std::vector<int32_t> r =
        ReturnedAudio::Quantised(dir, "R", ReturnedAudio::LowPass(Slice(bursts, from, from + clipLen), 0.7f));

    Clip c;
    c.clipSrc = 0;
    c.clipLen = clipLen;
    c.deliveredSrc = from;
    c.deliveredLen = clipLen;
    c.clipStart = from + 480;
    c.printPos = from;
    ResetTransformStats();
    const Outcome o = MatchClip(c, {r.data(), (int64_t)r.size()}, {d.data(), (int64_t)d.size()});
    EXPECT_EQ(o.kind, 2);
    EXPECT_NEAR((double)o.move, 480.0, 2.0);

    const int64_t P = kProbeMax;
    const int64_t S = (from + clipLen + clipLen + 10 * kRate + clipLen) - (from - clipLen - 10 * kRate);
    EXPECT_EQ(o.correlation.probe, P);
    EXPECT_EQ(o.correlation.searchLen, S);
    EXPECT_EQ(g_transformStats.largestProbe.load(), P);
    EXPECT_EQ(g_transformStats.largestWindow.load(), S);
    // The window goes through in blocks of about four times the probe, never one
    // transform larger than the whole window and probe would need.
    const int64_t B = TransformSize(S, P);
    EXPECT_EQ(g_transformStats.largestSize.load(), B);
    EXPECT_EQ(o.correlation.transformSize, B);
    EXPECT_GE(B, 4 * P);
    EXPECT_LT(B, 2 * (int64_t)kiss_fft_next_fast_size((int)((S + P + 1) / 2)));
    // Each block's transform serves both passes: a probe transform per pass,
    // then per block one forward and an inverse per pass.
    const int64_t blocks = (S - P + 1 + (B - P)) / (B - P + 1);
    EXPECT_EQ(g_transformStats.transforms.load(), 2 + 3 * blocks);
    // The size that transforms the fewest points: a window and probe that
    // fit one block go through whole; a 30 s clip's window (the delivered
    // file no longer than the clip) in two blocks of 2^20, a 110 s one in
    // three of 2^21.
    EXPECT_EQ(TransformSize(20000, 4096), 2 * (int64_t)kiss_fft_next_fast_size(12049));
    EXPECT_EQ(TransformSize(30 * kRate, P), int64_t(1) << 20);
    EXPECT_EQ(TransformSize(110 * kRate, P), int64_t(1) << 21);
}

// Peaks found block by block land on their lag wherever the blocks cut the
// window: the last lag of a block, the first of the next, and deep inside
// that one, forward and played backwards.
TEST(AudioMatch, PeaksAcrossBlocks)
{
    const int64_t P = 100000, S = 3000000;
    const int64_t B = TransformSize(S, P), perBlock = B - P + 1;
    ASSERT_LT(B, S);
    std::vector<int32_t> d((size_t)S);
    const std::vector<float> noise = ReturnedAudio::Noise(S, 81);
    for (int64_t i = 0; i < S; ++i)
        d[(size_t)i] = (int32_t)(noise[(size_t)i] * 1.0e9f);
    // One workspace for all: its plans serve every call of one size.
    Workspace space;
    for (const int64_t at : {perBlock - 1, perBlock, perBlock + 12345}) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(testing::Message() << at << (reversed ? " reversed" : ""));
            std::vector<int32_t> r(d.begin() + at, d.begin() + at + P);
            for (int32_t& v : r)
                v /= 2;
            if (reversed)
                std::reverse(r.begin(), r.end());
            const Correlation c = Correlate({r.data(), P}, {d.data(), S}, 0, P, 0, S, &space);
            EXPECT_TRUE(c.found);
            EXPECT_EQ(c.isReversed, reversed);
            EXPECT_EQ(c.lag, at);
            EXPECT_GT(c.score, 0.999);
            EXPECT_LT(reversed ? c.reversedSecond : c.forwardSecond, 0.05);
        }
    }
}

// Windows too big for the buffers' bound, or smaller than the probe, give
// up before anything is read or allocated.
TEST(AudioMatch, CorrelationGivesUpOutsideItsBounds)
{
    std::vector<int32_t> r(4096, 1000);
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = (int32_t)(i * 7919 % 2000000) - 1000000;
    // The count is past the data: a run that reads D would fault here.
    const Samples hugeD{r.data(), kCorrelationMaxSamples};
    ResetTransformStats();
    Correlation c = Correlate({r.data(), 4096}, hugeD, 0, 4096, 0, kCorrelationMaxSamples - 4095);
    EXPECT_FALSE(c.ran);
    EXPECT_EQ(c.forward, kNoScore);
    EXPECT_EQ(c.reversed, kNoScore);
    c = Correlate({r.data(), 4096}, {r.data(), 4096}, 0, 4096, 1, 4096);
    EXPECT_FALSE(c.ran);
    c = Correlate({r.data(), 4096}, {r.data(), 4096}, 0, 2047, 0, 4096);
    EXPECT_FALSE(c.ran);
    EXPECT_EQ(g_transformStats.transforms.load(), 0);
}

// Counts in a clip's own rate come to the comparison rate rounded, halves
// away from zero; a clip without a rate keeps its count.
TEST(AudioMatch, CountsConvertWithHalvesAwayFromZero)
{
    struct Row {
        int64_t count;
        double clipRate;
        int64_t rate;
        int64_t want;
    } rows[] = {
        {1, 96000.0, 48000, 1},       {3, 96000.0, 48000, 2},      {-3, 96000.0, 48000, -2},
        {441, 44100.0, 48000, 480},   {1000, 0.0, 48000, 1000},    {1000, -5.0, 48000, 1000},
        {int64_t(1) << 50, 48000.0, 48000, int64_t(1) << 50},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ToCompareRate(row.count, row.clipRate, row.rate), row.want) << row.count << " @ " << row.clipRate;
}

} // namespace
