#include "conform/reconform/HostPieces.h"
#include "conform/reconform/ReconformRun.h"

#include "tests/conform/support/ReturnedAudio.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace HostPieces;

constexpr int64_t kRate = 48000;

std::vector<float> Slice(const std::vector<float>& v, int64_t from, int64_t to)
{
    return std::vector<float>(v.begin() + from, v.begin() + to);
}

// A returned track of clips over files the delivery's writer wrote, and the
// run that judges its host pieces.
struct Track {
    std::string dir = TestEnv::MakeScratchDir("host-pieces");
    AafImportSession session;
    std::vector<int32_t> classes;
    ReconformSessionLoader loader = [](const std::string&, AafImportSession&) { return false; };
    ReconformRun run;

    Track() { session.tracks = {"FX 1"}; }

    std::string File(const std::string& name, const std::vector<float>& samples)
    {
        const std::string path = dir + "/" + name + ".wav";
        EXPECT_TRUE(ReturnedAudio::Write(path, samples));
        return path;
    }
    int32_t Add(const std::string& name, const std::string& path, int64_t start, int64_t length, int64_t src,
                int32_t cls)
    {
        AafImportClip c;
        c.trackName = "FX 1";
        c.clipName = name;
        c.path = path;
        c.start = start;
        c.length = length;
        c.sourceOffset = src;
        c.rate = (double)kRate;
        session.clips.push_back(c);
        classes.push_back(cls);
        return (int32_t)session.clips.size() - 1;
    }
    void Attach()
    {
        ReconformStartRun(run, session, loader);
        run.clipClass = classes;
        ReconformAttachHostPieces(run);
    }
    std::vector<int32_t> AttachedTo(int32_t clip) const
    {
        auto it = run.attachments.find(clip);
        return it == run.attachments.end() ? std::vector<int32_t>{} : it->second;
    }
};

constexpr int32_t kPlain = kReconformPlainClip, kPiece = kReconformHostPiece, kPrint = kReconformPrintClip;

// A fade-out the host rendered from the continuation of the clip before it:
// attached, the clip grown over it, its fade from where the gain first
// drops under 98 % of the settled gain to the end of the audible piece.
TEST(HostPieces, FadeOutPieceGrowsTheClipBeforeIt)
{
    Track t;
    t.session.startSeconds = 1.0;
    const std::vector<float> source = ReturnedAudio::Bursts(4 * kRate, 21);
    const std::string fa = t.File("A", source);
    const int64_t clipStart = 10 * kRate, clipLen = 2 * kRate;
    const int64_t hold = 2400, ramp = 21600, pieceLen = hold + ramp;
    std::vector<float> piece = Slice(source, clipLen, clipLen + pieceLen);
    for (int64_t k = hold; k < pieceLen; ++k)
        piece[(size_t)k] *= (float)(pieceLen - k) / (float)ramp;
    const int32_t a = t.Add("A", fa, clipStart, clipLen, 0, kPlain);
    const int32_t p = t.Add("Fade 1", t.File("Fade 1", piece), clipStart + clipLen, pieceLen, 0, kPiece);
    t.Attach();

    EXPECT_EQ(t.AttachedTo(a), std::vector<int32_t>{p});
    ASSERT_EQ(t.run.merges.count(a), 1u);
    const Merge& m = t.run.merges.at(a);
    EXPECT_EQ(m.pieces, 1);
    EXPECT_NEAR(m.start, 10.0 - 1.0, 1e-9);
    EXPECT_NEAR(m.essenceOffset, 0.0, 1e-9);
    EXPECT_NEAR(m.length, (double)(clipLen + pieceLen) / kRate, 0.001);
    EXPECT_EQ(m.fadeIn, 0.0f);
    // The ramp falls under 0.98 of its start 2 % of the way down.
    EXPECT_NEAR(m.fadeOut, 0.98 * (double)ramp / kRate, 0.001);
    EXPECT_EQ(t.run.used[(size_t)p], 1);
    EXPECT_EQ(t.run.plan.piecesAttached, 1);
    EXPECT_TRUE(t.run.plan.report.empty());
}

// Where each piece goes, and the line of every piece kept.
TEST(HostPieces, PiecesAttachOrStayWithTheirReason)
{
    const std::vector<float> left = ReturnedAudio::Bursts(3 * kRate, 31);
    const std::vector<float> right = ReturnedAudio::Bursts(3 * kRate, 32);
    const std::vector<float> other = ReturnedAudio::Bursts(3 * kRate, 33);
    const int64_t len = kRate, pieceLen = kRate / 2;

    // Clips: A [0, len) from left[0..), piece [len, len + pieceLen), B after it
    // from right[pieceLen + len..), both files long enough to reach over the piece.
    struct Row {
        const char* name;
        int32_t beforeClass, afterClass; // -1: no clip there
        std::function<std::vector<float>()> piece;
        int attachedTo;                  // 0 before, 1 after, -1 kept
        const char* line;                // the kept piece's report line
    };
    const Row rows[] = {
        {"silent", kPlain, kPlain, [&] { return std::vector<float>((size_t)pieceLen, 0.0f); }, 0, nullptr},
        {"the clip before's continuation", kPrint, kPrint, [&] { return Slice(left, len, len + pieceLen); }, 0,
         nullptr},
        {"the clip after's lead-in", kPlain, kPlain, [&] { return Slice(right, len, len + pieceLen); }, 1, nullptr},
        {"a crossfade of two print clips", kPrint, kPrint,
         [&] {
             std::vector<float> x((size_t)pieceLen);
             for (int64_t k = 0; k < pieceLen; ++k) {
                 const float g = (float)k / (float)pieceLen;
                 x[(size_t)k] = (1.0f - g) * left[(size_t)(len + k)] + g * right[(size_t)(len + k)];
             }
             return x;
         },
         0, nullptr},
        {"other audio between two print clips", kPrint, kPrint, [&] { return Slice(other, 0, pieceLen); }, -1,
         "kept \"Edit 1\" at 1.0000 s on \"FX 1\" as a clip - the clip before it: different audio; after it: "
         "different audio; not a mix of the two"},
        {"other audio between plain clips", kPlain, kPlain, [&] { return Slice(other, 0, pieceLen); }, -1,
         "kept \"Edit 1\" at 1.0000 s on \"FX 1\" as a clip - the clip before it: different audio; after it: "
         "different audio"},
        {"a crossfade too short to check", kPrint, kPrint, [&] { return Slice(other, 0, 200); }, -1,
         "kept \"Edit 1\" at 1.0000 s on \"FX 1\" as a clip - the clip before it: different audio; after it: "
         "different audio; a mix cannot be checked"},
        {"alone", -1, -1, [&] { return Slice(other, 0, pieceLen); }, -1,
         "kept \"Edit 1\" at 1.0000 s on \"FX 1\" as a clip - the clip before it: no clip; after it: no clip"},
        {"a clip before it only", kPlain, -1, [&] { return Slice(other, 0, pieceLen); }, -1,
         "kept \"Edit 1\" at 1.0000 s on \"FX 1\" as a clip - the clip before it: different audio; after it: no "
         "clip"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Track t;
        const std::vector<float> pieceAudio = row.piece();
        const int64_t pl = (int64_t)pieceAudio.size();
        int32_t before = -1, after = -1;
        if (row.beforeClass >= 0)
            before = t.Add("A", t.File("A", left), 0, len, 0, row.beforeClass);
        const int32_t p = t.Add("Edit 1", t.File("Edit 1", pieceAudio), len, pl, 0, kPiece);
        if (row.afterClass >= 0)
            after = t.Add("B", t.File("B", right), len + pl, len, len + pl, row.afterClass);
        t.Attach();

        const int32_t want = row.attachedTo == 0 ? before : row.attachedTo == 1 ? after : -1;
        if (want >= 0) {
            EXPECT_EQ(t.AttachedTo(want), std::vector<int32_t>{p});
            EXPECT_EQ(t.run.used[(size_t)p], 1);
            EXPECT_EQ(t.run.plan.piecesAttached, 1);
            EXPECT_TRUE(t.run.plan.report.empty());
        } else {
            EXPECT_TRUE(t.run.attachments.empty());
            EXPECT_EQ(t.run.used[(size_t)p], 0);
            ASSERT_EQ(t.run.plan.report.size(), 1u);
            EXPECT_EQ(t.run.plan.report[0], row.line);
        }
        // Print clips take their pieces without a merge: their events are made again.
        if (want >= 0 && t.classes[(size_t)want] == kPrint) {
            EXPECT_TRUE(t.run.merges.empty());
        }
    }
}

// A clip whose file ends inside its attached piece cannot be grown: the
// piece stays a clip and the report says why.
TEST(HostPieces, PiecesPastTheClipsEssenceStayClips)
{
    Track t;
    const std::vector<float> source = ReturnedAudio::Bursts(3 * kRate, 41);
    const int64_t len = kRate, pieceLen = kRate / 2, reach = kRate / 10;
    // The clip's file reaches a tenth of a second into the piece: enough to
    // know the piece is its audio, not enough to cover it.
    const int32_t a = t.Add("Door", t.File("Door", Slice(source, 0, len + reach)), 0, len, 0, kPlain);
    const int32_t p = t.Add("Fade 2", t.File("Fade 2", Slice(source, len, len + pieceLen)), len, pieceLen, 0, kPiece);
    t.Attach();

    EXPECT_EQ(t.AttachedTo(a), std::vector<int32_t>{p});
    EXPECT_TRUE(t.run.merges.empty());
    EXPECT_EQ(t.run.used[(size_t)p], 0);
    EXPECT_EQ(t.run.plan.piecesAttached, 0);
    ASSERT_EQ(t.run.plan.report.size(), 1u);
    EXPECT_EQ(t.run.plan.report[0], "kept the host pieces of \"Door\" as clips - its essence does not cover them");
}

// A print clip whose own file gives nothing is judged through its delivered
// file, where its anchor says its audio lies.
TEST(HostPieces, NeighbourJudgedThroughItsDeliveredFile)
{
    const std::vector<float> delivered = ReturnedAudio::Bursts(4 * kRate, 51);
    const int64_t len = kRate, pieceLen = kRate / 2, at = kRate / 2;
    for (const int32_t kind : {1, 2, 3}) {
        SCOPED_TRACE(kind);
        Track t;
        const std::string d = t.File("Delivered", delivered);
        std::vector<float> piece = Slice(delivered, at + len, at + len + pieceLen);
        if (kind == 3) {
            // Played backwards: the piece after the clip is what came before it.
            piece = Slice(delivered, at - pieceLen, at);
            std::reverse(piece.begin(), piece.end());
        }
        const int32_t a = t.Add("Print A", t.dir + "/gone.wav", 0, len, 0, kPrint);
        const int32_t p = t.Add("Edit 2", t.File("Edit 2", piece), len, pieceLen, 0, kPiece);
        Anchor an;
        an.kind = kind;
        an.found = true;
        an.score = kind == 2 ? 0.9 : 1.0;
        an.deliveredPath = d;
        an.deliveredZero = -at; // exact: delivered sample = t + at
        an.returnedZero = 0;    // correlated: returned sample 0 at time 0
        an.lag = at;            // forward: delivered = returned + at; reversed: delivered under returned sample len - 1
        an.usedEnd = len;
        ReconformStartRun(t.run, t.session, t.loader);
        t.run.clipClass = t.classes;
        t.run.anchors[a] = an;
        ReconformAttachHostPieces(t.run);
        EXPECT_EQ(t.AttachedTo(a), std::vector<int32_t>{p});
    }
}

// The sign test's thresholds: 98 % agreement over at least 16 loud
// reference samples; quiet reference samples and silent piece samples do
// not count; a silent piece goes with any reference.
TEST(HostPieces, VerdictThresholds)
{
    auto make = [](int64_t n, int64_t disagree, int32_t refLevel) {
        std::vector<int32_t> piece((size_t)n), ref((size_t)n);
        for (int64_t k = 0; k < n; ++k) {
            const int32_t s = (k % 2) ? 1 : -1;
            piece[(size_t)k] = s * 1000;
            ref[(size_t)k] = (k < disagree ? -s : s) * refLevel;
        }
        return std::make_pair(piece, ref);
    };
    struct Row {
        const char* name;
        int64_t n, disagree;
        int32_t refLevel;
        int want;
    } rows[] = {
        {"98 of 100 agree", 100, 2, 16384, 1},
        {"97 of 100 agree", 100, 3, 16384, 0},
        {"16 counted", 16, 0, 16384, 1},
        {"15 counted", 15, 0, 16384, -1},
        {"reference too quiet", 100, 0, 16383, -1},
    };
    for (const Row& row : rows) {
        auto [piece, ref] = make(row.n, row.disagree, row.refLevel);
        EXPECT_EQ(Verdict({piece.data(), (int64_t)piece.size()}, ref), row.want) << row.name;
    }
    // The most negative sample is loud too.
    std::vector<int32_t> negative(20, -5), fullScale(20, INT32_MIN);
    EXPECT_EQ(Verdict({negative.data(), 20}, fullScale), 1);
    std::vector<int32_t> silent(50, 0), ref(50, 1 << 20);
    EXPECT_EQ(Verdict({silent.data(), 50}, ref), 1);
    EXPECT_EQ(Verdict({silent.data(), 50}, {}), -1);
    EXPECT_EQ(Verdict({}, ref), -1);
}

// Timeline positions into a neighbour's files, 0 outside them and nothing
// when no position falls inside.
TEST(HostPieces, ReferencesMapPositionsIntoFiles)
{
    std::vector<int32_t> file(10);
    for (int i = 0; i < 10; ++i)
        file[(size_t)i] = 100 + i;
    EXPECT_EQ(OwnReference(4, 103, {file.data(), 10}, 100), (std::vector<int32_t>{103, 104, 105, 106}));
    EXPECT_EQ(OwnReference(4, 98, {file.data(), 10}, 100), (std::vector<int32_t>{0, 0, 100, 101}));
    EXPECT_EQ(OwnReference(4, 108, {file.data(), 10}, 100), (std::vector<int32_t>{108, 109, 0, 0}));
    EXPECT_TRUE(OwnReference(4, 110, {file.data(), 10}, 100).empty());
    EXPECT_TRUE(OwnReference(4, 96, {file.data(), 10}, 100).empty());

    Located exact{1, true, 1.0, 200, 0, 0, 0};
    EXPECT_EQ(DeliveredReference(3, 205, exact, {file.data(), 10}), (std::vector<int32_t>{105, 106, 107}));
    Located fwd{2, true, 0.9, 0, 50, 3, 0};
    EXPECT_EQ(DeliveredReference(3, 52, fwd, {file.data(), 10}), (std::vector<int32_t>{105, 106, 107}));
    fwd.score = 0.89;
    EXPECT_TRUE(DeliveredReference(3, 52, fwd, {file.data(), 10}).empty());
    Located rev{3, true, 0.6, 0, 50, 2, 8};
    // usedEnd + returnedZero + lag - t - 1 = 59 - t
    EXPECT_EQ(DeliveredReference(3, 52, rev, {file.data(), 10}), (std::vector<int32_t>{107, 106, 105}));
    EXPECT_TRUE(DeliveredReference(3, 70, rev, {file.data(), 10}).empty());
}

// The mix test fits each block of 128 to a positive mix; a negative gain
// scores 0, quiet blocks are skipped, and two scored blocks are needed.
TEST(HostPieces, MixTestBlocks)
{
    const std::vector<float> fa = ReturnedAudio::Noise(1024, 61), fb = ReturnedAudio::Noise(1024, 62);
    auto ints = [](const std::vector<float>& v, float g) {
        std::vector<int32_t> out;
        for (float x : v)
            out.push_back((int32_t)std::lround(x * g * 1.0e9));
        return out;
    };
    const std::vector<int32_t> a = ints(fa, 1.0f), b = ints(fb, 1.0f);
    std::vector<int32_t> mixed(1024), inverted(1024);
    for (size_t k = 0; k < 1024; ++k) {
        mixed[k] = (int32_t)(0.3 * a[k] + 0.6 * b[k]);
        inverted[k] = (int32_t)(0.5 * a[k] - 0.5 * b[k]);
    }
    Mix m = MixTest({mixed.data(), 1024}, a, b);
    EXPECT_TRUE(m.checked);
    EXPECT_TRUE(m.isMix);
    EXPECT_EQ(m.blocks, 8);
    EXPECT_NEAR(m.median, 1.0, 1e-6);

    m = MixTest({inverted.data(), 1024}, a, b);
    EXPECT_TRUE(m.checked);
    EXPECT_FALSE(m.isMix);
    EXPECT_EQ(m.median, 0.0);

    // Quiet except the first block: one block scored cannot decide.
    std::vector<int32_t> quiet(1024, 0);
    for (size_t k = 0; k < 128; ++k)
        quiet[k] = mixed[k];
    m = MixTest({quiet.data(), 1024}, a, b);
    EXPECT_FALSE(m.checked);
    EXPECT_EQ(m.blocks, 1);
    // The partial last block is dropped: 255 samples are one block.
    m = MixTest({mixed.data(), 255}, a, b);
    EXPECT_FALSE(m.checked);
    EXPECT_FALSE(MixTest({mixed.data(), 1024}, a, {}).checked);
}

// Too few loud pairs cannot measure a fade; none at all means no fade; a
// settled gain of zero or below cannot either.
TEST(HostPieces, FadeNeedsEnoughLoudPairs)
{
    std::vector<int32_t> clip(200, 1 << 20);
    std::vector<int32_t> piece(31, 1 << 19);
    EXPECT_EQ(FadeLength({{{piece.data(), 31}, 10}}, {clip.data(), 200}, 0, false, 0, 41), -1);
    piece.assign(32, 1 << 19);
    EXPECT_EQ(FadeLength({{{piece.data(), 32}, 10}}, {clip.data(), 200}, 0, false, 0, 42), 0);
    piece.assign(32, 1000);
    EXPECT_EQ(FadeLength({{{piece.data(), 32}, 10}}, {clip.data(), 200}, 0, false, 0, 42), 0);
    piece.assign(40, -(1 << 19));
    EXPECT_EQ(FadeLength({{{piece.data(), 40}, 10}}, {clip.data(), 200}, 0, false, 0, 50), -1);
    // A head fade: gain 0.25 rising to a settled 0.5 at position 30.
    piece.assign(60, 1 << 19);
    for (int k = 0; k < 20; ++k)
        piece[(size_t)k] = 1 << 18;
    EXPECT_EQ(FadeLength({{{piece.data(), 60}, 10}}, {clip.data(), 200}, 0, true, 10, 70), 20);
}

} // namespace
