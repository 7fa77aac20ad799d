// The compound file under the AAF export: written into memory (laid out as
// libgsf's own writer lays it out, byte for byte) and through the export
// transaction, read back by three readers that share no code
// with it (libgsf's own gsf tool, python3-olefile, libolecf's tools) and by the
// layer itself; its directory trees balanced; bad input refused with a reason.
#include "export/aaf/AAFRead.h"
#include "export/aaf/CompoundFile.h"

#include "export/ExportCleanup.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWriteFailures.h"
#include "platform/FileOps.h"
#include "tests/support/CfbDirectoryCheck.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-output-impl.h>
#include <gsf/gsf-output-memory.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using CompoundFile::Entry;

namespace {

// Where the files and their listings stay for the maintainers' outside readers.
std::string CfOutDir()
{
    const std::string dir = std::string(TW_TEST_OUTPUT_DIR) + "/aaf";
    fs::create_directories(dir);
    return dir;
}

Entry CfStream(const std::string& name, size_t size, uint32_t seed)
{
    Entry e;
    e.name = name;
    e.data.resize(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1664525u + 1013904223u;
        e.data[i] = (uint8_t)(x >> 24);
    }
    return e;
}

Entry CfStorage(const std::string& name, uint8_t tag)
{
    Entry e;
    e.name = name;
    e.storage = true;
    for (int i = 0; i < 16; i++)
        e.classId[i] = (uint8_t)(tag * 16 + i + 1);
    return e;
}

// The class id as olefile prints it ("" when all zero).
std::string CfGuid(const uint8_t* b)
{
    bool zero = true;
    for (int i = 0; i < 16; i++)
        zero = zero && b[i] == 0;
    if (zero)
        return "";
    char s[64];
    std::snprintf(s, sizeof(s), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  (unsigned)(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24), (unsigned)(b[4] | b[5] << 8),
                  (unsigned)(b[6] | b[7] << 8), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return s;
}

std::string CfSha(const std::vector<uint8_t>& d)
{
    gchar* h = g_compute_checksum_for_data(G_CHECKSUM_SHA256, d.data(), d.size());
    std::string s = h;
    g_free(h);
    return s;
}

// path -> the listing line olefile's dump gives, for every entry of a tree.
void CfListing(const Entry& e, const std::string& path, std::vector<std::string>& lines)
{
    if (e.storage) {
        lines.push_back(path + "\tstorage\t" + CfGuid(e.classId) + "\t0\t-");
        for (const Entry& c : e.children)
            CfListing(c, path.empty() ? c.name : path + "/" + c.name, lines);
    } else {
        lines.push_back(path + "\tstream\t-\t" + std::to_string(e.data.size()) + "\t" + CfSha(e.data));
    }
}

std::string CfExpectedDump(const Entry& root, uint32_t sectorBytes)
{
    std::vector<std::string> lines;
    CfListing(root, "", lines);
    std::sort(lines.begin(), lines.end());
    std::string out = "sectors " + std::to_string(sectorBytes) + " 64\n";
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

// path -> entry, for comparing trees whatever their children's order.
void CfIndex(const Entry& e, const std::string& path, std::map<std::string, const Entry*>& out)
{
    out[path] = &e;
    for (const Entry& c : e.children)
        CfIndex(c, path + "/" + c.name, out);
}

void CfExpectSameTree(const Entry& want, const Entry& got)
{
    std::map<std::string, const Entry*> a, b;
    CfIndex(want, "", a);
    CfIndex(got, "", b);
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [path, e] : a) {
        auto it = b.find(path);
        ASSERT_TRUE(it != b.end()) << path;
        EXPECT_EQ(e->storage, it->second->storage) << path;
        if (e->storage) {
            EXPECT_EQ(0, std::memcmp(e->classId, it->second->classId, 16)) << path;
        }
        EXPECT_TRUE(e->data == it->second->data) << path;
    }
}

std::vector<uint8_t> CfBytes(const std::string& path)
{
    const std::string s = TestEnv::ReadBytes(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void CfExpectBalanced(const std::vector<uint8_t>& bytes, size_t wantLargest)
{
    std::vector<CfbCheck::Dir> dir;
    std::string why;
    ASSERT_TRUE(CfbCheck::ReadDirectory(bytes, dir, why)) << why;
    size_t largest = 0;
    EXPECT_TRUE(CfbCheck::CheckTrees(dir, why, &largest)) << why;
    EXPECT_EQ(largest, wantLargest);
}

std::vector<std::string> CfFolder(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A small tree for the transaction's tests.
Entry CfSmallTree(uint32_t seed)
{
    Entry root = CfStorage("", 1);
    Entry s = CfStorage("Header", 2);
    s.children.push_back(CfStream("Properties", 200, seed));
    root.children.push_back(std::move(s));
    root.children.push_back(CfStream("Big", 5000, seed + 1));
    return root;
}

class CompoundFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CompoundFile::Startup(); }
    void SetUp() override
    {
        g_exportFailReason.clear();
        FileOps::g_faultHook = nullptr;
    }
    void TearDown() override { FileOps::g_faultHook = nullptr; }
};

} // namespace

// [SECTION] every reader takes the synthetic tree

TEST_F(CompoundFileTest, SyntheticTreeReadsBackInEveryReader)
{
    Entry root = CfStorage("", 1);
    // Storages three deep, each with a class id.
    Entry a = CfStorage("Level one", 2), b = CfStorage("Level two", 3), c = CfStorage("Level three", 4);
    // Around the 4,096-byte cut-off between the mini stream and the file's sectors.
    uint32_t seed = 10;
    for (size_t n : {0, 63, 64, 4095, 4096})
        c.children.push_back(CfStream("size " + std::to_string(n), n, seed++));
    b.children.push_back(std::move(c));
    b.children.push_back(CfStream("beside", 100, seed++));
    a.children.push_back(std::move(b));
    root.children.push_back(std::move(a));
    // Past the 109 FAT sectors the header lists: the DIFAT carries the rest.
    root.children.push_back(CfStream("twenty megabytes", 20u << 20, seed++));
    // The longest name, and names outside ASCII (one with a surrogate pair).
    root.children.push_back(CfStream("abcdefghijklmnopqrstuvwxyz01234", 10, seed++));
    root.children.push_back(CfStream("Grüße aus Köln ストリーム", 70, seed++));
    root.children.push_back(CfStream("clef \xF0\x9D\x84\x9E", 5, seed++));
    // The content storage of a large export.
    Entry many = CfStorage("Many", 5);
    for (int i = 0; i < 5000; i++) {
        if (i % 10 == 0) {
            Entry s = CfStorage("mob " + std::to_string(i), (uint8_t)(i % 200));
            s.children.push_back(CfStream("properties", 40, (uint32_t)i));
            many.children.push_back(std::move(s));
        } else {
            many.children.push_back(CfStream("stream " + std::to_string(i), (size_t)(i % 97), (uint32_t)i));
        }
    }
    root.children.push_back(std::move(many));

    const std::string dir = CfOutDir();
    const std::string path = dir + "/synthetic-512.cfb";
    std::string reason;
    ASSERT_TRUE(CompoundFile::Save(root, path, reason)) << reason;
    const std::vector<uint8_t> bytes = CfBytes(path);
    ASSERT_GT(bytes.size(), 20u << 20);
    EXPECT_EQ(bytes[0x1A], 3);
    EXPECT_GT(bytes[0x48] | bytes[0x49] << 8, 0) << "the DIFAT is used";

    // The layer reads it back, and its directory is balanced.
    Entry back;
    ASSERT_TRUE(CompoundFile::ReadFile(path, back, reason)) << reason;
    CfExpectSameTree(root, back);
    CfExpectBalanced(bytes, 5000);

    // libgsf's own tool.
    int status = -1;
    const std::string list = TestShell::Run("gsf list '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << list;
    TestEnv::WriteBytes(path + ".gsf-list.txt", list);
    EXPECT_NE(list.find("twenty megabytes"), std::string::npos);
    EXPECT_NE(list.find("Grüße aus Köln ストリーム"), std::string::npos);
    EXPECT_NE(list.find("abcdefghijklmnopqrstuvwxyz01234"), std::string::npos);
    EXPECT_NE(list.find(std::to_string(20u << 20)), std::string::npos);

    // python3-olefile at its default recursion limit: every class id, size and
    // stream.
    const std::string dump = TestShell::Run(TestShell::Python() + " '" + TW_CFB_OLEFILE_DUMP + "' '" + path +
                                                "' 2>&1",
                                            &status);
    TestEnv::WriteBytes(path + ".olefile.txt", dump);
    EXPECT_EQ(status, 0) << dump.substr(0, 2000);
    EXPECT_TRUE(dump == CfExpectedDump(root, 512)) << dump.substr(0, 2000);

    // libolecf: its listing, and every stream exported byte for byte.
    const std::string info = TestShell::Run("olecfinfo '" + path + "' 2>&1", &status);
    TestEnv::WriteBytes(path + ".olecfinfo.txt", info);
    EXPECT_EQ(status, 0) << info.substr(0, 2000);
    EXPECT_NE(info.find("Sector size\t\t: 512"), std::string::npos) << info.substr(0, 400);
    // olecfexport adds ".export" to the target and refuses one that exists.
    const std::string target = dir + "/synthetic-512";
    fs::remove_all(target + ".export");
    const std::string exported =
        TestShell::Run("olecfexport -t '" + target + "' '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << exported.substr(0, 2000);
    std::map<std::string, const Entry*> want;
    CfIndex(root, "", want);
    size_t streams = 0, matched = 0;
    for (const auto& [p, e] : want) {
        // libolecf 20181231 decodes a surrogate pair in a name to the wrong
        // character (olefile and libgsf read it right), so such a stream is
        // not found under its own name there.
        if (e->storage || p.find("\xF0") != std::string::npos)
            continue;
        streams++;
        // Each entry becomes a folder, a stream's bytes the file in it.
        const std::string file = target + ".export" + p + "/StreamData.bin";
        if (!fs::exists(file))
            continue;
        matched++;
        EXPECT_TRUE(CfBytes(file) == e->data) << p;
    }
    EXPECT_EQ(matched, streams) << "streams olecfexport did not give back";
}

TEST_F(CompoundFileTest, FourKilobyteSectorsReadBack)
{
    Entry root = CfStorage("", 7);
    Entry s = CfStorage("Storage", 8);
    for (size_t n : {0, 1, 4095, 4096, 70000})
        s.children.push_back(CfStream("s" + std::to_string(n), n, (uint32_t)n));
    for (int i = 0; i < 300; i++)
        s.children.push_back(CfStream("child " + std::to_string(i), (size_t)i, (uint32_t)i));
    root.children.push_back(std::move(s));
    const std::string path = CfOutDir() + "/synthetic-4096.cfb";
    std::string reason;
    ASSERT_TRUE(CompoundFile::Save(root, path, reason, 4096)) << reason;
    const std::vector<uint8_t> bytes = CfBytes(path);
    EXPECT_EQ(bytes[0x1A], 4);
    EXPECT_EQ(bytes[0x1E], 12);
    Entry back;
    ASSERT_TRUE(CompoundFile::ReadFile(path, back, reason)) << reason;
    CfExpectSameTree(root, back);
    CfExpectBalanced(bytes, 305);
    int status = -1;
    const std::string dump =
        TestShell::Run(TestShell::Python() + " '" + TW_CFB_OLEFILE_DUMP + "' '" + path + "' 2>&1", &status);
    TestEnv::WriteBytes(path + ".olefile.txt", dump);
    EXPECT_EQ(status, 0) << dump.substr(0, 2000);
    EXPECT_TRUE(dump == CfExpectedDump(root, 4096)) << dump.substr(0, 2000);
}

// Every size of storage balances: perfect trees all black, others with a red
// last level.
TEST_F(CompoundFileTest, EveryStorageSizeGivesAValidRedBlackTree)
{
    Entry root = CfStorage("", 1);
    for (int n = 1; n <= 70; n++) {
        Entry s = CfStorage("n" + std::to_string(n), 2);
        for (int i = 0; i < n; i++)
            s.children.push_back(CfStream(std::string(1 + i % 7, 'a' + (char)(i % 26)) + std::to_string(i), 1, 1));
        root.children.push_back(std::move(s));
    }
    std::vector<uint8_t> bytes;
    std::string reason;
    ASSERT_TRUE(CompoundFile::WriteMemory(root, bytes, reason)) << reason;
    // Small enough to seed the compound-file fuzzer.
    TestEnv::WriteBytes(CfOutDir() + "/balanced-sizes.cfb", std::string(bytes.begin(), bytes.end()));
    CfExpectBalanced(bytes, 70);
    Entry back;
    ASSERT_TRUE(CompoundFile::ReadMemory(bytes.data(), bytes.size(), back, reason)) << reason;
    CfExpectSameTree(root, back);
}

// A tree shaped like a large AAF's: one storage with thousands of element
// storages, each with a small properties stream, streams past the mini
// threshold, nested storages and names out of order. The digests are of the
// bytes written before the save was made to scale; any change to the order of
// entries, sectors or links shows here.
namespace {

Entry CfManyEntryTree(int count)
{
    Entry root = CfStorage("", 1);
    Entry comps = CfStorage("Components", 2);
    for (int i = count - 1; i >= 0; i--) {
        char name[32];
        std::snprintf(name, sizeof(name), "Components{%x}", i);
        Entry c = CfStorage(name, (uint8_t)(3 + i % 5));
        c.children.push_back(CfStream("properties", (size_t)(20 + i % 300), (uint32_t)i));
        if (i % 97 == 0) {
            Entry inner = CfStorage("Parameters", 9);
            inner.children.push_back(CfStream("index", 40, (uint32_t)i + 7));
            inner.children.push_back(CfStream("Big", 5000 + (size_t)i, (uint32_t)i + 9));
            c.children.push_back(std::move(inner));
        }
        comps.children.push_back(std::move(c));
    }
    root.children.push_back(std::move(comps));
    root.children.push_back(CfStream("Header", 9000, 3));
    root.children.push_back(CfStream("\xc3\xa9t\xc3\xa9", 0, 4));
    root.children.push_back(CfStream("a", 4095, 5));
    root.children.push_back(CfStream("b", 4096, 6));
    return root;
}

uint64_t CfFnv(const std::vector<uint8_t>& b)
{
    uint64_t h = 1469598103934665603ull;
    for (uint8_t x : b)
        h = (h ^ x) * 1099511628211ull;
    return h;
}

} // namespace

TEST_F(CompoundFileTest, AManyEntryTreeKeepsItsExactBytes)
{
    struct Case {
        int count;
        uint32_t sectorBytes;
        size_t size;
        uint64_t fnv;
    };
    const Case cases[] = {
        {3000, 512, 1658880, 0x950e29303d26ce41ull},
        {300, 4096, 208896, 0x2c459b7fceb7c4b5ull},
    };
    for (const Case& c : cases) {
        const Entry root = CfManyEntryTree(c.count);
        std::vector<uint8_t> bytes;
        std::string reason;
        ASSERT_TRUE(CompoundFile::WriteMemory(root, bytes, reason, c.sectorBytes)) << reason;
        EXPECT_EQ(bytes.size(), c.size) << c.sectorBytes;
        EXPECT_EQ(CfFnv(bytes), c.fnv) << c.sectorBytes << std::hex << " 0x" << CfFnv(bytes);
        Entry back;
        ASSERT_TRUE(CompoundFile::ReadMemory(bytes.data(), bytes.size(), back, reason)) << reason;
        CfExpectSameTree(root, back);
    }
}

namespace {

// libgsf's writer over the same tree, its directory then balanced: the
// bytes the export wrote before it had a writer of its own. Each child is
// made under a name that sorts first and renamed at once, as the export did
// (libgsf numbers and places entries in the order they are made).
bool CfLibgsfAdd(GsfOutfile* dir, const Entry& storage)
{
    for (const Entry& c : storage.children) {
        GsfOutput* out = gsf_outfile_new_child(dir, "\x01", c.storage ? TRUE : FALSE);
        if (!out || !gsf_output_set_name(out, c.name.c_str()))
            return false;
        bool ok = true;
        if (c.storage) {
            gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(out), c.classId);
            ok = CfLibgsfAdd(GSF_OUTFILE(out), c);
        } else if (!c.data.empty()) {
            ok = gsf_output_write(out, c.data.size(), c.data.data()) != FALSE;
        }
        ok = gsf_output_close(out) && ok;
        g_object_unref(out);
        if (!ok)
            return false;
    }
    return true;
}

bool CfLibgsfBytes(const Entry& root, uint32_t sectorBytes, std::vector<uint8_t>& out, std::string& reason)
{
    GsfOutput* sink = gsf_output_memory_new();
    GsfOutfile* ole = gsf_outfile_msole_new_full(sink, sectorBytes, 64);
    gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(ole), root.classId);
    bool ok = CfLibgsfAdd(ole, root);
    ok = gsf_output_close(GSF_OUTPUT(ole)) && ok;

    g_object_unref(ole);
    if (ok) {
        const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink));
        out.assign(bytes, bytes + gsf_output_size(sink));
    }
    g_object_unref(sink);
    return ok && CompoundFile::BalanceDirectory(out, reason);
}

// A tree of storages nested a few deep, with streams on both sides of the
// mini-stream cutoff (empty, 1, 63, 64, 4,095, 4,096 and 70,000 bytes).
Entry CfMixedTree(uint32_t seed, int storages, int streamsEach)
{
    static const size_t kSizes[] = {0, 1, 63, 64, 65, 200, 4095, 4096, 4097, 70000};
    Entry root = CfStorage("", 7);
    uint32_t x = seed;
    auto next = [&x]() { return x = x * 1103515245u + 12345u; };
    std::vector<Entry*> open = {&root};
    for (int s = 0; s < storages; s++) {
        Entry* parent = open[next() % open.size()];
        parent->children.push_back(CfStorage("st" + std::to_string(s), (uint8_t)(s % 200)));
        Entry* made = &parent->children.back();
        for (int k = 0; k < streamsEach; k++)
            made->children.push_back(
                CfStream("s" + std::to_string(k) + "x" + std::to_string(next() % 97),
                         kSizes[next() % (sizeof kSizes / sizeof kSizes[0])], next()));
        // The tree's vectors are final once a storage is filled; later
        // storages hang under those made before.
        open.clear();
        std::vector<Entry*> walk = {&root};
        while (!walk.empty()) {
            Entry* e = walk.back();
            walk.pop_back();
            open.push_back(e);
            for (Entry& c : e->children)
                if (c.storage)
                    walk.push_back(&c);
        }
    }
    return root;
}

} // namespace

// The writer gives exactly libgsf's bytes (balanced), for small and large
// files, both sector sizes, files whose table needs its extension sectors
// (past 109 table sectors) and trees with empty storages and streams;
// where libgsf would write a file past repair, a sound one.
TEST_F(CompoundFileTest, TheWriterGivesTheBytesLibgsfGave)
{
    struct Case {
        const char* what;
        uint32_t seed;
        int storages, streams;
        uint32_t sectorBytes;
    };
    const Case cases[] = {
        {"root alone", 1, 0, 0, 512},       {"one storage", 2, 1, 0, 512},     {"small", 3, 5, 3, 512},
        {"small, 4 KiB sectors", 4, 5, 3, 4096}, {"wide", 5, 40, 30, 512}, {"past the header's table list", 6, 300, 12, 512},
        {"larger, 4 KiB sectors", 7, 40, 12, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Entry root = CfMixedTree(c.seed, c.storages, c.streams);
        std::vector<uint8_t> ours, theirs;
        std::string reason;
        ASSERT_TRUE(CompoundFile::WriteMemory(root, ours, reason, c.sectorBytes)) << reason;
        ASSERT_TRUE(CfLibgsfBytes(root, c.sectorBytes, theirs, reason)) << reason << " size " << theirs.size();
        ASSERT_EQ(ours.size(), theirs.size());
        size_t first = 0;
        while (first < ours.size() && ours[first] == theirs[first])
            first++;
        EXPECT_EQ(first, ours.size()) << "first differing byte";
        if (std::string(c.what) == "past the header's table list") {
            uint32_t difat = 0;
            std::memcpy(&difat, ours.data() + 0x48, 4);
            EXPECT_GT(difat, 0u) << "the case needs the table's extension";
        }
        Entry back;
        ASSERT_TRUE(CompoundFile::ReadMemory(ours.data(), ours.size(), back, reason)) << reason;
        CfExpectSameTree(root, back);
    }
    // libgsf's own count of table sectors with 4,096-byte sectors can name
    // one past the file's end, a file every reader refuses; this one reads.
    const Entry big = CfMixedTree(7, 300, 12);
    std::vector<uint8_t> ours, theirs;
    std::string reason;
    ASSERT_TRUE(CompoundFile::WriteMemory(big, ours, reason, 4096)) << reason;
    EXPECT_FALSE(CfLibgsfBytes(big, 4096, theirs, reason));
    Entry back;
    ASSERT_TRUE(CompoundFile::ReadMemory(ours.data(), ours.size(), back, reason)) << reason;
    CfExpectSameTree(big, back);
}

// [SECTION] names

TEST_F(CompoundFileTest, LongAndCaseTwinNamesAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* what;
        std::vector<std::string> names;
        const char* reasonHas;
    };
    const Case cases[] = {
        {"32 units", {"abcdefghijklmnopqrstuvwxyz012345"}, "32 UTF-16 units"},
        {"32 units past the BMP", {"abcdefghijklmnopqrstuvwxyz0123\xF0\x9D\x84\x9E"}, "32 UTF-16 units"},
        {"case twins", {"Mob", "other", "MOB"}, "differ only in case"},
        {"accented case twins", {"Grüße", "GRÜSSE", "GRÜßE"}, "differ only in case"},
        {"empty", {""}, "empty name"},
        {"separator", {"a/b"}, "/ \\ : !"},
        {"not UTF-8", {"bad \xC3"}, "not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Entry root = CfStorage("", 1);
        Entry inner = CfStorage("Inner", 2);
        for (const std::string& n : c.names)
            inner.children.push_back(CfStream(n, 3, 1));
        root.children.push_back(std::move(inner));
        const std::string dir = TestEnv::MakeScratchDir("cfnames");
        std::string reason;
        EXPECT_FALSE(CompoundFile::Save(root, dir + "/out.aaf", reason));
        EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << reason;
        EXPECT_NE(reason.find("Inner/"), std::string::npos) << reason;
        EXPECT_TRUE(CfFolder(dir).empty());
        EXPECT_FALSE(g_exportFailReason.empty());
        g_exportFailReason.clear();
    }
    // Exactly 31 units, and names equal but for case in different storages, are fine.
    Entry root = CfStorage("", 1);
    Entry x = CfStorage("X", 2), y = CfStorage("Y", 3);
    x.children.push_back(CfStream("abcdefghijklmnopqrstuvwxyz01234", 1, 1));
    x.children.push_back(CfStream("mob", 1, 1));
    y.children.push_back(CfStream("MOB", 1, 1));
    root.children.push_back(std::move(x));
    root.children.push_back(std::move(y));
    std::vector<uint8_t> bytes;
    std::string reason;
    EXPECT_TRUE(CompoundFile::WriteMemory(root, bytes, reason)) << reason;
}

// [SECTION] the file layer: nothing but the target, never through a link

TEST_F(CompoundFileTest, WritesOnlyItsTargetAndFollowsNoLink)
{
    std::string reason;
    // An empty folder then holds exactly the target.
    const std::string dir = TestEnv::MakeScratchDir("cfonly");
    ASSERT_TRUE(CompoundFile::Save(CfSmallTree(1), dir + "/a.aaf", reason)) << reason;
    EXPECT_EQ(CfFolder(dir), std::vector<std::string>{"a.aaf"});

    // A link at the target is replaced, the file it names untouched.
    const std::string elsewhere = TestEnv::MakeScratchDir("cfelsewhere");
    ASSERT_TRUE(TestEnv::WriteBytes(elsewhere + "/victim", "keep me"));
    const std::string linkDir = TestEnv::MakeScratchDir("cflink");
    ASSERT_EQ(symlink((elsewhere + "/victim").c_str(), (linkDir + "/b.aaf").c_str()), 0);
    ASSERT_TRUE(CompoundFile::Save(CfSmallTree(2), linkDir + "/b.aaf", reason)) << reason;
    EXPECT_EQ(TestEnv::ReadBytes(elsewhere + "/victim"), "keep me");
    struct stat st{};
    ASSERT_EQ(lstat((linkDir + "/b.aaf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(CfFolder(elsewhere), std::vector<std::string>{"victim"});

    // A link planted at the temporary name is not written through.
    const std::string tempDir = TestEnv::MakeScratchDir("cftemp");
    const std::string target = tempDir + "/c.aaf";
    ASSERT_EQ(symlink((elsewhere + "/victim").c_str(), ExportPartialPath(target).c_str()), 0);
    ASSERT_TRUE(CompoundFile::Save(CfSmallTree(3), target, reason)) << reason;
    EXPECT_EQ(TestEnv::ReadBytes(elsewhere + "/victim"), "keep me");
    EXPECT_EQ(CfFolder(tempDir), std::vector<std::string>{"c.aaf"});
    Entry back;
    EXPECT_TRUE(CompoundFile::ReadFile(target, back, reason)) << reason;
    CfExpectSameTree(CfSmallTree(3), back);

    // A missing folder fails with a reason and nothing made.
    const std::string missing = TestEnv::MakeScratchDir("cfmissing") + "/not here";
    EXPECT_FALSE(CompoundFile::Save(CfSmallTree(4), missing + "/d.aaf", reason));
    EXPECT_NE(reason.find("d.aaf"), std::string::npos) << reason;
    EXPECT_FALSE(fs::exists(missing));
}

// libgsf's own file sink sets the umask while it saves; the layer never does.
TEST_F(CompoundFileTest, TheUmaskNeverChangesWhileSaving)
{
    auto umaskNow = []() {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Umask:", 0) == 0)
                return line;
        return std::string();
    };
    const std::string before = umaskNow();
    ASSERT_FALSE(before.empty());
    std::atomic<bool> stop{false};
    std::atomic<int> changed{0}, samples{0};
    std::thread watcher([&]() {
        while (!stop.load()) {
            if (umaskNow() != before)
                changed++;
            samples++;
        }
    });
    const std::string dir = TestEnv::MakeScratchDir("cfumask");
    std::string reason;
    for (int i = 0; i < 20; i++)
        EXPECT_TRUE(CompoundFile::Save(CfSmallTree((uint32_t)i), dir + "/u.aaf", reason)) << reason;
    // The watcher samples at least once after the last save.
    const int seen = samples.load();
    while (samples.load() < seen + 2) {
    }
    stop = true;
    watcher.join();
    EXPECT_EQ(changed.load(), 0);
}

namespace {
int g_cfOps = 0, g_cfFailAt = -1;
bool CfFailAtK(FileOps::Op, const std::string&)
{
    return ++g_cfOps == g_cfFailAt;
}
} // namespace

TEST_F(CompoundFileTest, AnEarlierFileStaysWholeWhenAnyFileOperationFails)
{
    const std::string dir = TestEnv::MakeScratchDir("cffault");
    const std::string target = dir + "/t.aaf";
    std::string reason;
    ASSERT_TRUE(CompoundFile::Save(CfSmallTree(100), target, reason)) << reason;
    const std::string before = TestEnv::ReadBytes(target);
    bool completed = false;
    for (int k = 1; k < 100 && !completed; k++) {
        g_cfOps = 0;
        g_cfFailAt = k;
        FileOps::g_faultHook = CfFailAtK;
        const bool ok = CompoundFile::Save(CfSmallTree(200), target, reason);
        FileOps::g_faultHook = nullptr;
        completed = g_cfOps < k;
        const std::string now = TestEnv::ReadBytes(target);
        if (!ok) {
            EXPECT_TRUE(now == before) << "k=" << k;
            EXPECT_FALSE(reason.empty());
        } else {
            Entry back;
            EXPECT_TRUE(CompoundFile::ReadFile(target, back, reason)) << "k=" << k << " " << reason;
        }
        EXPECT_EQ(CfFolder(dir), std::vector<std::string>{"t.aaf"}) << "k=" << k;
        if (HasFailure())
            return;
        // Back to the earlier file for the next k.
        if (ok) {
            ASSERT_TRUE(TestEnv::WriteBytes(target, before));
        }
    }
    EXPECT_TRUE(completed);
}

// A process saving over an existing file is killed at every file operation in
// turn; the earlier file stays byte for byte and the next start's recovery
// leaves no temporary.
TEST_F(CompoundFileTest, AKilledSaveLeavesTheEarlierFileAndNoTemporary)
{
    const std::string dir = TestEnv::MakeScratchDir("cfkill");
    const std::string target = dir + "/k.aaf";
    std::string reason;
    ASSERT_TRUE(CompoundFile::Save(CfSmallTree(300), target, reason)) << reason;
    const std::string before = TestEnv::ReadBytes(target);
    std::vector<uint8_t> afterBytes;
    ASSERT_TRUE(CompoundFile::WriteMemory(CfSmallTree(400), afterBytes, reason)) << reason;
    const std::string after(afterBytes.begin(), afterBytes.end());
    bool completed = false;
    for (int k = 1; k < 100 && !completed; k++) {
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child dies at its k-th file operation, as a SIGKILL would
            // stop it anywhere.
            g_cfOps = 0;
            g_cfFailAt = k;
            FileOps::g_faultHook = [](FileOps::Op, const std::string&) {
                if (++g_cfOps == g_cfFailAt)
                    raise(SIGKILL);
                return false;
            };
            std::string why;
            const bool ok = CompoundFile::Save(CfSmallTree(400), target, why);
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        completed = !killed;
        if (killed) {
            // Killed after the rename the new file is whole; before it the
            // earlier one stands.
            const std::string now = TestEnv::ReadBytes(target);
            EXPECT_TRUE(now == before || now == after) << "k=" << k;
            RecoverDeliveryFolder(dir);
            for (const std::string& n : CfFolder(dir))
                EXPECT_EQ(n, "k.aaf") << "k=" << k;
            EXPECT_TRUE(TestEnv::ReadBytes(target) == now) << "k=" << k;
            if (now == after)
                ASSERT_TRUE(TestEnv::WriteBytes(target, before));
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            Entry back;
            EXPECT_TRUE(CompoundFile::ReadFile(target, back, reason)) << reason;
            CfExpectSameTree(CfSmallTree(400), back);
        }
        if (HasFailure())
            return;
    }
    EXPECT_TRUE(completed);
}

// Inside an export run the file waits for the run's keep.
TEST_F(CompoundFileTest, InsideARunTheFileAppearsOnlyWhenTheRunIsKept)
{
    const std::string dir = TestEnv::MakeScratchDir("cfrun");
    const std::string target = dir + "/r.aaf";
    std::string reason;
    for (bool keep : {false, true}) {
        ExportRunJournal run(dir);
        g_exportRun = &run;
        {
            ExportCleanup cleanup;
            ASSERT_TRUE(CompoundFile::Save(CfSmallTree(5), target, reason)) << reason;
            EXPECT_FALSE(fs::exists(target));
            EXPECT_TRUE(cleanup.Commit());
        }
        EXPECT_TRUE(run.Finish(keep));
        g_exportRun = nullptr;
        EXPECT_EQ(fs::exists(target), keep);
    }
}

// [SECTION] reading damaged and foreign files

namespace {
void CfPut32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = (uint8_t)v, b[at + 1] = (uint8_t)(v >> 8), b[at + 2] = (uint8_t)(v >> 16), b[at + 3] = (uint8_t)(v >> 24);
}
} // namespace

TEST_F(CompoundFileTest, DamagedFilesAreRefusedWithAReason)
{
    std::vector<uint8_t> good;
    std::string reason;
    ASSERT_TRUE(CompoundFile::WriteMemory(CfSmallTree(9), good, reason)) << reason;
    CompoundFile::Layout layout;
    ASSERT_TRUE(CompoundFile::Walk(good.data(), good.size(), layout, reason)) << reason;
    const size_t rootAt = layout.entries[0].offset;
    const uint32_t firstChild = layout.entries[0].child;
    const size_t childAt = layout.entries[firstChild].offset;
    const uint32_t firstDir = CfbCheck::U32(&good[0x30]);
    const uint32_t fatSector = CfbCheck::U32(&good[0x4C]);

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> harm;
        const char* reasonHas;
    };
    const Case cases[] = {
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, "shorter than its header"},
        {"cut in the header", [](std::vector<uint8_t>& b) { b.resize(300); }, "shorter than its header"},
        {"no signature", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, "signature"},
        {"version 5", [](std::vector<uint8_t>& b) { b[0x1A] = 5; }, "version 5"},
        {"huge FAT count", [](std::vector<uint8_t>& b) { CfPut32(b, 0x2C, 0x7FFFFFFF); }, "more sectors"},
        {"FAT sector outside", [](std::vector<uint8_t>& b) { CfPut32(b, 0x4C, 0x00FFFFFF); }, "FAT sector"},
        {"directory loops on itself",
         [&](std::vector<uint8_t>& b) { CfPut32(b, ((size_t)fatSector + 1) * 512 + 4 * firstDir, firstDir); },
         "loops"},
        {"sibling points at itself", [&](std::vector<uint8_t>& b) { CfPut32(b, childAt + 0x44, firstChild); },
         "reached twice"},
        {"child points at the root", [&](std::vector<uint8_t>& b) { CfPut32(b, rootAt + 0x4C, 0); }, "reached twice"},
        {"link past the directory", [&](std::vector<uint8_t>& b) { CfPut32(b, childAt + 0x48, 100000); },
         "past the directory"},
        {"name length odd", [&](std::vector<uint8_t>& b) { b[childAt + 0x40] = 65; }, "name length"},
        {"stream larger than the file",
         [&](std::vector<uint8_t>& b) {
             for (uint32_t e = 1; e < layout.entries.size(); e++)
                 if (layout.entries[e].type == 2)
                     CfPut32(b, layout.entries[e].offset + 0x78, 0x7FFFFFF0);
         },
         "larger than the file"},
        {"cut in the data", [](std::vector<uint8_t>& b) { b.resize(b.size() - 600); }, "damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        c.harm(b);
        Entry back;
        EXPECT_FALSE(CompoundFile::ReadMemory(b.data(), b.size(), back, reason));
        EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << reason;
    }
}

// A name whose length leaves its terminator out, with a null inside it, or
// whose last unit is no null reads the same in the import's reader as in
// libgsf: the units of the length up to the first null. An unpaired
// surrogate, which libgsf cannot convert and leaves the name empty for,
// becomes U+FFFD, so the reader's names stay UTF-8.
TEST_F(CompoundFileTest, NamesReadAsLibgsfReadsThemWhateverTheirLength)
{
    std::vector<uint8_t> good;
    std::string reason;
    ASSERT_TRUE(CompoundFile::WriteMemory(CfSmallTree(9), good, reason)) << reason;
    CompoundFile::Layout layout;
    ASSERT_TRUE(CompoundFile::Walk(good.data(), good.size(), layout, reason)) << reason;
    size_t at = 0;
    for (const CompoundFile::DirEntry& e : layout.entries)
        if (e.name == u"Header")
            at = e.offset;
    ASSERT_NE(at, 0u);
    auto unit = [](std::vector<uint8_t>& b, size_t i, char16_t u) {
        b[i] = (uint8_t)u;
        b[i + 1] = (uint8_t)(u >> 8);
    };
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        const char* gsfName;
        const char* importName;
    };
    const Case cases[] = {
        {"no terminator counted", [&](std::vector<uint8_t>& b) { b[at + 0x40] = 12; }, "Header", "Header"},
        {"a null inside", [&](std::vector<uint8_t>& b) { unit(b, at + 6, 0); }, "Hea", "Hea"},
        {"no null where the length ends",
         [&](std::vector<uint8_t>& b) {
             unit(b, at + 12, u'X');
             unit(b, at + 14, 0);
         },
         "HeaderX", "HeaderX"},
        {"an unpaired surrogate", [&](std::vector<uint8_t>& b) { unit(b, at + 4, 0xDC6E); }, "",
         "He\xEF\xBF\xBD"
         "der"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        c.change(b);
        Entry gsf, imported;
        ASSERT_TRUE(CompoundFile::ReadMemory(b.data(), b.size(), gsf, reason)) << reason;
        ASSERT_TRUE(AAFRead::TreeFromMemory(b.data(), b.size(), imported, reason)) << reason;
        auto storageNames = [](const Entry& root) {
            std::vector<std::string> out;
            for (const Entry& e : root.children)
                if (e.storage)
                    out.push_back(e.name);
            return out;
        };
        EXPECT_EQ(storageNames(gsf), std::vector<std::string>{c.gsfName});
        EXPECT_EQ(storageNames(imported), std::vector<std::string>{c.importName});
    }
}

// A legal but deep file (one storage's children as a single chain, as
// libgsf's writer leaves them) past what the worker's stack takes is refused;
// a shorter chain reads.
TEST_F(CompoundFileTest, ChainsDeeperThanTheStackTakesAreRefused)
{
    for (uint32_t n : {CompoundFile::MaxLinkDepth() - 1, CompoundFile::MaxLinkDepth() + 10}) {
        Entry root = CfStorage("", 1);
        for (uint32_t i = 0; i < n; i++)
            root.children.push_back(CfStream("s" + std::to_string(i), 0, 0));
        std::vector<uint8_t> bytes;
        std::string reason;
        ASSERT_TRUE(CompoundFile::WriteMemory(root, bytes, reason)) << reason;
        CompoundFile::Layout layout;
        ASSERT_TRUE(CompoundFile::Walk(bytes.data(), bytes.size(), layout, reason)) << reason;
        // Relink as one right-leaning chain in sorted order.
        const std::vector<uint32_t>& kids = layout.children[0];
        for (size_t i = 0; i < kids.size(); i++) {
            const size_t at = layout.entries[kids[i]].offset;
            CfPut32(bytes, at + 0x44, 0xFFFFFFFFu);
            CfPut32(bytes, at + 0x48, i + 1 < kids.size() ? kids[i + 1] : 0xFFFFFFFFu);
            bytes[at + 0x43] = 1;
        }
        CfPut32(bytes, layout.entries[0].offset + 0x4C, kids[0]);
        Entry back;
        const bool ok = CompoundFile::ReadMemory(bytes.data(), bytes.size(), back, reason);
        if (n < CompoundFile::MaxLinkDepth()) {
            EXPECT_TRUE(ok) << reason;
            EXPECT_EQ(back.children.size(), n);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(reason.find("too deep"), std::string::npos) << reason;
        }
        // Balancing mends it.
        ASSERT_TRUE(CompoundFile::BalanceDirectory(bytes, reason)) << reason;
        CfExpectBalanced(bytes, n);
        EXPECT_TRUE(CompoundFile::ReadMemory(bytes.data(), bytes.size(), back, reason)) << reason;
    }
}

TEST_F(CompoundFileTest, FilesThatAreNotRegularAreRefused)
{
    const std::string dir = TestEnv::MakeScratchDir("cfirregular");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    Entry back;
    std::string reason;
    EXPECT_FALSE(CompoundFile::ReadFile(dir + "/fifo", back, reason));
    EXPECT_NE(reason.find("not a regular file"), std::string::npos) << reason;
    EXPECT_FALSE(CompoundFile::ReadFile(dir, back, reason));
    EXPECT_FALSE(CompoundFile::ReadFile(dir + "/absent", back, reason));
    EXPECT_NE(reason.find("cannot open"), std::string::npos) << reason;
}

// Compound files written by other programs, kept outside the repository.
TEST_F(CompoundFileTest, RealFilesInAFolderAreWalked)
{
    const char* folder = std::getenv("TW_CFB_SAMPLES");
    if (!folder || !*folder)
        GTEST_SKIP() << "TW_CFB_SAMPLES is not set: name a folder of compound files (AAF, other editors' files) "
                        "to walk";
    // Any file that starts as a compound file does, whatever its name; the
    // rest of the folder (notes, listings, other media) is not of the kind.
    static const uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    size_t files = 0;
    for (const std::string& path : TestEnv::FilesBelow(folder)) {
        uint8_t head[8] = {};
        std::ifstream in(path, std::ios::binary);
        if (!in.read((char*)head, 8) || std::memcmp(head, kMagic, 8) != 0)
            continue;
        SCOPED_TRACE(path);
        files++;
        Entry back;
        std::string reason;
        EXPECT_TRUE(CompoundFile::ReadFile(path, back, reason)) << reason;
        // And as the session import reads it.
        const std::string bytes = TestEnv::ReadBytes(path);
        Entry tree;
        EXPECT_TRUE(AAFRead::TreeFromMemory((const uint8_t*)bytes.data(), bytes.size(), tree, reason)) << reason;
    }
    EXPECT_GT(files, 0u) << "no compound file below " << folder;
}
