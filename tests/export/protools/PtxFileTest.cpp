// The session file layer: scrambling, loading and saving through the file
// operations, and the block tree, checked against sessions from the test
// builder, which reads the layout tables on its own.
#include "export/protools/PtxFile.h"
#include "export/protools/PtxIndex.h"
#include "export/protools/PtxSplices.h"
#include "platform/FileOps.h"
#include "tests/export/protools/PtxTestTrees.h"
#include "tests/support/PtxBuilder.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace PtxBuild;
using PtxTest::ReadFileBytes;
using PtxTest::TreeDiff;
using PtxTest::WriteFileBytes;

namespace {

// A track with a nested clip and two leaves, and an index of a one-step and
// a two-step record.
Session FileTestSession(uint8_t cipher = 5, uint8_t key = 11)
{
    Session s;
    s.cipher = cipher;
    s.key = key;
    for (size_t i = 1; i < 18; i++)
        s.header[i] = (uint8_t)(0x10 + i);
    Node first = Block(3, 0, 1);
    first.Raw({0, 0}).Raw({1, 2, 3, 4});
    Node clip = Block(0x11, 0x1003, 3);
    clip.Raw({7}).Add(Leaf(0x12, 0x1001, {1, 2, 3}, 4)).Raw({8});
    Node track = Block(0x10, 0x1052, 2);
    track.Raw({9, 9}).Add(clip).Raw({6}).Add(Leaf(0x13, 0x104F, {5, 5}, 5));
    s.top = {first, track};
    Record one;
    one.steps = {Step{0x1052, Plain(-1), 0, 4}};
    one.lists = {{At(2)}};
    Record two;
    two.steps = {Step{0x1052, Plain(-1), 1, 0}, Step{0x1003, At(2), 0, 9}};
    two.lists = {{At(3)}};
    s.records = {one, two};
    return s;
}

std::string PtxScratch()
{
    return TestEnv::MakeScratchDir("ptx");
}

} // namespace

TEST(PtxCipher, StepAndFactorOfEveryKeyAgreeWithTheBuilder)
{
    uint8_t step = 0, factor = 0;
    ASSERT_TRUE(Ptx::CipherFactor(1, 0, &step, &factor));
    EXPECT_EQ(step, 0);
    EXPECT_EQ(factor, 0);
    ASSERT_TRUE(Ptx::CipherFactor(5, 11, &step, &factor));
    EXPECT_EQ(step, 1);
    EXPECT_EQ(factor, 255);
    EXPECT_FALSE(Ptx::CipherFactor(2, 0, &step, &factor));
    for (int type : {1, 5})
        for (int key = 0; key < 256; key++) {
            uint8_t s2 = 0, f2 = 0;
            ASSERT_TRUE(Ptx::CipherFactor((uint8_t)type, (uint8_t)key, &step, &factor));
            ASSERT_TRUE(CipherOf((uint8_t)type, (uint8_t)key, &s2, &f2));
            EXPECT_EQ(step, s2) << type << "/" << key;
            EXPECT_EQ(factor, f2) << type << "/" << key;
        }
}

// Scrambling twice gives the bytes back, the header is never touched, and the
// result is the builder's scrambling; type 1 with key 0 changes nothing.
TEST(PtxCipher, ScramblingIsItsOwnInverseForATableOfTypesAndKeys)
{
    std::vector<uint8_t> plain(20000);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = (uint8_t)(i * 131 + 7);
    const struct {
        uint8_t type, key;
    } cases[] = {{1, 0}, {1, 53}, {1, 0xFF}, {1, 0x80}, {5, 11}, {5, 0}, {5, 0x80}, {5, 0xFF}, {5, 0x2B}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << (int)c.type << " key " << (int)c.key);
        std::vector<uint8_t> b = plain;
        b[18] = c.type;
        b[19] = c.key;
        std::vector<uint8_t> orig = b;
        ASSERT_TRUE(Ptx::XorBody(b));
        EXPECT_TRUE(std::equal(b.begin(), b.begin() + 20, orig.begin()));
        EXPECT_EQ(b, Scramble(orig, c.type, c.key));
        if (c.key == 0) // step 0: the table is all zeros
            EXPECT_EQ(b, orig);
        else
            EXPECT_NE(b, orig);
        ASSERT_TRUE(Ptx::XorBody(b));
        EXPECT_EQ(b, orig);
    }
    std::vector<uint8_t> unknown = plain;
    unknown[18] = 2;
    const std::vector<uint8_t> before = unknown;
    EXPECT_FALSE(Ptx::XorBody(unknown));
    EXPECT_EQ(unknown, before);
}

// Type 5 changes its table entry every 4,096 bytes: the first run is stored
// plain, the second uses entry 1, and the table wraps after 256 runs.
TEST(PtxCipher, TypeFiveUsesOneEntryPer4096Bytes)
{
    std::vector<uint8_t> b(256 * 4096 + 2 * 4096, 0);
    b[0] = 3;
    b[18] = 5;
    b[19] = 11; // factor 255
    ASSERT_TRUE(Ptx::XorBody(b));
    for (size_t i = 20; i < 4096; i++)
        ASSERT_EQ(b[i], 0) << i;
    for (size_t i = 4096; i < 8192; i++)
        ASSERT_EQ(b[i], 255) << i;
    EXPECT_EQ(b[8192], 254);
    EXPECT_EQ(b[255 * 4096], 1);                 // entry 255: 255 x 255 mod 256
    EXPECT_EQ(b[256 * 4096], 0);                 // wrapped to entry 0
    EXPECT_EQ(b[256 * 4096 + 4096 + 17], 255);   // and entry 1 again
}

TEST(PtxLoad, RefusesBadFilesWithTheirReason)
{
    const std::string dir = PtxScratch();
    const Built good = Build(FileTestSession());
    std::vector<uint8_t> noBlock(29, 0);
    noBlock[0] = 3;
    noBlock[18] = 5;
    noBlock[19] = 11;
    std::vector<uint8_t> badCipher = good.scrambled;
    badCipher[18] = 2;
    std::vector<uint8_t> notPtx = good.scrambled;
    notPtx[0] = 0x02;
    // Found by fuzzing: the first block's scan takes a child out of the
    // block's own header, a tree every edit would refuse afterwards.
    const std::vector<uint8_t> outOfPlace = {0x03, 0x00, 0xfd, 0xfe, 0x02, 0x03, 0x00, 0xe8, 0x1e, 0x00, 0x00, 0x70,
                                             0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x03, 0x5a, 0x38, 0x00, 0x13,
                                             0x00, 0x00, 0x00, 0x5a, 0x4d, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x02,
                                             0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe};
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
    } cases[] = {
        {"short", std::vector<uint8_t>(28, 3), "too short"},
        {"empty", {}, "too short"},
        {"noblock", noBlock, "no blocks"},
        {"cipher", badCipher, "unknown cipher type"},
        {"byte0", notPtx, "not a Pro Tools session (byte 0 is not 0x03)"},
        {"tree", outOfPlace, "a block is out of place"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name + ".ptx";
        WriteFileBytes(path, c.bytes);
        Ptx::File f;
        EXPECT_FALSE(f.Load(path));
        EXPECT_EQ(f.error, c.error);
        EXPECT_TRUE(f.blocks.empty());
        if (std::string(c.name) == "cipher") {
            EXPECT_EQ(f.bytes, c.bytes); // the body was not touched
        }
    }
    Ptx::File f;
    EXPECT_FALSE(f.Load(dir + "/missing.ptx"));
    EXPECT_EQ(f.error, "cannot open " + dir + "/missing.ptx");
    // Neither a folder nor a FIFO is read (the FIFO would block a reader).
    EXPECT_FALSE(f.Load(dir));
    EXPECT_EQ(f.error, "cannot open " + dir);
    const std::string fifo = dir + "/fifo.ptx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(f.Load(fifo));
    EXPECT_EQ(f.error, "cannot open " + fifo);
}

// Sessions of both types, random trees and a larger one parse to exactly
// the tree the builder laid out, and that tree holds.
TEST(PtxLoad, BuilderSessionsParseToTheBuiltTree)
{
    std::vector<std::pair<std::string, Session>> sessions = {{"small5", FileTestSession(5, 11)},
                                                             {"small1", FileTestSession(1, 0x35)},
                                                             {"big", BigSession(200000)}};
    for (uint32_t seed = 0; seed < 30; seed++) {
        std::mt19937 rng(seed);
        sessions.push_back({"random" + std::to_string(seed), RandomSession(rng, 40, 8)});
    }
    const std::string seeds = PtxTest::SeedDir("seeds-file");
    const std::string plains = PtxTest::SeedDir("seeds-plain");
    for (const auto& [name, s] : sessions) {
        SCOPED_TRACE(name);
        const Built b = Build(s);
        Ptx::File f;
        ASSERT_TRUE(f.LoadBytes(b.scrambled)) << f.error;
        EXPECT_EQ(f.bytes, b.plain);
        EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
        std::string why;
        EXPECT_TRUE(Ptx::TreeHolds(f.bytes, f.blocks, 0, f.bytes.size(), why)) << why;
        if (name.rfind("random", 0) != 0 || name.size() < 8) { // a few random ones are enough as seeds
            WriteFileBytes(seeds + "/" + name + ".ptx", b.scrambled);
            WriteFileBytes(plains + "/" + name + ".bin", b.plain);
        }
    }
}

TEST(PtxSave, LoadThenSaveUnderANewNameIsByteForByte)
{
    const std::string dir = PtxScratch();
    for (const Session& s : {FileTestSession(5, 11), FileTestSession(1, 0), FileTestSession(1, 0xC4), BigSession(300000)}) {
        const Built b = Build(s);
        const std::string in = dir + "/in.ptx", out = dir + "/out.ptx", again = dir + "/again.ptx";
        fs::remove(in);
        fs::remove(out);
        fs::remove(again);
        WriteFileBytes(in, b.scrambled);
        Ptx::File f;
        ASSERT_TRUE(f.Load(in)) << f.error;
        const std::vector<uint8_t> bytes = f.bytes;
        const std::vector<Ptx::Block> tree = f.blocks;
        ASSERT_TRUE(f.Save(out)) << f.error;
        EXPECT_EQ(ReadFileBytes(out), b.scrambled);
        // Saving leaves the file as it was, so it can be saved again.
        EXPECT_EQ(f.bytes, bytes);
        EXPECT_TRUE(PtxTest::SameTree(f.blocks, tree));
        EXPECT_TRUE(f.atomic);
        ASSERT_TRUE(f.Save(again)) << f.error;
        EXPECT_EQ(ReadFileBytes(again), b.scrambled);
        EXPECT_FALSE(fs::exists(out + ".tw-partial"));
    }
}

TEST(PtxSave, RefusesAnExistingPathAndABadCipher)
{
    const std::string dir = PtxScratch();
    Ptx::File f;
    ASSERT_TRUE(f.LoadBytes(Build(FileTestSession()).scrambled));
    const std::string taken = dir + "/taken.ptx";
    TestEnv::WriteBytes(taken, "an earlier session");
    EXPECT_FALSE(f.Save(taken));
    EXPECT_EQ(f.error, "refusing to overwrite " + taken);
    EXPECT_EQ(TestEnv::ReadBytes(taken), "an earlier session");
    // A dangling link is something at that name too.
    const std::string link = dir + "/link.ptx";
    fs::create_symlink(dir + "/nowhere", link);
    EXPECT_FALSE(f.Save(link));
    EXPECT_EQ(f.error, "refusing to overwrite " + link);
    EXPECT_FALSE(fs::exists(dir + "/nowhere"));

    Ptx::File bad = f;
    bad.bytes[18] = 3;
    EXPECT_FALSE(bad.Save(dir + "/bad.ptx"));
    EXPECT_EQ(bad.error, "cipher");
    bad.bytes.resize(19);
    EXPECT_FALSE(bad.Save(dir + "/bad.ptx"));
    EXPECT_EQ(bad.error, "cipher");
    EXPECT_FALSE(fs::exists(dir + "/bad.ptx"));
}

namespace {
FileOps::Op s_ptxFailOp = FileOps::Op::COUNT;
bool PtxFailOne(FileOps::Op op, const std::string& path)
{
    return op == s_ptxFailOp && path.find(".tw-partial") != std::string::npos;
}
} // namespace

// Every step of the save goes through the file operations: a failure at any of
// them is reported and leaves neither the session nor its temporary.
TEST(PtxSave, AFailureAtAnyStepLeavesNothingBehind)
{
    const std::string dir = PtxScratch();
    Ptx::File f;
    ASSERT_TRUE(f.LoadBytes(Build(FileTestSession()).scrambled));
    const struct {
        FileOps::Op op;
        std::string error;
    } cases[] = {
        {FileOps::Op::Open, "cannot create "},
        {FileOps::Op::Write, "write failed"},
        {FileOps::Op::Sync, "write failed"},
        {FileOps::Op::Close, "write failed"},
        {FileOps::Op::Rename, "write failed (" + std::string(std::strerror(EIO)) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((int)c.op);
        const std::string path = dir + "/s" + std::to_string((int)c.op) + ".ptx";
        s_ptxFailOp = c.op;
        FileOps::g_faultHook = PtxFailOne;
        const bool ok = f.Save(path);
        FileOps::g_faultHook = nullptr;
        EXPECT_FALSE(ok);
        EXPECT_EQ(f.error, c.op == FileOps::Op::Open ? c.error + path : c.error);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(path + ".tw-partial"));
    }
    EXPECT_TRUE(fs::is_empty(dir));
}

// The temporary's name is predictable: a link planted under it is removed,
// not followed, and a stale file of that name does not stop the save.
TEST(PtxSave, APlantedLinkAtTheTemporaryNameIsNotFollowed)
{
    const std::string dir = PtxScratch();
    const Built b = Build(FileTestSession());
    Ptx::File f;
    ASSERT_TRUE(f.LoadBytes(b.scrambled));
    const std::string victim = dir + "/victim.txt";
    TestEnv::WriteBytes(victim, "do not touch");
    const std::string path = dir + "/linked.ptx";
    fs::create_symlink(victim, path + ".tw-partial");
    ASSERT_TRUE(f.Save(path)) << f.error;
    EXPECT_EQ(TestEnv::ReadBytes(victim), "do not touch");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(ReadFileBytes(path), b.scrambled);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tw-partial")));

    const std::string stale = dir + "/stale.ptx";
    TestEnv::WriteBytes(stale + ".tw-partial", "left by a crash");
    ASSERT_TRUE(f.Save(stale)) << f.error;
    EXPECT_EQ(ReadFileBytes(stale), b.scrambled);
}

namespace {

Session NestedSession(int levels)
{
    Session s = FileTestSession();
    Node deep = Leaf(0x30, 0x1004, {0x44});
    for (int i = 0; i < levels; i++) {
        Node up = Block((uint16_t)(0x31 + i % 100), 0x1004);
        up.Raw({(uint8_t)i}).Add(deep);
        deep = up;
    }
    s.top.push_back(deep);
    return s;
}

int DeepestLevel(const std::vector<Ptx::Block>& blocks)
{
    int deepest = -1;
    Ptx::Walk(blocks, [&](const Ptx::Block&, int d) { deepest = std::max(deepest, d); });
    return deepest;
}

} // namespace

// What is not a block stays plain data: each case's raw bytes must not show
// up in the tree, and everything else must, exactly where the builder put it.
TEST(PtxParse, WhatIsAndIsNotABlock)
{
    auto withRaw = [](const Bytes& fake) {
        Session s = FileTestSession();
        s.top[1].body.insert(s.top[1].body.begin() + 1, Node::Piece{fake, {}});
        s.top.insert(s.top.begin() + 1, Leaf(0x16, 0x1003, fake));
        return s;
    };
    // Size 1, and a type whose high byte is not 0; both otherwise whole.
    const Bytes sizeOne = {0x5A, 0x05, 0x00, 0x01, 0, 0, 0, 0x03, 0x10, 0xAA, 0xBB};
    const Bytes highType = {0x5A, 0x05, 0x01, 0x04, 0, 0, 0, 0x03, 0x10, 0xAA, 0xBB};
    Session leafHolds = FileTestSession();
    {
        Node leaf = Block(0x17, 0x1014);
        leaf.Raw({1, 2}).Add(Leaf(0x18, 0x1003, {3, 4, 5})).Raw({6});
        leafHolds.top[1].Add(leaf);
    }
    const struct {
        const char* name;
        Session s;
    } cases[] = {
        {"size one", withRaw(sizeOne)},
        {"high type byte", withRaw(highType)},
        {"leaf body that looks like blocks", leafHolds},
        {"64 levels", NestedSession(64)},
        {"65 levels", NestedSession(65)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = Build(c.s);
        Ptx::File f;
        ASSERT_TRUE(f.LoadBytes(b.scrambled)) << f.error;
        EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
    }
    // The builder's reading agrees; these say it in the Part's own words.
    Ptx::File f64, f65;
    ASSERT_TRUE(f64.LoadBytes(Build(NestedSession(64)).scrambled));
    ASSERT_TRUE(f65.LoadBytes(Build(NestedSession(65)).scrambled));
    EXPECT_EQ(DeepestLevel(f64.blocks), 64);
    EXPECT_EQ(DeepestLevel(f65.blocks), 64);
    Ptx::File leaf;
    ASSERT_TRUE(leaf.LoadBytes(Build(leafHolds).scrambled));
    const Ptx::Block& l = leaf.blocks[1].children.back();
    EXPECT_EQ(l.contentType, 0x1014);
    EXPECT_TRUE(l.children.empty());
}

// The first block reports content type 0 whatever its bytes say, and its leaf
// test reads the index pointer's low half: at 0x1014 its child is not found.
TEST(PtxParse, TheFirstBlockCarriesTheIndexPointer)
{
    Session s = FileTestSession();
    s.top[0].Add(Leaf(0x19, 0x1003, {1, 2, 3}));
    Built b = Build(s);
    ASSERT_EQ(b.tree[0].kids.size(), 1u);
    Ptx::File f = PtxTest::Loaded(b);
    EXPECT_EQ(f.blocks[0].offset, 20u);
    EXPECT_EQ(f.blocks[0].contentType, 0);
    EXPECT_EQ(Ptx::Get16(f.bytes, 27), b.indexOffset & 0xFFFF);
    EXPECT_EQ(f.blocks[0].children.size(), 1u);

    // Pad until the index starts at 0x1014, a leaf content type.
    s.top[1].Raw(Bytes(0x1014 - b.indexOffset, 0x11));
    b = Build(s);
    ASSERT_EQ(b.indexOffset, 0x1014u);
    f = PtxTest::Loaded(b);
    EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
    EXPECT_TRUE(f.blocks[0].children.empty());
    EXPECT_EQ(f.blocks[0].contentType, 0);
    std::string why;
    EXPECT_TRUE(Ptx::TreeHolds(f.bytes, f.blocks, 0, f.bytes.size(), why)) << why;
}

TEST(PtxParse, ChainsAndBlockLookups)
{
    const Built b = Build(FileTestSession());
    const Ptx::File f = PtxTest::Loaded(b);
    const uint32_t track = b.labels.at(2), clip = b.labels.at(3), leaf = b.labels.at(4);
    auto offsets = [](const std::vector<const Ptx::Block*>& c) {
        std::vector<uint32_t> o;
        for (const Ptx::Block* x : c)
            o.push_back(x->offset);
        return o;
    };
    std::vector<const Ptx::Block*> chain;
    // A position at a block's start is not inside it; a range from there is.
    Ptx::ChainAt(f.blocks, clip, clip, chain);
    EXPECT_EQ(offsets(chain), (std::vector<uint32_t>{track}));
    chain.clear();
    Ptx::ChainAt(f.blocks, clip, clip + 3, chain);
    EXPECT_EQ(offsets(chain), (std::vector<uint32_t>{track, clip}));
    chain.clear();
    Ptx::ChainAt(f.blocks, leaf + 10, leaf + 10, chain); // inside the leaf's body
    EXPECT_EQ(offsets(chain), (std::vector<uint32_t>{track, clip, leaf}));
    chain.clear();
    Ptx::ChainAt(f.blocks, 5, 5, chain);
    EXPECT_TRUE(chain.empty());

    chain.clear();
    EXPECT_TRUE(Ptx::ChainTo(f.blocks, leaf, chain));
    EXPECT_EQ(offsets(chain), (std::vector<uint32_t>{track, clip, leaf}));
    chain = {&f.blocks[0]};
    EXPECT_FALSE(Ptx::ChainTo(f.blocks, leaf + 1, chain));
    EXPECT_EQ(chain.size(), 1u); // as before

    ASSERT_NE(Ptx::BlockAtPos(f.blocks, leaf), nullptr);
    EXPECT_EQ(Ptx::BlockAtPos(f.blocks, leaf)->contentType, 0x1001);
    EXPECT_EQ(Ptx::BlockAtPos(f.blocks, leaf + 1), nullptr);

    std::vector<const Ptx::Block*> inOrder;
    Ptx::BlocksInOrder(f.blocks, inOrder);
    for (size_t i = 1; i < inOrder.size(); i++)
        EXPECT_LT(inOrder[i - 1]->offset, inOrder[i]->offset);
    EXPECT_EQ(Ptx::FindInOrder(inOrder, clip)->contentType, 0x1003);
    EXPECT_EQ(Ptx::FindInOrder(inOrder, clip + 1), nullptr);
}

TEST(PtxParse, TreeHoldsNamesWhatDisagrees)
{
    const Built b = Build(FileTestSession());
    const Ptx::File f = PtxTest::Loaded(b);
    const struct {
        const char* name;
        void (*spoil)(std::vector<Ptx::Block>&);
        const char* why;
    } cases[] = {
        {"moved", [](std::vector<Ptx::Block>& t) { t[1].children[0].offset += 1; }, "a block's header disagrees"},
        {"past its parent", [](std::vector<Ptx::Block>& t) { t[1].children[0].offset = t[1].offset + 2; },
         "a block is out of place"},
        {"children swapped", [](std::vector<Ptx::Block>& t) { std::swap(t[1].children[0], t[1].children[1]); },
         "a block is out of place"},
        {"size below 2", [](std::vector<Ptx::Block>& t) { t[1].children[1].size = 1; }, "a block is out of place"},
        {"type", [](std::vector<Ptx::Block>& t) { t[1].type ^= 1; }, "a block's header disagrees"},
        {"size", [](std::vector<Ptx::Block>& t) { t[1].children[0].size -= 1; }, "a block's header disagrees"},
        {"content type", [](std::vector<Ptx::Block>& t) { t[1].children[0].children[0].contentType = 0x1002; },
         "a block's content type disagrees"},
    };
    std::string why;
    ASSERT_TRUE(Ptx::TreeHolds(f.bytes, f.blocks, 0, f.bytes.size(), why));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Ptx::Block> t = f.blocks;
        c.spoil(t);
        why.clear();
        EXPECT_FALSE(Ptx::TreeHolds(f.bytes, t, 0, f.bytes.size(), why));
        EXPECT_EQ(why, c.why);
    }
    // The first block's content type is never compared.
    std::vector<Ptx::Block> t = f.blocks;
    t[0].contentType = 0x7777;
    EXPECT_TRUE(Ptx::TreeHolds(f.bytes, t, 0, f.bytes.size(), why)) << why;
}

// Sessions written by the receiving application, kept outside the repository:
// each loads, its tree holds, its index reads and writes back byte for byte,
// an empty splice set succeeds, and load then save gives the same file. The saved copies stay in the test
// output for the maintainers' outside reader.
TEST(PtxLoad, RealSessionsLoadAndSaveUnchanged)
{
    const char* dir = std::getenv("TW_PTX_SESSIONS");
    if (!dir || !*dir)
        GTEST_SKIP() << "TW_PTX_SESSIONS is not set: no folder of real Pro Tools sessions to read";
    const std::string out = PtxTest::SeedDir("real-saved");
    int files = 0;
    for (const std::string& found : TestEnv::FilesBelow(dir, {".ptx"})) {
        const fs::path e(found);
        SCOPED_TRACE(found);
        Ptx::File f;
        ASSERT_TRUE(f.Load(found)) << f.error;
        std::string why;
        EXPECT_TRUE(Ptx::TreeHolds(f.bytes, f.blocks, 0, f.bytes.size(), why)) << why;
        std::vector<Ptx::IxRecord> records;
        ASSERT_TRUE(Ptx::ParseIndex(f, records));
        const Ptx::Block* ix = Ptx::IndexBlock(f);
        EXPECT_EQ(Ptx::SerializeIndex(records),
                  std::vector<uint8_t>(f.bytes.begin() + ix->offset + 9, f.bytes.begin() + (long)ix->End()));
        // An empty splice set runs every check of an edit and changes nothing.
        const std::vector<uint8_t> before = f.bytes;
        EXPECT_TRUE(Ptx::ApplySplices(f, {}, 0)) << f.error;
        EXPECT_EQ(f.bytes, before);
        const std::string saved = out + "/" + e.filename().string();
        fs::remove(saved);
        ASSERT_TRUE(f.Save(saved)) << f.error;
        EXPECT_EQ(ReadFileBytes(saved), ReadFileBytes(found));
        size_t blocks = 0;
        Ptx::Walk(f.blocks, [&](const Ptx::Block&, int) { blocks++; });
        std::printf("%s: %zu bytes, %zu blocks, %zu index records, %zu offsets\n", e.filename().c_str(),
                    f.bytes.size(), blocks, records.size(), Ptx::IndexRefs(f).size());
        files++;
    }
    EXPECT_GT(files, 0) << "no .ptx file below " << dir;
}
