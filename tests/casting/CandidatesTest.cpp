#include "casting/Candidates.h"
#include "casting/ScoreFile.h"
#include "library/LibraryState.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

std::vector<const AudioFileInfo*> PoolOf(const SFXLibrary& lib)
{
    std::vector<const AudioFileInfo*> pool;
    for (const AudioFileInfo& f : lib.files)
        pool.push_back(&f);
    return pool;
}

// Files that differ only in length, so their scores are distinct and ordered.
SFXLibrary Lengths(int count)
{
    SyntheticLibrary::Builder b("Len");
    for (int i = 0; i < count; i++) {
        AudioFileInfo& f = b.Add("f" + std::to_string(i));
        SyntheticLibrary::SetWeight(f, 0.5f);
        f.duration = 0.2f + 0.01f * (float)i;
        f.crestDb = 12.0f;
    }
    return b.Build();
}

std::vector<const AudioFileInfo*> Files(const std::vector<FileCandidate>& list)
{
    std::vector<const AudioFileInfo*> out;
    for (const FileCandidate& c : list)
        out.push_back(c.file);
    return out;
}

bool InCandidateOrder(const std::vector<FileCandidate>& list)
{
    for (size_t i = 1; i < list.size(); i++)
        if (CandidateBefore(list[i], list[i - 1]))
            return false;
    return true;
}

} // namespace

TEST(ScoreFileTest, KeywordsWeightAndLengthRules)
{
    AudioFileInfo f = SyntheticLibrary::Record("/lib", "door slam");
    SyntheticLibrary::SetWeight(f, 0.5f);
    const std::vector<KeywordToken> none;
    auto score = [&](float target, const char* words) {
        return ScoreFile(f, target, 1.0f, ShapeType::Spot, TokenizeKeywords(words), 0.5f, nullptr, -1.0f, 0, nullptr);
    };
    // No words, no target: still scored by length, character and shape.
    EXPECT_GT(score(-1.0f, ""), 20.0f);
    EXPECT_GT(score(0.5f, "door"), 0.0f);
    EXPECT_EQ(score(0.5f, "-door"), 0.0f);
    EXPECT_EQ(score(0.5f, "glass"), 0.0f); // a positive word that matches nothing
    // Only excluded words: no positive words, so the keyword weight stays 50.
    EXPECT_FLOAT_EQ(score(0.5f, "-glass"), score(0.5f, ""));

    // 0.45 from the wanted position: out without positive words, in with them.
    f.weight = 0.8f * 0.3f + 0.1f + 0.45f;
    EXPECT_EQ(score(0.3f, ""), 0.0f);
    EXPECT_GT(score(0.3f, "door"), 0.0f);

    // A given mask value stands in for the file's own keyword value.
    const float masked = -1.0f, matched = 50.0f;
    const auto door = TokenizeKeywords("door");
    EXPECT_EQ(ScoreFile(f, -1.0f, 1.0f, ShapeType::Spot, door, 0.5f, nullptr, -1.0f, 0, &masked), 0.0f);
    EXPECT_FLOAT_EQ(ScoreFile(f, -1.0f, 1.0f, ShapeType::Spot, door, 0.5f, nullptr, -1.0f, 0, &matched),
                    ScoreFile(f, -1.0f, 1.0f, ShapeType::Spot, door, 0.5f, nullptr, -1.0f, 0, nullptr));

    // Bloom and Contour scale a much too short file down (here its keyword
    // score of 50 to 2.5); Spot does not.
    AudioFileInfo s = f;
    s.duration = 0.1f;
    const float spot = ScoreFile(s, -1.0f, 2.0f, ShapeType::Spot, door, 0.5f, nullptr, -1.0f, 0, nullptr);
    const float bloom = ScoreFile(s, -1.0f, 2.0f, ShapeType::Bloom, door, 0.5f, nullptr, -1.0f, 0, nullptr);
    EXPECT_GT(spot - bloom, 40.0f);

    // A length of zero asked of a zero-length file gives a number.
    s.duration = 0.0f;
    EXPECT_FALSE(std::isnan(ScoreFile(s, 0.5f, 0.0f, ShapeType::Spot, none, 0.5f, nullptr, -1.0f, 0, nullptr)));
}

TEST(ScoreFileTest, ToneContrastAndBandComplement)
{
    AudioFileInfo f = SyntheticLibrary::Record("/lib", "tone");
    SyntheticLibrary::SetWeight(f, 0.5f);
    f.flatness = 0.9f; // noisy: tone near 0.77
    const std::vector<KeywordToken> none;
    const float alone = ScoreFile(f, 0.5f, 1.0f, ShapeType::Spot, none, 0.5f, nullptr, -1.0f, 0, nullptr);
    const float unlike = ScoreFile(f, 0.5f, 1.0f, ShapeType::Spot, none, 0.5f, nullptr, 0.1f, 1, nullptr);
    const float alike = ScoreFile(f, 0.5f, 1.0f, ShapeType::Spot, none, 0.5f, nullptr, ToneOf(f), 2, nullptr);
    EXPECT_GT(unlike, alone);
    EXPECT_LT(alike, alone); // same tone as two chosen layers: scaled by 0.7

    // What already sounds in the file's own bands lowers it; empty bands raise it.
    const float busy[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    const float quiet[5] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    const float withBusy = ScoreFile(f, 0.5f, 1.0f, ShapeType::Spot, none, 0.5f, busy, -1.0f, 0, nullptr);
    const float withQuiet = ScoreFile(f, 0.5f, 1.0f, ShapeType::Spot, none, 0.5f, quiet, -1.0f, 0, nullptr);
    EXPECT_LT(withBusy, alone);
    EXPECT_GT(withQuiet, alone);
}

// Runs the eight-lane forms in eight-lane registers (where the processor has
// them) or as two fours, for its lifetime.
struct ScoreEightLanesAs {
    bool was;
    explicit ScoreEightLanesAs(bool wide) : was(g_scoreEightLanes.load()) { g_scoreEightLanes = wide && was; }
    ~ScoreEightLanesAs() { g_scoreEightLanes = was; }
};

// The exponentials four and eight at a time give std::exp's bits: over a
// spread of every size of float in the range scores use, and at the edges
// where the lanes hand over to std::exp.
TEST(ScoreFileTest, ExponentialsInLanesAreStdExp)
{
    std::vector<float> xs = {0.0f, -0.0f, -60.0f, 30.0f, std::nextafter(-60.0f, -100.0f), std::nextafter(30.0f, 99.0f),
                             -103.0f, -110.0f, 88.5f, 1e-40f, -1e-40f, INFINITY, -INFINITY, NAN, -2.5f, -4.0f};
    uint32_t bits = 0;
    for (uint32_t step = 0; step < 400000; step++) { // walks the bit patterns of -60..30 and past
        float x;
        bits += 21911u;
        std::memcpy(&x, &bits, sizeof(x));
        if (x >= -70.0f && x <= 40.0f)
            xs.push_back(x);
    }
    for (size_t i = 0; i + 4 <= xs.size(); i += 4) {
        float got[4];
        ScoreExp4(&xs[i], got);
        for (int l = 0; l < 4; l++) {
            const float want = std::exp(xs[i + (size_t)l]);
            ASSERT_EQ(std::memcmp(&got[l], &want, sizeof(float)), 0) << "x = " << xs[i + (size_t)l];
        }
    }
    for (bool wide : {true, false}) {
        const ScoreEightLanesAs lanes(wide);
        for (size_t i = 0; i + 8 <= xs.size(); i += 8) {
            float got[8];
            ScoreExp8(&xs[i], got);
            for (int l = 0; l < 8; l++) {
                const float want = std::exp(xs[i + (size_t)l]);
                ASSERT_EQ(std::memcmp(&got[l], &want, sizeof(float)), 0) << "x = " << xs[i + (size_t)l] << " wide " << wide;
            }
        }
    }
}

// A weight's terms found four or eight files at once are each file's own terms, bit
// for bit, for every kind of query and files near, far and without numbers.
TEST(ScoreFileTest, WeightTermsInLanesAreTheOneByOneTerms)
{
    SyntheticLibrary::Builder b("Gen");
    SFXLibrary lib = b.Generate(400, 7).Build();
    lib.files[3].weight = NAN;
    lib.files[5].bandEnergy[2] = NAN;
    for (float& e : lib.files[8].bandEnergy)
        e = 0.0f;
    lib.files[9].weight = 0.92f;
    const CharCalibration cal;
    std::vector<ScoreFields> fields;
    for (const AudioFileInfo& f : lib.files)
        fields.push_back(ScoreFieldsOf(f, cal));
    const float profile[5] = {0.2f, 0.5f, 0.1f, 0.0f, 0.3f};
    struct Case {
        const char* words;
        float target;
    } cases[] = {{"door", 0.5f}, {"door", 0.05f}, {"", 0.7f}, {"-door", 0.3f}, {"door", -1.0f}, {"", -1.0f},
                 {"+metal heavy", 1.0f}, {"", 0.0f}};
    for (const Case& c : cases) {
        const std::vector<KeywordToken> tokens = TokenizeKeywords(c.words);
        const ScoreQuery q = MakeScoreQuery(c.target, 1.0f, ShapeType::Spot, tokens, 0.5f, profile, -1.0f, 0);
        // 8 lanes in eight-lane registers, 8 as two fours, and 4.
        for (int form = 0; form < 3; form++) {
            const ScoreEightLanesAs lanes(form == 0);
            const size_t n = form == 2 ? 4 : 8;
            for (size_t i = 0; i + n <= fields.size(); i += n) {
                const ScoreFields* files[8];
                for (size_t l = 0; l < 8; l++)
                    files[l] = &fields[std::min(i + l, fields.size() - 1)];
                WeightTerms got[8];
                if (n == 4)
                    WeightTermsOf4(q, files, got);
                else
                    WeightTermsOf8(q, files, got);
                for (size_t l = 0; l < n; l++) {
                    const WeightTerms want = WeightTermsOf(q, *files[l]);
                    EXPECT_EQ(got[l].out, want.out) << c.words << " " << c.target << " #" << i + l << " form " << form;
                    EXPECT_EQ(std::memcmp(&got[l].K, &want.K, sizeof(float)), 0) << c.words << " #" << i + l << " form " << form;
                    EXPECT_EQ(std::memcmp(&got[l].S, &want.S, sizeof(float)), 0) << c.words << " #" << i + l << " form " << form;
                    EXPECT_EQ(std::memcmp(&got[l].E, &want.E, sizeof(float)), 0) << c.words << " #" << i + l << " form " << form;
                    EXPECT_EQ(std::memcmp(&got[l].R, &want.R, sizeof(float)), 0) << c.words << " #" << i + l << " form " << form;
                }
            }
        }
    }
}

// Scores formed four or eight files at once are each file's own score, bit for bit,
// over every shape, with and without a weight, occupancy, tone and words,
// for files of every length and keyword values that rule files out.
TEST(ScoreFileTest, ScoresInLanesAreTheOneByOneScores)
{
    SyntheticLibrary::Builder b("Gen");
    SFXLibrary lib = b.Generate(240, 11).Build();
    for (size_t i = 0; i < lib.files.size(); i++)
        lib.files[i].duration = 0.05f * (float)(i % 60); // shorter and longer than wanted, and 0
    lib.files[3].duration = NAN;
    lib.files[4].weight = NAN;
    lib.files[6].timeCentroid = NAN;
    lib.files[7].bandEnergy[1] = NAN;
    const CharCalibration cal;
    std::vector<ScoreFields> fields;
    for (const AudioFileInfo& f : lib.files)
        fields.push_back(ScoreFieldsOf(f, cal));
    const float kwValues[] = {0.6f, 0.0f, 0.005f, -1.0f, 1.2f, 0.01f, NAN};
    const float profile[5] = {0.3f, 0.9f, 0.05f, 0.6f, 0.0f};
    const float faint[5] = {0.001f, 0.0f, 0.005f, 0.0f, 0.0f};
    const ShapeType shapes[] = {ShapeType::Spot,    ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill,
                                ShapeType::Scatter, ShapeType::Clip,  ShapeType::Bed};
    struct Case {
        const char* words;
        float target, duration;
        const float* profile;
        float tone;
        int chosen;
    } cases[] = {
        {"door", 0.5f, 1.0f, profile, 0.4f, 2},   {"", -1.0f, 0.8f, nullptr, -1.0f, 0},
        {"-door", 0.2f, 2.0f, profile, 0.6f, 1},  {"+metal heavy", 0.9f, 0.0f, faint, 0.1f, 3},
        {"door", -1.0f, 1.5f, profile, 0.0f, 1},  {"", 0.0f, 0.5f, profile, 0.3f, 2},
    };
    for (const Case& c : cases)
        for (ShapeType shape : shapes) {
            const std::vector<KeywordToken> tokens = TokenizeKeywords(c.words);
            const ScoreQuery q = MakeScoreQuery(c.target, c.duration, shape, tokens, 0.6f, c.profile, c.tone, c.chosen);
            std::vector<WeightTerms> terms;
            for (const ScoreFields& f : fields)
                terms.push_back(WeightTermsOf(q, f));
            // 8 lanes in eight-lane registers, 8 as two fours, and 4.
            for (int form = 0; form < 3; form++) {
                const ScoreEightLanesAs lanes(form == 0);
                const size_t n = form == 2 ? 4 : 8;
                for (size_t i = 0; i + n <= fields.size(); i += n) {
                    const ScoreFields* files[8];
                    const WeightTerms* filesTerms[8];
                    float kw[8], got[8];
                    for (size_t l = 0; l < 8; l++) {
                        const size_t at = std::min(i + l, fields.size() - 1);
                        files[l] = &fields[at];
                        filesTerms[l] = &terms[at];
                        kw[l] = kwValues[(i / 4 + l) % std::size(kwValues)];
                    }
                    if (n == 4)
                        ScoreFieldsFor4(q, files, kw, filesTerms, got);
                    else
                        ScoreFieldsFor8(q, files, kw, filesTerms, got);
                    for (size_t l = 0; l < n; l++) {
                        const float want = ScoreFieldsFor(q, *files[l], kw[l], *filesTerms[l]);
                        ASSERT_EQ(std::memcmp(&got[l], &want, sizeof(float)), 0) << c.words << " shape " << (int)shape << " #"
                                                                                << i + l << " form " << form << ": " << got[l]
                                                                                << " vs " << want;
                    }
                }
            }
            // The same files in columns, their terms found on the way, in
            // eight-lane registers and as fours.
            const size_t stride = fields.size() + 16; // longer than the files scored
            std::vector<float> cols((size_t)ScoreColumn::Count * stride, -7.0f), kw(stride), got(stride);
            const size_t n = fields.size() - fields.size() % 8;
            for (size_t i = 0; i < n; i += 8) { // put eight at a time, and one by one
                const ScoreEightLanesAs lanes(i % 16 == 0);
                const ScoreFields* eight[8];
                for (size_t l = 0; l < 8; l++)
                    eight[l] = &fields[i + l];
                if (i % 24 == 16)
                    for (size_t l = 0; l < 8; l++)
                        ScoreColumnsPut(cols.data(), i + l, fields[i + l]);
                else
                    ScoreColumnsPut8(cols.data(), i, eight);
            }
            for (size_t i = 0; i < n; i++)
                kw[i] = kwValues[(i / 3) % std::size(kwValues)];
            // Terms found on the way, found and kept, and read from those kept.
            std::vector<float> kept(4 * stride);
            std::vector<uint8_t> keptOut(stride + 8);
            for (int form = 0; form < 6; form++) {
                const ScoreEightLanesAs lanes(form % 2 == 1);
                const int keep = form / 2;
                std::fill(got.begin(), got.end(), -3.0f);
                ScoreColumnsFor(q, cols.data(), kw.data(), n, got.data(), keep ? kept.data() : nullptr,
                                keep ? keptOut.data() : nullptr, keep == 2);
                for (size_t i = 0; i < n; i++) {
                    const float want = ScoreFieldsFor(q, fields[i], kw[i]);
                    ASSERT_EQ(std::memcmp(&got[i], &want, sizeof(float)), 0) << c.words << " shape " << (int)shape << " #"
                                                                           << i << " columns, form " << form << ": "
                                                                           << got[i] << " vs " << want;
                }
            }
        }
}

TEST(FindCandidates, CountsVariationAndFallback)
{
    SFXLibrary lib = Lengths(100);
    const std::vector<const AudioFileInfo*> pool = PoolOf(lib);
    const std::vector<KeywordToken> none;
    struct Case { size_t poolSize; int count; size_t want; } cases[] = {
        {100, 7, 7},   // under 8: never varies
        {9, 8, 9},     // the one draw can only be the ninth
        {100, 16, 20}, // best 16 plus 4 draws
        {100, 100, 100},
        {100, 200, 100},
        {100, 0, 0},
        {12, 8, 10},
    };
    for (const Case& c : cases) {
        Engine e;
        e.variationSeed = 12345;
        std::vector<const AudioFileInfo*> p(pool.begin(), pool.begin() + (ptrdiff_t)c.poolSize);
        auto list = e.FindCandidates(p, 0.5f, 2.0f, ShapeType::Spot, none, c.count, 0.5f, nullptr, -1.0f, 0);
        EXPECT_EQ(list.size(), c.want) << c.poolSize << " / " << c.count;
        EXPECT_TRUE(InCandidateOrder(list));
        // The best min(count, n) are always there, ahead of the draws.
        if (c.count > 0 && c.want > 0) {
            EXPECT_EQ(list[0].file, pool[c.poolSize - 1]); // the longest is closest to 2 s
        }
    }

    // Everything at 5 or below: the best alone, with its own score (at least 0.01).
    SyntheticLibrary::Builder weak("Weak");
    for (int i = 0; i < 3; i++) {
        AudioFileInfo& f = weak.Add("w" + std::to_string(i));
        SyntheticLibrary::SetWeight(f, 0.5f);
        f.duration = 0.01f * (float)(i + 1); // far too short for a Bloom
        f.timeCentroid = 1.0f;
    }
    SFXLibrary w = weak.Build();
    Engine e;
    const auto wp = PoolOf(w);
    const float raw = ScoreFile(w.files[2], -1.0f, 10.0f, ShapeType::Bloom, none, 1.0f, nullptr, -1.0f, 0, nullptr);
    ASSERT_GT(raw, 0.0f);
    ASSERT_LE(raw, 5.0f);
    auto lone = e.FindCandidates(wp, -1.0f, 10.0f, ShapeType::Bloom, none, 8, 1.0f, nullptr, -1.0f, 0);
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(lone[0].file, &w.files[2]);
    EXPECT_FLOAT_EQ(lone[0].score, raw);

    // Excluded by keywords or banned: never a candidate, not even alone.
    auto excluded = e.FindCandidates(wp, -1.0f, 10.0f, ShapeType::Bloom, TokenizeKeywords("-w2 -w1 -w0"), 8, 1.0f,
                                     nullptr, -1.0f, 0);
    EXPECT_TRUE(excluded.empty());
    e.BanFile(w.files[2].path, "");
    auto banned = e.FindCandidates(wp, -1.0f, 10.0f, ShapeType::Bloom, none, 8, 1.0f, nullptr, -1.0f, 0);
    ASSERT_EQ(banned.size(), 1u);
    EXPECT_EQ(banned[0].file, &w.files[1]);
}

TEST(FindCandidates, UsageAvoidanceAndWeightAny)
{
    SFXLibrary lib = Lengths(20);
    const auto pool = PoolOf(lib);
    const std::vector<KeywordToken> none;
    Engine e;
    const AudioFileInfo& f = lib.files[19];
    const float raw = ScoreFile(f, 0.5f, 2.0f, ShapeType::Spot, none, 0.5f, nullptr, -1.0f, 0, nullptr);
    e.usageTable[f.path] = 1.0f;
    e.recastAvoid.insert(f.path);
    auto list = e.FindCandidates(pool, 0.5f, 2.0f, ShapeType::Spot, none, 20, 0.5f, nullptr, -1.0f, 0);
    bool seen = false;
    for (const FileCandidate& c : list) {
        if (c.file == &f) {
            seen = true;
            EXPECT_FLOAT_EQ(c.score, raw * 0.15f / 1.8f);
        }
    }
    EXPECT_TRUE(seen);
    // Heavy use never takes a file below a quarter of its score.
    e.recastAvoid.clear();
    e.usageTable[f.path] = 100.0f;
    list = e.FindCandidates(pool, 0.5f, 2.0f, ShapeType::Spot, none, 20, 0.5f, nullptr, -1.0f, 0);
    for (const FileCandidate& c : list) {
        if (c.file == &f) {
            EXPECT_FLOAT_EQ(c.score, raw * 0.25f);
        }
    }

    // weightAny: the wanted weight is ignored, so a file far from it stays.
    AudioFileInfo far = lib.files[0];
    SyntheticLibrary::SetWeight(far, 1.0f);
    std::vector<const AudioFileInfo*> one = {&far};
    EXPECT_TRUE(e.FindCandidates(one, 0.0f, 2.0f, ShapeType::Spot, none, 4, 0.5f, nullptr, -1.0f, 0).empty());
    e.castWeightAny = true;
    EXPECT_EQ(e.FindCandidates(one, 0.0f, 2.0f, ShapeType::Spot, none, 4, 0.5f, nullptr, -1.0f, 0).size(), 1u);
}

// Variation is random by design: a preset seed or a pinned clock repeats it,
// while two unpinned runs differ.
TEST(FindCandidates, VariationRepeatsForASeedAndDiffersOtherwise)
{
    SFXLibrary lib = Lengths(400);
    const auto pool = PoolOf(lib);
    const std::vector<KeywordToken> none;
    auto cast = [&](Engine& e) {
        std::vector<std::vector<const AudioFileInfo*>> draws;
        for (int i = 0; i < 4; i++)
            draws.push_back(Files(e.FindCandidates(pool, 0.5f, 5.0f, ShapeType::Spot, none, 16, 0.5f, nullptr, -1.0f, 0)));
        return draws;
    };
    Engine a, b;
    a.variationSeed = b.variationSeed = 99;
    EXPECT_EQ(cast(a), cast(b));
    EXPECT_EQ(a.variationSeed, b.variationSeed);
    {
        SeamPins::Clocks pin;
        Engine c, d;
        EXPECT_EQ(cast(c), cast(d));
        EXPECT_EQ(c.variationSeed & 1u, 1u);
    }
    Engine c, d;
    c.variationSeed = 0;
    d.variationSeed = 0;
    const auto first = cast(c);
    // The monotonic clock has moved on between the two seeds.
    d.variationSeed = 0;
    const auto second = cast(d);
    EXPECT_NE(c.variationSeed, d.variationSeed);
    EXPECT_NE(first, second);
}

TEST(SegmentReusePenaltyTest, NearAndFrequentUsesCostMore)
{
    auto seg = [](const std::string& id, float time, uint64_t group = 0) {
        UsedSegment s;
        s.identity = id;
        s.time = time;
        s.groupKey = group;
        return s;
    };
    const std::vector<UsedSegment> none;
    struct Case { std::vector<float> uses; float want; } cases[] = {
        {{}, 1.0f},
        {{10.0f}, 0.075f},            // under 3 s, once
        {{13.5f, 40.0f}, 0.1f},       // 3-5 s, twice
        {{2.0f, 3.0f, 4.0f}, 0.25f},  // 5-12 s, three times
        {{30.0f, 40.0f, 50.0f, 60.0f}, 0.3f},
    };
    for (const Case& c : cases) {
        std::vector<UsedSegment> session;
        SessionSegments indexed;
        for (float t : c.uses)
            session.push_back(seg("/a.wav", t));
        session.push_back(seg("/other.wav", 10.0f));
        session.push_back(seg("/a.wav", NAN)); // a NaN time counts, never as near
        for (const UsedSegment& s : session)
            indexed.Add(s);
        const float want = SegmentReusePenalty("/a.wav", none, session, 10.0f, 0);
        EXPECT_EQ(SegmentReusePenalty("/a.wav", none, indexed, 10.0f, 0), want) << c.uses.size();
    }
    for (const Case& c : cases) {
        std::vector<UsedSegment> session;
        for (float t : c.uses)
            session.push_back(seg("/a.wav", t));
        session.push_back(seg("/other.wav", 10.0f));
        EXPECT_FLOAT_EQ(SegmentReusePenalty("/a.wav", none, session, 10.0f, 0), c.want) << c.uses.size();
    }
    // A reel's thousands of sounds: the index grows as sounds come (and after
    // room was made for fewer), and still finds each one's uses in order.
    {
        std::vector<UsedSegment> session;
        SessionSegments indexed;
        EXPECT_EQ(indexed.Of("/s1.wav"), nullptr);
        indexed.Reserve(10);
        for (int k = 0; k < 900; k++)
            session.push_back(seg("/s" + std::to_string((k * 7) % 300) + ".wav", (float)(k % 40)));
        for (const UsedSegment& s : session)
            indexed.Add(s);
        EXPECT_EQ(indexed.size(), session.size());
        for (int id = 0; id < 301; id++) {
            const std::string path = "/s" + std::to_string(id) + ".wav";
            EXPECT_EQ(SegmentReusePenalty(path, none, indexed, 17.5f, 0),
                      SegmentReusePenalty(path, none, session, 17.5f, 0))
                << path;
        }
        const std::vector<UsedSegment>* uses = indexed.Of("/s7.wav");
        ASSERT_NE(uses, nullptr);
        ASSERT_EQ(uses->size(), 3u);
        EXPECT_EQ((*uses)[0].time, 1.0f); // k = 1, 301, 601 in cast order
        EXPECT_EQ((*uses)[1].time, 21.0f);
        EXPECT_EQ((*uses)[2].time, 1.0f);
    }
    // Used by the event itself, directly or through its set: never again.
    EXPECT_EQ(SegmentReusePenalty("/a.wav", {seg("/a.wav", 0.0f)}, none, 10.0f, 0), 0.0f);
    EXPECT_EQ(SegmentReusePenalty("/b.wav", {seg("/x.wav", 0.0f, 7)}, none, 10.0f, 7), 0.0f);

    SyntheticLibrary::Builder b("Sets");
    b.AddSet("Rain", 6);
    SFXLibrary lib = b.Build();
    EXPECT_EQ(SegmentReusePenalty(lib.files[3].path, {seg(MultiMonoAssembly::SetIdentity(lib.files[0].path), 0.0f)},
                                  none, 10.0f, 0),
              0.0f);
    MultiMonoAssembly::Reg().byPath.clear();
}

TEST(CandidateOrder, SoundCharacterAndUsage)
{
    FileCandidate a{nullptr, NAN}, b{nullptr, 3.0f}, c{nullptr, 1.0f};
    EXPECT_TRUE(CandidateBefore(a, b));
    EXPECT_TRUE(CandidateBefore(b, c));
    EXPECT_FALSE(CandidateBefore(a, a));

    AudioFileInfo f = SyntheticLibrary::Record("/lib", "x");
    f.flatness = NAN;
    EXPECT_EQ(Engine::MaterialContinuity(f), 0.0f);
    f.flatness = 1.0f;
    f.flux = 0.0f;
    EXPECT_FLOAT_EQ(Engine::MaterialContinuity(f), 0.85f);

    AudioFileInfo g = f;
    g.centroid = f.centroid + 0.5f;
    SoundWeights w;
    w.w[0] = 3.0f;
    w.w[1] = 2.0f;
    EXPECT_FLOAT_EQ(SoundDistance(SoundFeaturesOf(f), SoundFeaturesOf(g), w), 2.0f * 0.25f);
    EXPECT_FLOAT_EQ(SoundFeaturesOf(f).v[0], 0.2f); // no band levels: even shares

    Engine e;
    ResultBlock r;
    r.filepath = "/a.wav";
    r.procMode = ProcMode::Alloy;
    r.alloySources.Edit().mid.filepath = "/m.wav";
    r.alloySources.Edit().env.filepath = "/a.wav";
    r.scatterParts.Edit().sources.push_back({});
    r.scatterParts.Edit().sources.back().filepath = "/s.wav";
    e.NoteCast(r);
    EXPECT_FLOAT_EQ(e.usageTable["/a.wav"], 2.0f);
    EXPECT_FLOAT_EQ(e.usageTable["/m.wav"], 1.0f);
    EXPECT_FLOAT_EQ(e.usageTable["/s.wav"], 1.0f);
    EXPECT_EQ(e.usageTable.count(""), 0u);
}

// The radix sort of long lists must give exactly the comparison sort's order,
// equal scores in their first order, NaN first, -0 equal to +0.
TEST(CandidateOrder, LongListsSortLikeTheComparisonSort)
{
    static AudioFileInfo s_files[4000];
    const float special[] = {NAN, -NAN, 0.0f, -0.0f, INFINITY, -INFINITY, 1e-40f, -1e-40f, 5.0f, -5.0f};
    uint32_t s = 7;
    for (size_t n : {10u, 511u, 512u, 4000u}) {
        std::vector<FileCandidate> list;
        for (size_t i = 0; i < n; i++) {
            s = s * 1664525u + 1013904223u;
            float v = (s >> 28) < 3 ? special[(s >> 8) % 10] : (float)((s >> 8) % 200) * 0.25f - 10.0f;
            list.push_back({&s_files[i], v});
        }
        std::vector<FileCandidate> want = list;
        std::stable_sort(want.begin(), want.end(), CandidateBefore);
        SortCandidates(list);
        ASSERT_EQ(Files(list), Files(want)) << n;
    }
}

// Large pools are scored on several threads; the choice must be the one a
// single thread makes, with and without keywords, bans and usage.
TEST(FindCandidates, SameChoiceOnOneOrManyThreads)
{
    SyntheticLibrary::Builder b("Gen");
    SFXLibrary lib = b.Generate(9000, 21).Build();
    const auto pool = PoolOf(lib);
    for (const char* words : {"", "door -wood", "+glass"}) {
        const std::vector<KeywordToken> tokens = TokenizeKeywords(words);
        std::vector<std::vector<const AudioFileInfo*>> picks;
        for (unsigned threads : {1u, 2u, 16u}) {
            SeamPins::HardwareThreads pin(threads);
            Engine e;
            e.variationSeed = 77;
            e.usageTable[lib.files[5].path] = 3.0f;
            e.BanFile(lib.files[7].path, lib.files[7].fileId);
            picks.push_back(Files(e.FindCandidates(pool, 0.4f, 1.5f, ShapeType::Fill, tokens, 24, 0.7f, nullptr,
                                                   0.3f, 1)));
        }
        ASSERT_EQ(picks[0].size(), 30u) << words;
        EXPECT_EQ(picks[1], picks[0]) << words;
        EXPECT_EQ(picks[2], picks[0]) << words;
    }
}

TEST(FindCandidates, ScoringOnlyMatchingFilesGivesTheFullScansList)
{
    // With words to match, only files the keyword mask lets through are
    // read; the list (files, scores to the bit, variation draws) must be the
    // one scoring every file of the pool gives.
    SyntheticLibrary::Builder b("Gen");
    SFXLibrary lib = b.Generate(9000, 33).Build();
    const auto pool = PoolOf(lib);
    struct Case {
        const char* words;
        float target;
        int count;
    } cases[] = {
        {"door", 0.5f, 16},       {"glass heavy", -1.0f, 16}, {"+metal slam", 0.2f, 64}, {"door -wood", 0.8f, 4},
        {"*oor", 0.4f, 24},       {"wind", 0.5f, 2000},       {"-rain", 0.5f, 16},       {"nothingmatches", 0.5f, 16},
    };
    for (const Case& c : cases) {
        const std::vector<KeywordToken> tokens = TokenizeKeywords(c.words);
        std::vector<FileCandidate> lists[2];
        for (int full = 0; full < 2; full++) {
            CandidateSearch::g_scoreEveryFile = full == 1;
            Engine e;
            e.variationSeed = 1234;
            e.usageTable[lib.files[11].path] = 2.0f;
            e.BanFile(lib.files[12].path, lib.files[12].fileId);
            const float profile[5] = {0.2f, 0.5f, 0.1f, 0.0f, 0.3f};
            lists[full] = e.FindCandidates(pool, c.target, 1.2f, ShapeType::Spot, tokens, c.count, 0.6f, profile,
                                           0.4f, 2);
        }
        CandidateSearch::g_scoreEveryFile = false;
        ASSERT_EQ(lists[0].size(), lists[1].size()) << c.words;
        for (size_t i = 0; i < lists[0].size(); i++) {
            EXPECT_EQ(lists[0][i].file, lists[1][i].file) << c.words << " #" << i;
            EXPECT_EQ(std::memcmp(&lists[0][i].score, &lists[1][i].score, sizeof(float)), 0) << c.words << " #" << i;
        }
    }
}

// Searches under a scope score from copies of the records' values: the
// lists are those read from the records, to the bit, on the first search
// and the repeats; a record changed after a scope is read anew by the next.
TEST(FindCandidates, ScoresFromCopiesAreTheRecordsScores)
{
    LibraryState lib;
    SyntheticLibrary::Builder b("Gen");
    lib.libraries.push_back(b.Generate(6000, 41).Build());
    SFXLibrary& files = lib.libraries[0];
    files.files[5].rmsDb = -100.0f; // silent: never a candidate either way
    const auto pool = PoolOf(files);
    const float profile[5] = {0.1f, 0.6f, 0.0f, 0.2f, 0.4f};
    struct Case {
        const char* words;
        float target;
        ShapeType shape;
        const float* profile;
        float tone;
        int chosen;
    } cases[] = {
        {"door", 0.5f, ShapeType::Spot, profile, 0.4f, 2},   {"glass heavy", -1.0f, ShapeType::Bloom, nullptr, -1.0f, 0},
        {"+metal", 0.9f, ShapeType::Fill, profile, 0.7f, 1}, {"wind -slam", 0.1f, ShapeType::Scatter, nullptr, 0.2f, 3},
        {"door", 0.3f, ShapeType::Contour, profile, -1.0f, 0},
        // No words to match: every file of the pool is scored.
        {"", 0.5f, ShapeType::Spot, profile, 0.4f, 2},       {"-door", -1.0f, ShapeType::Fill, nullptr, -1.0f, 0},
        {"", 0.2f, ShapeType::Bloom, profile, 0.3f, 1},
        // A one-letter word is no word to match, but it weighs.
        {"d -slam", 0.4f, ShapeType::Spot, profile, 0.5f, 1},
    };
    // c searched by e over p, its variation seeded the same every time.
    auto searchBy = [&](Engine& e, const std::vector<const AudioFileInfo*>& p, const Case& c) {
        e.variationSeed = 99;
        return e.FindCandidates(p, c.target, 1.3f, c.shape, TokenizeKeywords(c.words), 16, 0.7f, c.profile, c.tone,
                                c.chosen);
    };
    auto search = [&](const Case& c) {
        Engine e;
        return searchBy(e, pool, c);
    };
    auto same = [](const std::vector<FileCandidate>& x, const std::vector<FileCandidate>& y, const char* what) {
        ASSERT_EQ(x.size(), y.size()) << what;
        for (size_t i = 0; i < x.size(); i++) {
            EXPECT_EQ(x[i].file, y[i].file) << what << " #" << i;
            EXPECT_EQ(std::memcmp(&x[i].score, &y[i].score, sizeof(float)), 0) << what << " #" << i;
        }
    };
    std::vector<std::vector<FileCandidate>> plain;
    for (const Case& c : cases)
        plain.push_back(search(c));
    {
        const ScoreFieldCache::Scope scope(lib);
        for (int round = 0; round < 2; round++)
            for (size_t k = 0; k < std::size(cases); k++)
                same(search(cases[k]), plain[k], cases[k].words);
    }
    const std::vector<const AudioFileInfo*> twin = pool;
    const std::vector<const AudioFileInfo*> turned(pool.rbegin(), pool.rend());
    std::vector<std::vector<FileCandidate>> plainTurned;
    for (const Case& c : cases) {
        Engine e;
        plainTurned.push_back(searchBy(e, turned, c));
    }
    // A pool a pass vouches for: its searches without words to match score
    // from the pool's columns, kept from one search to the next.
    auto vouch = [&](Engine& e) {
        e.castPoolData = pool.data();
        e.castPoolCount = pool.size();
        e.castPoolHash = KeywordPoolHash(pool);
    };
    {
        const ScoreFieldCache::Scope scope(lib);
        Engine e;
        vouch(e);
        for (int round = 0; round < 2; round++)
            for (size_t k = 0; k < std::size(cases); k++)
                same(searchBy(e, pool, cases[k]), plain[k], cases[k].words);
        // Another vector of the same files shares those columns; the same
        // files in another order do not, even with a hash that collides.
        for (const std::vector<const AudioFileInfo*>* other : {&twin, &turned}) {
            e.castPoolData = other->data();
            e.castPoolCount = other->size();
            e.castPoolHash = KeywordPoolHash(pool);
            for (size_t k = 0; k < std::size(cases); k++)
                same(searchBy(e, *other, cases[k]), (other == &twin ? plain : plainTurned)[k], cases[k].words);
        }
    }

    // A caster's usage counts and recast avoidance, kept per file under its
    // scope, weigh as they do read from its tables.
    {
        Engine caster;
        for (size_t i = 0; i < files.files.size(); i += 3)
            caster.usageTable[files.files[i].path] = (float)(i % 5);
        for (size_t i = 1; i < files.files.size(); i += 7)
            caster.recastAvoid.insert(files.files[i].path);
        auto searchAs = [&](const Case& c) { return searchBy(caster, pool, c); };
        std::vector<std::vector<FileCandidate>> weighed;
        for (const Case& c : cases)
            weighed.push_back(searchAs(c));
        bool weighs = false; // the tables changed some list: the check below compares something
        for (size_t k = 0; k < weighed.size(); k++)
            for (size_t i = 0; i < weighed[k].size() && i < plain[k].size(); i++)
                weighs |= weighed[k][i].file != plain[k][i].file || weighed[k][i].score != plain[k][i].score;
        EXPECT_TRUE(weighs);
        const ScoreFieldCache::Scope scope(lib, &caster);
        for (int round = 0; round < 2; round++)
            for (size_t k = 0; k < std::size(cases); k++)
                same(searchAs(cases[k]), weighed[k], cases[k].words);
        // Another engine under the same scope keeps nothing of the caster's.
        for (size_t k = 0; k < std::size(cases); k++)
            same(search(cases[k]), plain[k], cases[k].words);
        // The same query twice in a row reads the files it matched, and
        // their factors, from what the first search kept.
        for (size_t k = 0; k < std::size(cases); k++) {
            same(searchAs(cases[k]), weighed[k], cases[k].words);
            same(searchAs(cases[k]), weighed[k], cases[k].words);
        }
    }

    // Banned files, by path and by id, stay out of searches that repeat.
    {
        Engine banning;
        for (size_t i = 0; i < 3; i++) {
            banning.bannedFiles.push_back(plain[0][i].file->path);
            banning.bannedFiles.push_back(plain[2][i].file->path);
        }
        files.files[(size_t)(plain[1][0].file - files.files.data())].fileId = "id-banned";
        banning.bannedFileIds.push_back("id-banned");
        auto searchBanning = [&](const Case& c) { return searchBy(banning, pool, c); };
        std::vector<std::vector<FileCandidate>> unbanned;
        for (const Case& c : cases)
            unbanned.push_back(searchBanning(c));
        for (int k : {0, 1, 2})
            for (const FileCandidate& c : unbanned[(size_t)k])
                EXPECT_TRUE(c.file != plain[(size_t)k][0].file) << cases[k].words;
        const ScoreFieldCache::Scope scope(lib);
        for (size_t k = 0; k < std::size(cases); k++) {
            same(searchBanning(cases[k]), unbanned[k], cases[k].words);
            same(searchBanning(cases[k]), unbanned[k], cases[k].words);
        }
        vouch(banning);
        for (size_t k = 0; k < std::size(cases); k++)
            same(searchBanning(cases[k]), unbanned[k], cases[k].words);
        files.files[(size_t)(plain[1][0].file - files.files.data())].fileId.clear();
    }

    // The best door match made silent, another made the best: the next scope
    // sees both.
    const FileCandidate top = plain[0][0];
    AudioFileInfo& first = files.files[(size_t)(top.file - files.files.data())];
    first.rmsDb = -120.0f;
    const ScoreFieldCache::Scope scope(lib);
    const std::vector<FileCandidate> after = search(cases[0]);
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after[0].file, top.file);
    for (const FileCandidate& c : after)
        EXPECT_NE(c.file, top.file);
    same(after, search(cases[0]), "repeat under the same scope");
}

namespace {

// The variation draws as first written: every draw sums the tail in order.
void DrawByWalking(std::vector<FileCandidate>& list, size_t m, uint32_t& seed)
{
    const size_t n = list.size();
    for (size_t j = 0; j < m / 4 && m + j < n; j++) {
        double total = 0.0;
        for (size_t k = m + j; k < n; k++)
            total += list[k].score;
        seed = seed * 1664525u + 1013904223u;
        const double target = total * (double)(seed >> 8) / 16777216.0;
        size_t pick = n - 1;
        double run = 0.0;
        for (size_t k = m + j; k < n; k++) {
            run += list[k].score;
            if (run >= target) {
                pick = k;
                break;
            }
        }
        std::swap(list[m + j], list[pick]);
    }
}

// n candidates over files, their scores score(r, i) from a generator seeded
// with seed0.
std::vector<FileCandidate> ScoredList(std::vector<AudioFileInfo>& files, size_t n, uint32_t seed0,
                                      float (*score)(uint32_t r, size_t i))
{
    std::vector<FileCandidate> list(n);
    uint32_t r = seed0 * 2654435761u + 7u;
    for (size_t i = 0; i < n; i++) {
        r = r * 1103515245u + 12345u;
        list[i] = {&files[i], score(r >> 8, i)};
    }
    return list;
}

} // namespace

// A search's head made without sorting the whole list is the head the whole
// sort, the draws and the second sort give: many distinct scores, many equal
// ones (one bucket), a few values, zeros, heads of 8 to 64, lists whose
// sums would round (the whole sort then), infinite scores in the head or the
// tail, a head that ends where a bucket does, the head's edge among equal
// scores, over several seeds.
TEST(FindCandidates, HeadWithoutTheWholeSortIsTheSameHead)
{
    struct Case {
        const char* name;
        size_t n, m;
        float (*score)(uint32_t r, size_t i);
    };
    const Case cases[] = {
        {"common word", 20000, 16, [](uint32_t r, size_t) { return 5.0f + (float)(r % 100000) / 997.0f; }},
        {"recast keeps 64", 9000, 64, [](uint32_t r, size_t) { return 0.1875f + (float)(r % 5000) / 41.0f; }},
        {"all equal", 3000, 16, [](uint32_t, size_t) { return 12.5f; }},
        {"three values", 5000, 16, [](uint32_t r, size_t) { return (float)(r % 3) + 6.0f; }},
        {"zeros among scores", 3000, 24, [](uint32_t r, size_t) { return r % 3 == 0 ? 0.0f : (float)(r % 977) / 7.0f; }},
        {"one dominant score", 4000, 16, [](uint32_t r, size_t i) { return i == 3500 ? 1.0e4f : 1.0f + (float)(r % 50); }},
        {"wide range", 6000, 16, [](uint32_t r, size_t) { return 1.0f + (float)(r % 1000000) * 0.125f; }},
        {"short tail", 590, 16, [](uint32_t r, size_t) { return (float)(r % 1000) / 3.0f; }},
        {"head of 8", 700, 8, [](uint32_t r, size_t) { return 20.0f + (float)(r % 300); }},
        {"tiny beside huge", 5000, 16, [](uint32_t r, size_t) { return r % 7 == 0 ? 3.0e7f : 1.0e-5f * (float)(r % 9 + 1); }},
        {"a NaN", 2000, 16, [](uint32_t r, size_t i) { return i == 900 ? NAN : (float)(r % 40); }},
        {"an infinite head score", 3000, 16, [](uint32_t r, size_t i) { return i == 7 ? INFINITY : 5.0f + (float)(r % 4000) / 9.0f; }},
        {"an infinite tail score", 3000, 16, [](uint32_t r, size_t i) { return i < 40 ? INFINITY : 5.0f + (float)(r % 4000) / 9.0f; }},
        // The best 16 fill their buckets exactly: the tail starts a bucket.
        {"head apart from the rest", 3000, 16, [](uint32_t r, size_t i) { return i % 150 == 0 ? 1000.0f + (float)i : 1.0f + (float)(r % 90); }},
        // The head's edge falls among many equal scores.
        {"ties across the head's edge", 4000, 32, [](uint32_t r, size_t i) { return i % 97 == 0 ? 60.0f + (float)(r % 5) : (float)(r % 7) + 40.0f; }},
        {"a negative zero", 2000, 16, [](uint32_t r, size_t i) { return i == 1500 ? -0.0f : (float)(r % 40) + 1.0f; }},
        // Subnormal and normal scores together; tails whose sums are just
        // exact (the short way) and just not (the whole sort).
        {"subnormals and normals", 3000, 16, [](uint32_t r, size_t) { return r % 4 == 0 ? 1.0e-38f * (float)(r % 7 + 1) : 1.0e-40f * (float)(r % 9 + 1); }},
        {"tail at the edge of exact", 4000, 16, [](uint32_t r, size_t i) { return i % 500 == 0 ? 1.0e7f : i % 3 == 0 ? 65536.0f + (float)(r % 65536) : 1.0f + (float)(r % 100) / 64.0f; }},
        {"tail just past exact", 4000, 16, [](uint32_t r, size_t i) { return i % 500 == 0 ? 1.0e7f : i % 3 == 0 ? 131072.0f + (float)(r % 131072) : 1.0f + (float)(r % 100) / 64.0f; }},
    };
    std::vector<AudioFileInfo> files(20000);
    // Both scans of the buckets: sixteen at a time where the processor has
    // AVX2, eight at a time everywhere.
    const bool wide = CandidateSearch::g_wideBucketScan;
    struct Restore {
        bool was;
        ~Restore() { CandidateSearch::g_wideBucketScan = was; }
    } restore{wide};
    for (bool scanWide : {false, true}) {
        if (scanWide && !wide)
            continue;
        CandidateSearch::g_wideBucketScan = scanWide;
        for (const Case& c : cases) {
            for (uint32_t seed0 : {1u, 99u, 0x9E3779B9u, 123456789u, 5u, 77777u}) {
                std::vector<FileCandidate> list = ScoredList(files, c.n, seed0, c.score);
                std::vector<FileCandidate> whole = list;
                uint32_t seedA = seed0, seedB = seed0;
                HeadWithVariety(list, c.m, seedA);
                SortCandidates(whole);
                DrawVariety(whole, c.m, seedB);
                whole.resize(std::min(c.m + c.m / 4, c.n));
                SortCandidates(whole);
                EXPECT_EQ(seedA, seedB) << c.name;
                ASSERT_EQ(list.size(), whole.size()) << c.name;
                for (size_t i = 0; i < list.size(); i++) {
                    ASSERT_EQ(list[i].file, whole[i].file) << c.name << (scanWide ? " wide" : "") << " seed " << seed0 << " at " << i;
                    ASSERT_EQ(std::memcmp(&list[i].score, &whole[i].score, sizeof(float)), 0) << c.name;
                }
            }
        }
    }
}

// The draws answered from one table of running sums pick what summing the
// tail for every draw picks: long tails of ordinary scores (the table), and
// tails whose sums would round (tiny beside huge, infinities, NaN, negative)
// or that are short (the walk), over many seeds.
TEST(FindCandidates, VarietyDrawsPickWhatWalkingTheTailPicks)
{
    struct Case {
        const char* name;
        size_t n, m;
        float (*score)(uint32_t r, size_t i);
    };
    const Case cases[] = {
        {"common word, sorted", 20000, 16, [](uint32_t r, size_t) { return 5.0f + (float)(r % 100000) / 997.0f; }},
        {"recast keeps 64", 9000, 64, [](uint32_t r, size_t) { return 0.1875f + (float)(r % 5000) / 41.0f; }},
        {"few draws, equal scores", 500, 8, [](uint32_t, size_t) { return 12.5f; }},
        {"zeros among scores", 3000, 24, [](uint32_t r, size_t) { return r % 3 == 0 ? 0.0f : (float)(r % 977) / 7.0f; }},
        {"one dominant score", 4000, 16, [](uint32_t r, size_t i) { return i == 3500 ? 1.0e4f : 1.0f + (float)(r % 50); }},
        {"short tail", 70, 16, [](uint32_t r, size_t) { return (float)(r % 1000) / 3.0f; }},
        {"tiny beside huge", 5000, 16, [](uint32_t r, size_t) { return r % 7 == 0 ? 3.0e7f : 1.0e-5f * (float)(r % 9 + 1); }},
        {"subnormals", 2000, 16, [](uint32_t r, size_t) { return 1.0e-44f * (float)(r % 5); }},
        {"an infinity", 2000, 16, [](uint32_t r, size_t i) { return i == 1500 ? INFINITY : (float)(r % 40); }},
        {"a NaN", 2000, 16, [](uint32_t r, size_t i) { return i == 900 ? NAN : (float)(r % 40); }},
        {"a negative", 2000, 16, [](uint32_t r, size_t i) { return i == 300 ? -2.0f : (float)(r % 40); }},
        {"more draws than tail", 20, 16, [](uint32_t r, size_t) { return (float)(r % 40); }},
    };
    std::vector<AudioFileInfo> files(20000);
    for (const Case& c : cases) {
        for (uint32_t seed0 : {1u, 99u, 0x9E3779B9u, 123456789u}) {
            std::vector<FileCandidate> list = ScoredList(files, c.n, seed0, c.score);
            std::vector<FileCandidate> walked = list;
            uint32_t seedA = seed0, seedB = seed0;
            DrawVariety(list, c.m, seedA);
            DrawByWalking(walked, c.m, seedB);
            EXPECT_EQ(seedA, seedB) << c.name;
            for (size_t i = 0; i < c.n; i++) {
                ASSERT_EQ(list[i].file, walked[i].file) << c.name << " seed " << seed0 << " at " << i;
                ASSERT_EQ(std::memcmp(&list[i].score, &walked[i].score, sizeof(float)), 0) << c.name;
            }
        }
    }
}
