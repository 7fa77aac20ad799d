// Splice sets and all-or-nothing edits, against an independent model: the
// test builder laying out the edited description from scratch. Every refused
// set must leave the bytes and the whole tree as they were.
#include "export/protools/PtxIndex.h"
#include "export/protools/PtxSplices.h"
#include "tests/export/protools/PtxTestTrees.h"
#include "tests/support/PtxBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

using namespace PtxBuild;
using PtxTest::SameTree;
using PtxTest::TreeDiff;

namespace {

// Two tracks of a clip (a leaf inside) and a leaf; one- and two-step records
// whose lists point at the tracks and at the nested clips.
Session SpliceTestSession()
{
    Session s;
    Node first = Block(3, 0, 1);
    first.Raw({0, 0}).Raw({1, 2, 3, 4});
    s.top.push_back(first);
    for (int t = 0; t < 2; t++) {
        const int base = 10 * (t + 1);
        Node clip = Block(0x11, 0x1003, base + 1);
        clip.Raw({7, 7}).Add(Leaf(0x12, 0x1001, {1, 2, 3}, base + 2)).Raw({8, 8});
        Node track = Block(0x10, 0x1052, base);
        track.Raw({9, 9, 9}).Add(clip).Raw({6, 6}).Add(Leaf(0x13, 0x104F, {5, 5}, base + 3)).Raw({4});
        s.top.push_back(track);
    }
    Record tracks;
    tracks.steps = {Step{0x1052, Plain(-1), 0, 4}};
    tracks.lists = {{At(10), At(20)}};
    Record clips;
    clips.steps = {Step{0x1052, Plain(-1), 1, 0}, Step{0x1003, At(10), 0, 9}};
    clips.lists = {{At(11)}};
    Record clips2;
    clips2.steps = {Step{0x1052, Plain(-1), 1, 0}, Step{0x1003, At(20), 0, 9}};
    clips2.lists = {{At(21)}};
    s.records = {tracks, clips, clips2};
    return s;
}

Node& ByLabel(Session& s, int label)
{
    return *FindNode(s, label);
}

struct SpliceCase {
    std::string name;
    std::function<std::vector<Ptx::Splice>(const Built&)> splices;
    int expected = 0;
    std::string error;                      // "" when the set applies
    std::function<void(Session&)> edit;     // the same change on the description
};

} // namespace

// The Part's edge list as one table. A set that applies must give exactly the
// builder's bytes and tree for the edited description; one that is refused
// must leave bytes and tree as they were.
TEST(PtxSplices, EdgeCasesAgainstTheBuilder)
{
    const Session base = SpliceTestSession();
    const Built b = Build(base);
    const uint32_t t1 = b.labels.at(10), c1 = b.labels.at(11), l1 = b.labels.at(12), t2 = b.labels.at(20);
    const uint32_t c1End = c1 + 9 + 2 + 12 + 2; // its body: 2 bytes, the leaf (9 + 3), 2 bytes
    const Bytes X = {0xA1, 0xA2, 0xA3};
    const Bytes Y = {0xB1, 0xB2};
    const Bytes block = NodeBytes(Leaf(0x14, 0x1003, {0x55, 0x56}));
    auto insertPiece = [](Session& s, int label, int piece, const Bytes& raw) {
        Node& n = ByLabel(s, label);
        n.body.insert(n.body.begin() + piece, Node::Piece{raw, {}});
    };
    const std::vector<SpliceCase> cases = {
        {"at 28", [](const Built&) { return std::vector<Ptx::Splice>{{28, 0, {1}, 0}}; }, 0, "splice out of range", {}},
        {"past the end", [](const Built& bb) { return std::vector<Ptx::Splice>{{(uint32_t)bb.plain.size() - 1, 2, {}, 0}}; },
         0, "splice out of range", {}},
        {"at 29", [&](const Built&) { return std::vector<Ptx::Splice>{{29, 0, X, 0}}; }, 0, "",
         [&](Session& s) { s.top[0].body.insert(s.top[0].body.begin(), Node::Piece{X, {}}); }},
        {"at a block's start goes before it", [&](const Built&) { return std::vector<Ptx::Splice>{{c1, 0, X, 0}}; }, 0,
         "", [&](Session& s) { insertPiece(s, 10, 1, X); }},
        {"at a block's end lands around it", [&](const Built&) { return std::vector<Ptx::Splice>{{c1End, 0, X, 0}}; },
         0, "", [&](Session& s) { insertPiece(s, 10, 2, X); }},
        {"at a block's end with it as parent lands in it",
         [&](const Built&) { return std::vector<Ptx::Splice>{{c1End, 0, X, c1}}; }, 0, "",
         [&](Session& s) { ByLabel(s, 11).Raw(X); }},
        {"two insertions at one position keep their order",
         [&](const Built&) { return std::vector<Ptx::Splice>{{c1 + 10, 0, Y, 0}, {t1 + 9, 0, X, 0}, {c1 + 10, 0, X, 0}}; },
         0, "",
         [&](Session& s) {
             ByLabel(s, 11).body[0].raw = {7, Y[0], Y[1], X[0], X[1], X[2], 7};
             insertPiece(s, 10, 0, X);
         }},
        {"as many bytes out as in", [&](const Built&) { return std::vector<Ptx::Splice>{{c1 + 9, 2, {0xC1, 0xC2}, 0}}; },
         0, "", [&](Session& s) { ByLabel(s, 11).body[0].raw = {0xC1, 0xC2}; }},
        {"removal before a block moves it back",
         [&](const Built&) { return std::vector<Ptx::Splice>{{t1 + 9, 3, {}, 0}}; }, 0, "",
         [&](Session& s) { ByLabel(s, 10).body[0].raw.clear(); }},
        {"a whole block removed", [&](const Built&) { return std::vector<Ptx::Splice>{{c1, c1End - c1, {}, 0}}; }, 0,
         "splice touches a block header", {}},
        {"a range into a child", [&](const Built&) { return std::vector<Ptx::Splice>{{c1 - 1, 3, {}, 0}}; }, 0,
         "splice crosses a child block", {}},
        {"a range ending on a child's marker", [&](const Built&) { return std::vector<Ptx::Splice>{{c1 - 1, 2, {}, 0}}; },
         0, "splice crosses a child block", {}},
        {"an insertion into a child through its parent",
         [&](const Built&) { return std::vector<Ptx::Splice>{{c1 + 10, 0, X, t1}}; }, 0, "splice crosses a child block",
         {}},
        {"into a header", [&](const Built&) { return std::vector<Ptx::Splice>{{c1 + 3, 0, X, 0}}; }, 0,
         "splice touches a block header", {}},
        {"overlapping", [&](const Built&) { return std::vector<Ptx::Splice>{{t1 + 9, 2, {}, 0}, {t1 + 10, 1, {}, 0}}; },
         0, "overlapping splices", {}},
        {"parent not a block", [&](const Built&) { return std::vector<Ptx::Splice>{{c1 + 9, 0, X, c1 + 1}}; }, 0,
         "splice parent is not a block", {}},
        {"outside its parent", [&](const Built&) { return std::vector<Ptx::Splice>{{t1 + 9, 0, X, c1}}; }, 0,
         "splice outside its parent", {}},
        {"between top-level blocks", [&](const Built&) { return std::vector<Ptx::Splice>{{t2, 0, X, 0}}; }, 0,
         "splice outside every block", {}},
        {"one inserted block", [&](const Built&) { return std::vector<Ptx::Splice>{{t1 + 12, 0, block, 0}}; }, 1, "",
         [&](Session& s) {
             ByLabel(s, 10).body.insert(ByLabel(s, 10).body.begin() + 1, Node::Piece{{}, {Leaf(0x14, 0x1003, {0x55, 0x56})}});
         }},
        {"two expected, one inserted", [&](const Built&) { return std::vector<Ptx::Splice>{{t1 + 12, 0, block, 0}}; }, 2,
         "the inserted blocks did not parse as blocks", {}},
        {"a block's bytes inside a leaf are not parsed",
         [&](const Built&) { return std::vector<Ptx::Splice>{{l1 + 10, 0, block, 0}, {t1 + 12, 0, block, 0}}; }, 1, "",
         [&](Session& s) {
             ByLabel(s, 12).body[0].raw.insert(ByLabel(s, 12).body[0].raw.begin() + 1, block.begin(), block.end());
             ByLabel(s, 10).body.insert(ByLabel(s, 10).body.begin() + 1, Node::Piece{{}, {Leaf(0x14, 0x1003, {0x55, 0x56})}});
         }},
        {"inserted bytes not searched without a count",
         [&](const Built&) { return std::vector<Ptx::Splice>{{t1 + 12, 0, block, 0}}; }, 0, "",
         [&](Session& s) { insertPiece(s, 10, 1, block); }},
    };
    for (const SpliceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Ptx::File f = PtxTest::Loaded(b);
        ASSERT_TRUE(f.error.empty());
        const std::vector<uint8_t> bytes = f.bytes;
        const std::vector<Ptx::Block> tree = f.blocks;
        const bool ok = Ptx::ApplySplices(f, c.splices(b), c.expected);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(f.error, c.error);
            EXPECT_EQ(f.bytes, bytes);
            EXPECT_TRUE(SameTree(f.blocks, tree));
            continue;
        }
        ASSERT_TRUE(ok) << f.error;
        Session edited = base;
        c.edit(edited);
        const Built want = Build(edited);
        EXPECT_EQ(f.bytes, want.plain);
        EXPECT_EQ(TreeDiff(f.blocks, want.tree), "");
        EXPECT_EQ(Ptx::Get32(f.bytes, 27), want.indexOffset); // the pointer moved with the index
        std::vector<Ptx::IndexRef> refs = Ptx::IndexRefs(f);
        std::vector<Ptx::IndexRef> wantRefs;
        for (const Ref& r : want.refs)
            wantRefs.push_back(Ptx::IndexRef{r.where, r.target, r.childType});
        EXPECT_EQ(refs, wantRefs);
    }
}

// Splices at one position are kept in the order given, whatever order the
// rest of the set is in.
TEST(PtxSplices, InsertionsAtOnePositionKeepTheirOrder)
{
    const Built b = Build(SpliceTestSession());
    const uint32_t c1 = b.labels.at(11);
    for (int flip = 0; flip < 2; flip++) {
        Ptx::File f = PtxTest::Loaded(b);
        std::vector<Ptx::Splice> set;
        for (uint8_t v = 1; v <= 6; v++)
            set.push_back(Ptx::Splice{c1 + 10, 0, {(uint8_t)(flip ? 7 - v : v)}, 0});
        ASSERT_TRUE(Ptx::ApplySplices(f, set, 0)) << f.error;
        for (uint8_t v = 1; v <= 6; v++)
            EXPECT_EQ(f.bytes[c1 + 10 + v - 1], flip ? 7 - v : v);
    }
}

// Checks that only a damaged file or index reaches: each set is refused and
// the file, damage included, is left exactly as it was.
TEST(PtxSplices, DamagedFilesAreRefusedAndLeftAsTheyWere)
{
    const Session base = SpliceTestSession();
    const Built b = Build(base);
    const uint32_t t1 = b.labels.at(10), c1 = b.labels.at(11);
    Session plainParent = base;
    plainParent.records[1].steps[1].parent = Plain(12345);
    // A plain value that a block reaches after the edit becomes an offset.
    Session plainValue = base;
    plainValue.records[0].lists[0].push_back(Plain(c1 + 4));
    const struct {
        const char* name;
        Session s;
        std::function<void(Ptx::File&)> damage;
        std::vector<Ptx::Splice> splices;
        std::string error;
        int expected = 0;
    } cases[] = {
        {"a size field of 1", base, [&](Ptx::File& f) { Ptx::Put32(f.bytes, c1 + 3, 1); },
         {{c1 + 9, 1, {0x77}, 0}}, "a block size would go out of range"},
        {"a size past 0x7FFFFFFF", base, [&](Ptx::File& f) { Ptx::Put32(f.bytes, t1 + 3, 0x7FFFFFFE); },
         {{t1 + 9, 0, {1, 2}, 0}}, "a block size would go out of range"},
        {"a step's parent that is no block", plainParent, {}, {{t1 + 9, 0, {1}, 0}}, "an index entry lost its block"},
        {"the pointer off the index", base, [&](Ptx::File& f) { Ptx::Put32(f.bytes, 27, t1); }, {{t1 + 9, 0, {1}, 0}},
         "the index is not where the pointer says"},
        {"a tree that disagrees", base, [&](Ptx::File& f) { f.blocks[2].type ^= 1; }, {{t1 + 9, 0, {1}, 0}},
         "the edited file is not the same tree (a block's header disagrees)"},
        {"a parent entry's child gone from the tree", base,
         [&](Ptx::File& f) { f.blocks[1].children.erase(f.blocks[1].children.begin()); }, {{t1 + 9, 0, {1}, 0}},
         "an index parent entry lost its child"},
        {"a plain value that becomes an offset", plainValue, {}, {{t1 + 9, 0, {1, 2, 3, 4}, 0}},
         "the index has a different number of offsets after the edit"},
        // A stray sibling listed before the track covers the clip's start but
        // not the splice: the clip is not found again where it moved to.
        {"a sibling that covers the edited block", base,
         [&](Ptx::File& f) {
             Ptx::Block stray;
             stray.offset = t1 - 2;
             stray.size = (c1 + 5) - (t1 - 2) - 7;
             stray.contentType = 0x1001;
             f.blocks.insert(f.blocks.begin() + 1, stray);
         },
         {{c1 + 10, 0, NodeBytes(Leaf(0x14, 0x1003, {1})), 0}}, "the edited block went missing", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ptx::File f = PtxTest::Loaded(Build(c.s));
        if (c.damage)
            c.damage(f);
        const std::vector<uint8_t> bytes = f.bytes;
        const std::vector<Ptx::Block> tree = f.blocks;
        EXPECT_FALSE(Ptx::ApplySplices(f, c.splices, c.expected));
        EXPECT_EQ(f.error, c.error);
        EXPECT_EQ(f.bytes, bytes);
        EXPECT_TRUE(SameTree(f.blocks, tree));
    }
    // An empty set succeeds exactly when tree and index hold.
    Ptx::File good = PtxTest::Loaded(b);
    EXPECT_TRUE(Ptx::ApplySplices(good, {}, 0)) << good.error;
    EXPECT_EQ(good.bytes, b.plain);
    Ptx::File bad = PtxTest::Loaded(b);
    bad.blocks[1].size += 1;
    EXPECT_FALSE(Ptx::ApplySplices(bad, {}, 0));
    EXPECT_EQ(bad.error, "the edited file is not the same tree (a block's header disagrees)");
}

// An operation of several sets is all or nothing with the flag set, and left
// half done without it (nothing is copied then).
TEST(PtxSplices, AtomicallyPutsBackAFailedOperation)
{
    const Built b = Build(SpliceTestSession());
    const uint32_t t1 = b.labels.at(10);
    for (bool atomic : {true, false}) {
        SCOPED_TRACE(atomic);
        Ptx::File f = PtxTest::Loaded(b);
        f.atomic = atomic;
        const bool ok = Ptx::Atomically(f, [&] {
            if (!Ptx::ApplySplices(f, {{t1 + 9, 0, {1, 2, 3}, 0}}, 0))
                return false;
            std::vector<Ptx::IxRecord> records;
            if (!Ptx::ParseIndex(f, records) || !Ptx::ReplaceIndex(f, {}))
                return false;
            if (!Ptx::ApplySplices(f, {{28, 0, {1}, 0}}, 0)) {
                f.error = "the third step: " + f.error;
                return false;
            }
            return true;
        });
        EXPECT_FALSE(ok);
        EXPECT_EQ(f.error, "the third step: splice out of range");
        EXPECT_EQ(f.atomic, atomic);
        if (atomic) {
            EXPECT_EQ(f.bytes, b.plain);
            EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
        } else {
            // Half done: the first set and the emptied index stay.
            const size_t oldBody = b.plain.size() - b.indexOffset - 9;
            EXPECT_EQ(f.bytes.size(), b.plain.size() + 3 - (oldBody - 4));
        }
    }
    Ptx::File f = PtxTest::Loaded(b);
    EXPECT_TRUE(Ptx::Atomically(f, [&] { return Ptx::ApplySplices(f, {{t1 + 9, 0, {1}, 0}}, 0); }));
    EXPECT_EQ(f.bytes.size(), b.plain.size() + 1);
}

namespace {

// One random valid change of a clean description, applied to both sides: a
// replaced, removed or inserted run of raw bytes, or a new block between
// pieces. Targets are distinct pieces, so the description edits never meet.
struct ModelEdit {
    Ptx::Splice splice;
    std::vector<int> path;
    int piece = 0;
    int blocks = 0;
    Bytes raw;        // the piece's new bytes (raw edits)
    Node added;       // the new block (insertions of a block)
    bool newPiece = false;
};

Bytes ModelBytes(std::mt19937& rng, int lo, int hi)
{
    Bytes b((size_t)(lo + (int)(rng() % (uint32_t)(hi - lo + 1))));
    for (uint8_t& v : b) {
        v = (uint8_t)rng();
        if (v == 0x5A)
            v = 0x5C;
    }
    return b;
}

bool ModelEdits(std::mt19937& rng, const Session& s, int count, std::vector<ModelEdit>& out)
{
    const std::vector<NodeAt> places = Places(s);
    Session copy = s;
    std::set<std::pair<std::vector<int>, int>> used;
    std::vector<std::pair<uint64_t, uint64_t>> spans; // no two edits touch
    for (int tries = 0; (int)out.size() < count && tries < 200; tries++) {
        const NodeAt& n = places[rng() % places.size()];
        if (n.path[0] == 0)
            continue; // the first block carries the index pointer
        const Node* node = NodeByPath(copy, n.path);
        const int pieces = (int)node->body.size();
        const int piece = (int)(rng() % (uint32_t)(pieces + 1));
        if (!used.insert({n.path, piece}).second)
            continue;
        ModelEdit e;
        e.path = n.path;
        e.piece = piece;
        const bool atEnd = piece == pieces;
        const bool raw = !atEnd && node->body[(size_t)piece].child.empty();
        const uint32_t at = n.pieceAt[(size_t)piece];
        if (raw && rng() % 2) {
            // Replace part of a raw piece.
            const Bytes& old = node->body[(size_t)piece].raw;
            const uint32_t a = old.empty() ? 0 : rng() % (uint32_t)(old.size() + 1);
            const uint32_t len = old.size() == a ? 0 : rng() % (uint32_t)(old.size() - a + 1);
            const Bytes ins = ModelBytes(rng, 0, 5);
            e.splice = Ptx::Splice{at + a, len, ins, rng() % 2 ? n.offset : 0u};
            e.raw = old;
            e.raw.erase(e.raw.begin() + a, e.raw.begin() + a + len);
            e.raw.insert(e.raw.begin() + a, ins.begin(), ins.end());
            if (len == 0 && ins.empty())
                continue;
        } else {
            // Insert before the piece (or at the body's end): raw bytes, or a
            // block when the node is no leaf.
            e.newPiece = true;
            const bool block = !n.leaf && rng() % 2;
            Bytes ins;
            if (block) {
                e.added = Leaf((uint16_t)(0x40 + rng() % 20), rng() % 2 ? 0x1001 : 0x1003, ModelBytes(rng, 0, 6));
                ins = NodeBytes(e.added);
                e.blocks = 1;
            } else {
                ins = ModelBytes(rng, 1, 6);
                e.raw = ins;
            }
            // At the body's end the parent must be named, or the bytes land
            // around the block.
            e.splice = Ptx::Splice{at, 0, ins, atEnd || rng() % 2 ? n.offset : 0u};
        }
        // A pure insertion at a body's end belongs to that body only when
        // the block is named as parent.
        if (e.splice.removed == 0 && e.splice.pos == n.end)
            e.splice.parent = n.offset;
        const uint64_t lo = e.splice.pos, hi = (uint64_t)e.splice.pos + e.splice.removed;
        bool touches = false;
        for (const auto& [a, z] : spans)
            touches = touches || (lo <= z && a <= hi);
        if (touches)
            continue;
        spans.push_back({lo, hi});
        out.push_back(e);
    }
    return !out.empty();
}

void ApplyModel(Session& s, std::vector<ModelEdit> edits)
{
    // Later pieces first, so earlier paths and piece indexes stay valid.
    std::sort(edits.begin(), edits.end(), [](const ModelEdit& a, const ModelEdit& b) {
        return a.splice.pos != b.splice.pos ? a.splice.pos > b.splice.pos : a.piece > b.piece;
    });
    for (const ModelEdit& e : edits) {
        Node* n = NodeByPath(s, e.path);
        if (!e.newPiece) {
            n->body[(size_t)e.piece].raw = e.raw;
        } else if (e.blocks) {
            n->body.insert(n->body.begin() + e.piece, Node::Piece{{}, {e.added}});
        } else {
            n->body.insert(n->body.begin() + e.piece, Node::Piece{e.raw, {}});
        }
    }
}

} // namespace

// Over seeded random sessions and random valid sets, the splice layer's result
// is the builder's layout of the edited description, bytes, tree and stored
// offsets; random invalid sets change nothing.
TEST(PtxSplices, RandomSetsMatchTheBuildersRebuild)
{
    int applied = 0, refused = 0;
    for (uint32_t seed = 1; seed <= 150; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const Session s = RandomSession(rng, 30, 6);
        const Built b = Build(s);
        std::vector<ModelEdit> edits;
        if (!ModelEdits(rng, s, 1 + (int)(rng() % 6), edits))
            continue;
        Session edited = s;
        ApplyModel(edited, edits);
        std::vector<Ptx::Splice> set;
        int blocks = 0;
        for (const ModelEdit& e : edits) {
            set.push_back(e.splice);
            blocks += e.blocks;
        }
        std::shuffle(set.begin(), set.end(), rng);
        if (IsClean(edited)) {
            Ptx::File f = PtxTest::Loaded(b);
            ASSERT_TRUE(Ptx::ApplySplices(f, set, blocks)) << f.error;
            const Built want = Build(edited);
            ASSERT_EQ(f.bytes, want.plain);
            ASSERT_EQ(TreeDiff(f.blocks, want.tree), "");
            std::vector<Ptx::IndexRef> wantRefs;
            for (const Ref& r : want.refs)
                wantRefs.push_back(Ptx::IndexRef{r.where, r.target, r.childType});
            EXPECT_EQ(Ptx::IndexRefs(f), wantRefs);
            // Each stored offset still names a block of the content type it named.
            std::vector<const Ptx::Block*> inOrder;
            Ptx::BlocksInOrder(f.blocks, inOrder);
            const std::vector<Ptx::IndexRef> before = Ptx::IndexRefs(PtxTest::Loaded(b));
            ASSERT_EQ(before.size(), wantRefs.size());
            std::vector<const Ptx::Block*> oldOrder;
            const Ptx::File old = PtxTest::Loaded(b);
            Ptx::BlocksInOrder(old.blocks, oldOrder);
            for (size_t i = 0; i < before.size(); i++)
                EXPECT_EQ(Ptx::FindInOrder(inOrder, wantRefs[i].target)->contentType,
                          Ptx::FindInOrder(oldOrder, before[i].target)->contentType);
            applied++;
        }
        // Spoil the set one way at random: it must be refused and change nothing.
        std::vector<Ptx::Splice> bad = set;
        Ptx::Splice& victim = bad[rng() % bad.size()];
        int badBlocks = blocks;
        switch (rng() % 5) {
        case 0: victim.pos = 28; break;
        case 1: { // two removals of the same byte overlap
            const uint32_t pos = victim.pos; // victim goes with the list's first growth
            bad.push_back(Ptx::Splice{pos, 1, {}, 0});
            bad.push_back(Ptx::Splice{pos, 1, {}, 0});
            break;
        }
        case 2: victim.parent = victim.parent ? victim.parent + 1 : 21; break;
        case 3: badBlocks = blocks + 1; break;
        default: bad.push_back(Ptx::Splice{(uint32_t)b.plain.size(), 1, {}, 0}); break;
        }
        Ptx::File g = PtxTest::Loaded(b);
        EXPECT_FALSE(Ptx::ApplySplices(g, bad, badBlocks));
        EXPECT_EQ(g.bytes, b.plain);
        EXPECT_EQ(TreeDiff(g.blocks, b.tree), "");
        refused++;
    }
    EXPECT_GT(applied, 100);
    EXPECT_GT(refused, 100);
}
