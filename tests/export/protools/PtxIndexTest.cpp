// The session index: read, written back, checked and replaced, and the
// offsets it stores found, against indexes laid out by the test builder.
#include "export/protools/PtxIndex.h"
#include "tests/export/protools/PtxTestTrees.h"
#include "tests/support/PtxBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace PtxBuild;
using PtxTest::TreeDiff;

namespace {

// Two tracks, each with a nested clip and a leaf; records of one and two
// steps, and a list value that is no block (carried, never moved).
Session IndexTestSession()
{
    Session s;
    Node first = Block(3, 0, 1);
    first.Raw({0, 0}).Raw({1, 2, 3, 4});
    s.top.push_back(first);
    for (int t = 0; t < 2; t++) {
        const int base = 10 * (t + 1);
        Node clip = Block(0x11, 0x1003, base + 1);
        clip.Raw({7}).Add(Leaf(0x12, 0x1001, {1, 2, 3}, base + 2)).Raw({8});
        Node track = Block(0x10, 0x1052, base);
        track.Raw({9, 9}).Add(clip).Raw({6}).Add(Leaf(0x13, 0x104F, {5, 5}, base + 3));
        s.top.push_back(track);
    }
    Record tracks;
    tracks.steps = {Step{0x1052, Plain(-1), 0, 4}};
    tracks.lists = {{At(10), At(20)}, {At(20), Plain(12345)}};
    Record clips;
    clips.steps = {Step{0x1052, Plain(-1), 1, 0}, Step{0x1003, At(10), 0, 9}};
    clips.lists = {{At(11)}};
    s.records = {tracks, clips};
    return s;
}

Ptx::IxRecord Rec(std::vector<Ptx::IxStep> steps, std::vector<std::vector<uint32_t>> lists)
{
    Ptx::IxRecord r;
    r.steps = std::move(steps);
    r.lists = std::move(lists);
    return r;
}

std::vector<Ptx::IndexRef> AsRefs(const std::vector<Ref>& b)
{
    std::vector<Ptx::IndexRef> out;
    for (const Ref& r : b)
        out.push_back(Ptx::IndexRef{r.where, r.target, r.childType});
    return out;
}

// The index body with one change, laid out again by the builder as raw bytes.
Session WithIndexBody(const Session& s, void (*change)(Bytes&))
{
    const Built b = Build(s);
    Session raw = s;
    raw.rawIndex = true;
    raw.indexBody = IndexBody(s.records, b.labels);
    change(raw.indexBody);
    return raw;
}

} // namespace

// On every builder index, the records read back to the same bytes and the
// stored offsets come from the record layout and equal the builder's own list.
TEST(PtxIndex, BuilderIndexesReadAndTheirOffsetsAreTheBuildersList)
{
    std::vector<std::pair<std::string, Session>> sessions = {{"two tracks", IndexTestSession()},
                                                             {"big", BigSession(300000)}};
    for (uint32_t seed = 100; seed < 130; seed++) {
        std::mt19937 rng(seed);
        sessions.push_back({"random" + std::to_string(seed), RandomSession(rng, 50, 6)});
    }
    for (const auto& [name, s] : sessions) {
        SCOPED_TRACE(name);
        const Built b = Build(s);
        const Ptx::File f = PtxTest::Loaded(b);
        ASSERT_EQ(TreeDiff(f.blocks, b.tree), "");
        const Ptx::Block* ix = Ptx::IndexBlock(f);
        ASSERT_NE(ix, nullptr);
        EXPECT_EQ(ix->offset, b.indexOffset);
        std::vector<Ptx::IxRecord> records;
        ASSERT_TRUE(Ptx::ParseIndex(f, records));
        EXPECT_EQ(records.size(), s.records.size());
        const std::vector<uint8_t> body(f.bytes.begin() + ix->offset + 9, f.bytes.end());
        EXPECT_EQ(Ptx::SerializeIndex(records), body);
        EXPECT_EQ(body, IndexBody(s.records, b.labels));
        // A value that is no block is carried, but new records may not hold one.
        std::string why;
        EXPECT_EQ(Ptx::IndexRecordsHold(f, records, why), name != "two tracks") << why;
        std::vector<Ptx::IndexRef> byGrammar;
        ASSERT_TRUE(Ptx::IndexRefsByGrammar(f, byGrammar));
        EXPECT_EQ(byGrammar, AsRefs(b.refs));
        EXPECT_EQ(Ptx::IndexRefs(f), AsRefs(b.refs));
    }
    // The plain value is carried in its record but is no reference.
    const Built b = Build(IndexTestSession());
    const Ptx::File f = PtxTest::Loaded(b);
    std::vector<Ptx::IxRecord> records;
    ASSERT_TRUE(Ptx::ParseIndex(f, records));
    EXPECT_EQ(records[0].lists[1], (std::vector<uint32_t>{b.labels.at(20), 12345u}));
    EXPECT_EQ(records[1].steps[1].parent, (int32_t)b.labels.at(10));
    EXPECT_EQ(records[1].steps[0].kind, 1);
    EXPECT_EQ(records[1].steps[1].value, 9);
    for (const Ptx::IndexRef& r : Ptx::IndexRefs(f))
        EXPECT_NE(r.target, 12345u);
}

TEST(PtxIndex, WhatMakesAnIndexUnreadable)
{
    Session zero = IndexTestSession();
    zero.records.clear();
    {
        const Built b = Build(zero);
        const Ptx::File f = PtxTest::Loaded(b);
        std::vector<Ptx::IxRecord> records = {Rec({{}}, {})};
        ASSERT_TRUE(Ptx::ParseIndex(f, records));
        EXPECT_TRUE(records.empty());
        EXPECT_EQ(Ptx::IndexBlock(f)->size, 6u);
        EXPECT_TRUE(Ptx::IndexRefs(f).empty());
    }
    Session secondNoParent = IndexTestSession();
    secondNoParent.records[1].steps[1].parent = Plain(-1);
    Session firstWithParent = IndexTestSession();
    firstWithParent.records[0].steps[0].parent = At(10);
    Session kindTwo = IndexTestSession();
    kindTwo.records[0].steps[0].kind = 2;
    Session noSteps = IndexTestSession();
    noSteps.records[0].steps.clear();
    Session seventeen = IndexTestSession();
    seventeen.records[1].steps.resize(17, Step{0x1003, At(10), 0, 0});
    const struct {
        const char* name;
        Session s;
    } cases[] = {
        {"second step with parent -1", secondNoParent},
        {"first step with a parent", firstWithParent},
        {"kind 2", kindTwo},
        {"no steps", noSteps},
        {"17 steps", seventeen},
        {"six trailing bytes not zero", WithIndexBody(IndexTestSession(), [](Bytes& b) { b[b.size() - 3] = 1; })},
        {"one byte left over", WithIndexBody(IndexTestSession(), [](Bytes& b) { b.push_back(0); })},
        {"one byte missing", WithIndexBody(IndexTestSession(), [](Bytes& b) { b.pop_back(); })},
        {"byte length not 4 x count", WithIndexBody(IndexTestSession(), [](Bytes& b) { b[4 + 4 + 11 + 4 + 1] = 4; })},
        {"list marker", WithIndexBody(IndexTestSession(), [](Bytes& b) { b[4 + 4 + 11 + 4] = 2; })},
        {"100,001 records", WithIndexBody(IndexTestSession(), [](Bytes& b) { Ptx::Put32(b, 0, 100001); })},
        {"no record count", WithIndexBody(zero, [](Bytes& b) { b.resize(3); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = Build(c.s);
        const Ptx::File f = PtxTest::Loaded(b);
        ASSERT_EQ(TreeDiff(f.blocks, b.tree), "");
        ASSERT_NE(Ptx::IndexBlock(f), nullptr);
        std::vector<Ptx::IxRecord> records;
        EXPECT_FALSE(Ptx::ParseIndex(f, records));
        std::vector<Ptx::IndexRef> refs;
        EXPECT_FALSE(Ptx::IndexRefsByGrammar(f, refs));
    }
    // No block at the pointer, or one that is not of content type 2.
    Ptx::File f = PtxTest::Loaded(Build(IndexTestSession()));
    std::vector<Ptx::IxRecord> records;
    Ptx::Put32(f.bytes, 27, Build(IndexTestSession()).labels.at(10));
    EXPECT_FALSE(Ptx::ParseIndex(f, records));
    Ptx::Put32(f.bytes, 27, 12345);
    EXPECT_FALSE(Ptx::ParseIndex(f, records));
    EXPECT_TRUE(Ptx::IndexRefs(f).empty());
}

// Where the layout fails, the byte scan takes runs whose every value is a
// block and single values that stand as a step's parent does; a plain value,
// and a run holding one, are never taken for offsets.
TEST(PtxIndex, TheByteScanTakesNoPlainValueForAnOffset)
{
    Session s = IndexTestSession();
    s.records[0].lists = {{At(10), At(20)}, {At(20), Plain(12345), At(11)}, {Plain(40)}};
    const Built clean = Build(s);
    const Session spoilt = WithIndexBody(s, [](Bytes& b) { b.push_back(0); });
    const Built b = Build(spoilt);
    const Ptx::File f = PtxTest::Loaded(b);
    std::vector<Ptx::IndexRef> grammar;
    ASSERT_FALSE(Ptx::IndexRefsByGrammar(f, grammar));
    const std::vector<Ptx::IndexRef> scan = Ptx::IndexRefs(f);
    const std::vector<Ptx::IndexRef> all = AsRefs(clean.refs);
    // The first list (a run of blocks), the clips' list and the step's parent
    // are found...
    const Ptx::IndexRef parent = [&] {
        for (const Ptx::IndexRef& r : all)
            if (r.childType == 0x1003)
                return r;
        return Ptx::IndexRef{};
    }();
    std::vector<Ptx::IndexRef> expected = {all[0], all[1], parent, all.back()};
    std::sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.where < y.where; });
    EXPECT_EQ(scan, expected);
    // ...and nothing else: no plain value, no value of the mixed run.
    for (const Ptx::IndexRef& r : scan) {
        EXPECT_NE(r.target, 12345u);
        EXPECT_NE(r.target, 40u);
    }
}

TEST(PtxIndex, RecordsAreCheckedAgainstTheTree)
{
    const Built b = Build(IndexTestSession());
    const Ptx::File f = PtxTest::Loaded(b);
    const int32_t t1 = (int32_t)b.labels.at(10), t2 = (int32_t)b.labels.at(20);
    const uint32_t c1 = b.labels.at(11), leaf1 = b.labels.at(12), c2 = b.labels.at(21);
    const Ptx::IxStep top{0x1052, -1, 0, 0};
    char notInside[128];
    std::snprintf(notInside, sizeof notInside, "an element (%06x ct %04x) is not inside a %04x block", leaf1, 0x1001,
                  0x2000);
    const struct {
        const char* name;
        std::vector<Ptx::IxRecord> records;
        std::string why; // "" when the records hold
    } cases[] = {
        {"one and two steps", {Rec({top}, {{(uint32_t)t1, (uint32_t)t2}}), Rec({top, {0x1003, t1, 0, 0}}, {{c1}})}, ""},
        {"an element below its counted block", {Rec({top}, {{leaf1}})}, ""},
        {"parent of another type", {Rec({top, {0x1001, (int32_t)c1, 0, 0}}, {{leaf1}})},
         "a step's parent is not a block of the previous step's type"},
        {"parent not a block", {Rec({top, {0x1003, t1 + 1, 0, 0}}, {{c1}})},
         "a step's parent is not a block of the previous step's type"},
        {"element not a block", {Rec({top}, {{(uint32_t)t1, c1 + 1}})}, "an element is not a block"},
        {"element not inside", {Rec({{0x2000, -1, 0, 0}}, {{leaf1}})}, notInside},
        {"empty list", {Rec({top}, {{}})}, "an element is not under its record's parent"},
        {"one step naming a nested block", {Rec({{0x1003, -1, 0, 0}}, {{c1}})},
         "an element is not under its record's parent"},
        {"two steps, the other track's clip", {Rec({top, {0x1003, t1, 0, 0}}, {{c2}})},
         "an element is not under its record's parent"},
        {"one list of two counts", {Rec({top, {0x1003, t2, 0, 0}}, {{c1, c2}})}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(Ptx::IndexRecordsHold(f, c.records, why), c.why.empty());
        EXPECT_EQ(why, c.why);
    }
}

// A replaced index is the builder's session with those records, byte for
// byte; every refusal leaves the file as it was.
TEST(PtxIndex, ReplaceIndexWritesTheBuildersBytesOrNothing)
{
    Session s = IndexTestSession();
    s.records[0].lists.pop_back(); // no plain value: the records must hold
    Ptx::File f = PtxTest::Loaded(Build(s));
    Session more = s;
    Record extra;
    extra.steps = {Step{0x1052, Plain(-1), 0, 77}, Step{0x1003, At(20), 1, 5}};
    extra.lists = {{At(21)}, {At(21), At(11)}};
    more.records.push_back(extra);
    const Built want = Build(more);
    std::vector<Ptx::IxRecord> records;
    ASSERT_TRUE(Ptx::ParseIndex(f, records));
    records.push_back(Rec({{0x1052, -1, 0, 77}, {0x1003, (int32_t)want.labels.at(20), 1, 5}},
                          {{want.labels.at(21)}, {want.labels.at(21), want.labels.at(11)}}));
    ASSERT_TRUE(Ptx::ReplaceIndex(f, records)) << f.error;
    EXPECT_EQ(f.bytes, want.plain);
    EXPECT_EQ(TreeDiff(f.blocks, want.tree), "");
    std::vector<Ptx::IxRecord> back;
    ASSERT_TRUE(Ptx::ParseIndex(f, back));
    EXPECT_EQ(back, records);

    // Back to no records at all.
    Session none = s;
    none.records.clear();
    ASSERT_TRUE(Ptx::ReplaceIndex(f, {})) << f.error;
    EXPECT_EQ(f.bytes, Build(none).plain);
    EXPECT_EQ(Ptx::IndexBlock(f)->size, 6u);

    auto refused = [](Ptx::File& file, const std::vector<Ptx::IxRecord>& recs, const std::string& error) {
        const std::vector<uint8_t> bytes = file.bytes;
        const std::vector<Ptx::Block> tree = file.blocks;
        EXPECT_FALSE(Ptx::ReplaceIndex(file, recs));
        EXPECT_EQ(file.error, error);
        EXPECT_EQ(file.bytes, bytes);
        EXPECT_TRUE(PtxTest::SameTree(file.blocks, tree));
    };
    Ptx::File g = PtxTest::Loaded(Build(s));
    const uint32_t track = Build(s).labels.at(10);
    // 16,384 offsets write a byte length of 0, which does not read back.
    Ptx::IxRecord huge = Rec({{0x1052, -1, 0, 0}}, {std::vector<uint32_t>(16384, track)});
    refused(g, {huge}, "the new index does not read back");
    huge.lists[0].resize(16383);
    EXPECT_TRUE(Ptx::ReplaceIndex(g, {huge})) << g.error;
    g = PtxTest::Loaded(Build(s));
    refused(g, {Rec({{0x1052, -1, 0, 0}}, {{track + 1}})}, "new index: an element is not a block");

    Session after = s;
    after.afterIndex.push_back(Leaf(0x40, 0x1001, {1, 2}));
    Ptx::File h = PtxTest::Loaded(Build(after));
    ASSERT_NE(Ptx::IndexBlock(h), nullptr);
    refused(h, records, "the index is not the last block");
    Session noIndex = s;
    noIndex.withIndex = false;
    Ptx::File n = PtxTest::Loaded(Build(noIndex));
    refused(n, {}, "the index is not the last block");
}
