/*
 * Checks content fingerprints, minted file ids and the resolver that ties ids to paths. Acquire
 * derives a key from a file's bytes and size, then reuses the id filed under that key or makes a
 * new one; RegisterKnown brings in ids from documents; Resolve turns an id back into a path,
 * trying remembered locations when the main one fails. Resolve keeps its answer for about ten
 * seconds, so tests advance a hand-moved clock before they expect a file change to be noticed.
 * They also read the resolver's maps directly, at points where no other thread is running.
 */
#include "model/FileResolver.h"
#include "platform/Seams.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// A monotonic clock the tests move by hand.
static std::atomic<int64_t> g_clockMs{1000000};
// The seam works in seconds while the counter holds whole milliseconds. It is atomic because the
// stress threads may read it while one of them advances it.
static double TestClock() { return (double)g_clockMs.load() / 1000.0; }
// The counter is never set back, so a test starts from wherever earlier ones left it and can rely
// on differences only.
static void AdvanceClock(double seconds) { g_clockMs += (int64_t)(seconds * 1000.0); }

// Puts the hand-moved clock behind the seam for one test. The tests declare it before their
// resolver, so it is destroyed after it and the seam does not change during the resolver's life.
struct ClockScope {
    ClockScope() { Seams::g_monoSeconds = TestClock; }
    ~ClockScope() { Seams::g_monoSeconds = nullptr; }
};

// Fills n bytes from a small linear generator, so the same size and seed always give the same
// content. A longer run with the same seed begins with the shorter one: Bytes(501, 5) is
// Bytes(500, 5) plus one byte.
static std::string Bytes(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        // Unsigned overflow wraps by definition. The top byte is used because the low bits of such
        // a generator repeat after a few steps.
        x = x * 1664525u + 1013904223u;
        s[i] = (char)(x >> 24);
    }
    return s;
}

// The content key worked out directly over bytes held in memory.
static uint64_t ReferenceKey(const std::string& b)
{
    auto step = [](uint64_t h, const char* p, size_t n) {
        // The byte is made unsigned first; where char is signed, values from 128 up would be
        // sign-extended and disturb the upper bits of h.
        for (size_t i = 0; i < n; i++) h = (h ^ (uint8_t)p[i]) * 0x100000001b3ULL;
        return h;
    };
    const size_t w = 65536, n = b.size();
    uint64_t h = 0x14650fb0739d0383ULL;
    // Only the first and last 65536 bytes count. At 65537 bytes the windows share 65535 bytes,
    // which are hashed twice; at 131072 they just meet; at 131073 the byte at index 65536 is not
    // read. A change of bytes in the middle of a larger file therefore leaves the key as it was.
    h = step(h, b.data(), n < w ? n : w);
    if (n > w) h = step(h, b.data() + n - w, w);
    // The length goes in as eight bytes, lowest first, whatever the machine's byte order. Files
    // that share both windows but differ in length thus feed different data into the key.
    for (int i = 0; i < 8; i++) {
        char c = (char)(uint8_t)((uint64_t)n >> (8 * i));
        h = step(h, &c, 1);
    }
    // Zero stands for a reference without a content key, so a real file is never given it.
    return h == 0 ? 1 : h;
}

TEST(FileFingerprint, MatchesAnIndependentComputationAtWindowEdges)
{
    std::string dir = TestEnv::MakeScratchDir();
    for (size_t n : {0, 1, 65535, 65536, 65537, 131071, 131072, 131073, 5 * 1024 * 1024 + 3}) {
        std::string data = Bytes(n, (uint32_t)n);
        std::string path = dir + "/f" + std::to_string(n);
        ASSERT_TRUE(TestEnv::WriteBytes(path, data));
        // Starting size at 99 shows that the empty file really writes its 0 instead of leaving the
        // variable alone.
        uint64_t hash = 0, size = 99;
        ASSERT_TRUE(ComputeFileFingerprint(path, hash, size)) << n;
        EXPECT_EQ(size, n);
        EXPECT_EQ(hash, ReferenceKey(data)) << n;
    }
    // Pinned values: stored documents hold these keys.
    struct Golden { std::string bytes; uint64_t key; } golden[] = {
        {"", 0x47fe0d7eaf8e51e3ULL},
        {"abc", 0x8b1fa7ea7de3eabeULL},
    };
    // One byte longer than a window, this input makes the pinned key cover the overlapping head
    // and tail as well as the short files above.
    std::string overlap(65537, '\0');
    for (size_t i = 0; i < overlap.size(); i++) overlap[i] = (char)((i * 7 + 3) & 255);
    for (auto& g : golden) {
        ASSERT_TRUE(TestEnv::WriteBytes(dir + "/g", g.bytes));
        uint64_t hash = 0, size = 0;
        ASSERT_TRUE(ComputeFileFingerprint(dir + "/g", hash, size));
        EXPECT_EQ(hash, g.key);
    }
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/g", overlap));
    uint64_t hash = 0, size = 0;
    ASSERT_TRUE(ComputeFileFingerprint(dir + "/g", hash, size));
    EXPECT_EQ(hash, 0xaa35c3e7904bcdfbULL);

    EXPECT_FALSE(ComputeFileFingerprint(dir + "/missing", hash, size));
    EXPECT_FALSE(ComputeFileFingerprint(dir, hash, size));
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
    // call has to turn it down without such a wait, or the test hangs.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    EXPECT_FALSE(ComputeFileFingerprint(dir + "/fifo", hash, size));
}

TEST(FileId, MintsSixteenHexDigitsFromTheRandomSource)
{
    // The fake source fills the buffer with A0, A1 and so on and reports all n bytes as filled.
    // Eight bytes at two lowercase hex digits each make the 16 characters expected below.
    Seams::g_randomBytes = [](void* buf, size_t n) {
        for (size_t i = 0; i < n; i++) ((uint8_t*)buf)[i] = (uint8_t)(0xA0 + i);
        return n;
    };
    EXPECT_EQ(MintFileId(), "a0a1a2a3a4a5a6a7");
    // The fake must go before the next two ids are minted, since it would make them equal. The
    // check above is an EXPECT, so this reset runs even when it fails.
    Seams::g_randomBytes = nullptr;
    std::string a = MintFileId(), b = MintFileId();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(FileResolver, SameFileOrCopyKeepsOneIdWithTheCopyAsLocation)
{
    ClockScope clock;
    FileResolver r;
    std::string dir = TestEnv::MakeScratchDir();
    std::string data = Bytes(70000, 1);
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/a.wav", data));
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/copy.wav", data));

    FileRef a = r.Acquire(dir + "/a.wav");
    ASSERT_EQ(a.id.size(), 16u);
    EXPECT_EQ(a.size, 70000u);
    EXPECT_EQ(a.hash, ReferenceKey(data));
    FileRef again = r.Acquire(dir + "/a.wav");
    // The copy has the same bytes and size, hence the same key. It gets the first file's id and
    // also the first file's path, not the one asked for; its own path is kept only as a spare
    // location.
    FileRef copy = r.Acquire(dir + "/copy.wav");
    EXPECT_EQ(again.id, a.id);
    EXPECT_EQ(copy.id, a.id);
    EXPECT_EQ(copy.path, dir + "/a.wav");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[a.id].locations, std::vector<std::string>{dir + "/copy.wav"});

    FileRef looked;
    ASSERT_TRUE(r.Lookup(a.id, looked));
    EXPECT_EQ(looked.path, dir + "/a.wav");
    EXPECT_EQ(looked.hash, a.hash);
    EXPECT_EQ(r.Resolve(a.id), dir + "/a.wav");
}

TEST(FileResolver, UnreadableFileGetsNoIdAndRegistersNothing)
{
    ClockScope clock;
    FileResolver r;
    std::string dir = TestEnv::MakeScratchDir();
    // A failed Acquire hands the path back unchanged with hash 0, so callers must test the id, not
    // the path, to see whether it worked.
    for (std::string path : {dir + "/missing.wav", dir, std::string("relative.wav"), std::string()}) {
        FileRef ref = r.Acquire(path);
        EXPECT_TRUE(ref.id.empty());
        EXPECT_EQ(ref.path, path);
        EXPECT_EQ(ref.hash, 0u);
    }
    EXPECT_TRUE(r.entries.empty());
    EXPECT_TRUE(r.contentIndex.empty());
    FileRef none;
    // Unknown and empty ids are ordinary answers, not errors: Lookup returns false and Resolve an
    // empty string.
    EXPECT_FALSE(r.Lookup("", none));
    EXPECT_FALSE(r.Lookup("0123456789abcdef", none));
    EXPECT_EQ(r.Resolve("0123456789abcdef"), "");
    EXPECT_EQ(r.Resolve(""), "");
}

TEST(FileResolver, RemembersAtMostEightLocations)
{
    ClockScope clock;
    FileResolver r;
    std::string dir = TestEnv::MakeScratchDir();
    std::string data = Bytes(1000, 2);
    FileRef first;
    for (int i = 0; i < 10; i++) {
        std::string path = dir + "/c" + std::to_string(i);
        ASSERT_TRUE(TestEnv::WriteBytes(path, data));
        FileRef ref = r.Acquire(path);
        if (i == 0) first = ref;
        EXPECT_EQ(ref.id, first.id);
    }
    // c0 is the entry's main path and is not in the list. c1 to c8 fill the eight places and c9 is
    // dropped, so a full list keeps its oldest locations and refuses new ones.
    const auto& locs = r.entries[first.id].locations;
    ASSERT_EQ(locs.size(), 8u);
    EXPECT_EQ(locs.front(), dir + "/c1");
    EXPECT_EQ(locs.back(), dir + "/c8");
    // Relative paths and repeats are not noted.
    FileResolver::Entry e;
    e.path = "/a";
    r.NoteLocationLocked(e, "rel/b");
    r.NoteLocationLocked(e, "/a");
    r.NoteLocationLocked(e, "/b");
    r.NoteLocationLocked(e, "/b");
    r.NoteLocationLocked(e, "");
    EXPECT_EQ(e.locations, std::vector<std::string>{"/b"});
}

TEST(FileResolver, MovedFileIsFoundAtItsRememberedLocationAfterTheEpochAdvances)
{
    ClockScope clock;
    FileResolver r;
    std::string dir = TestEnv::MakeScratchDir();
    std::string data = Bytes(2000, 3);
    std::string a = dir + "/a.wav", b = dir + "/b.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(a, data));
    FileRef ref = r.Acquire(a);
    ASSERT_TRUE(TestEnv::WriteBytes(b, data));
    // Acquiring the copy is what makes b known to the entry; without it Resolve would have nowhere
    // else to look once a is gone.
    r.Acquire(b);
    EXPECT_EQ(r.Resolve(ref.id), a);

    ASSERT_EQ(unlink(a.c_str()), 0);
    // The verdict is reused within the epoch.
    EXPECT_EQ(r.Resolve(ref.id), a);
    AdvanceClock(9.9);
    EXPECT_EQ(r.Resolve(ref.id), a);
    // Now 10.1 seconds have passed and the answer is checked again. With a gone, b becomes the
    // main path and a moves into the locations, so neither is forgotten.
    AdvanceClock(0.2);
    EXPECT_EQ(r.Resolve(ref.id), b);
    EXPECT_EQ(r.entries[ref.id].path, b);
    EXPECT_EQ(r.entries[ref.id].locations, std::vector<std::string>{a});

    // Gone everywhere: missing after the next epoch, found again once back.
    ASSERT_EQ(unlink(b.c_str()), 0);
    AdvanceClock(11);
    // A miss marks the entry as not found but keeps its paths, which is why the file can be found
    // at a again after the next check.
    EXPECT_EQ(r.Resolve(ref.id), "");
    EXPECT_FALSE(r.entries[ref.id].found);
    ASSERT_TRUE(TestEnv::WriteBytes(a, data));
    AdvanceClock(11);
    EXPECT_EQ(r.Resolve(ref.id), a);
    EXPECT_EQ(r.entries[ref.id].locations, std::vector<std::string>{b});
}

// A project read looks at each path once; the answers must not outlive the
// read (a file restored afterwards is found) nor end with an inner scope.
TEST(FileResolver, CheckScopeReusesAnswersOnlyWhileItLives)
{
    std::string dir = TestEnv::MakeScratchDir();
    std::string data = Bytes(700, 6);
    std::string a = dir + "/a.wav", b = dir + "/b.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(a, data));
    {
        FileCheckScope outer;
        EXPECT_TRUE(FileResolver::LocationValid(a, 700));
        EXPECT_FALSE(FileResolver::LocationValid(a, 701)); // the size is still compared
        // A size of 0 means any size will do, so this is false only because b does not exist yet.
        // That answer is now remembered too.
        EXPECT_FALSE(FileResolver::LocationValid(b, 0));
        {
            FileCheckScope inner;
            ASSERT_EQ(unlink(a.c_str()), 0);
            ASSERT_TRUE(TestEnv::WriteBytes(b, data));
        }
        // By now a is deleted and b exists, yet both earlier answers still stand, because the end
        // of the inner scope has not cleared them.
        EXPECT_TRUE(FileResolver::LocationValid(a, 0));
        EXPECT_FALSE(FileResolver::LocationValid(b, 0));
        EXPECT_FALSE(FileResolver::LocationValid("relative.wav", 0));
    }
    EXPECT_FALSE(FileResolver::LocationValid(a, 0));
    EXPECT_TRUE(FileResolver::LocationValid(b, 700));
    // Checks on another thread never see this thread's answers.
    FileCheckScope scope;
    // This check has to come before the unlink: it stores a yes for b in this thread's scope,
    // which the other thread must then not see.
    EXPECT_TRUE(FileResolver::LocationValid(b, 0));
    ASSERT_EQ(unlink(b.c_str()), 0);
    // Starting from true means the false expected below can only come from the thread, and the
    // join makes it complete before it is read.
    bool other = true;
    std::thread([&] { other = FileResolver::LocationValid(b, 0); }).join();
    EXPECT_FALSE(other);
}

TEST(FileResolver, SameSizeReplacementStillResolvesOtherSizeDoesNot)
{
    ClockScope clock;
    FileResolver r;
    std::string dir = TestEnv::MakeScratchDir();
    std::string path = dir + "/x.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(path, Bytes(500, 4)));
    FileRef ref = r.Acquire(path);
    EXPECT_EQ(r.Resolve(ref.id), path);
    // The bytes differ but the length is still 500. Resolve compares size and does not hash again,
    // so a replacement of equal length keeps the old id, while 501 bytes below make it fail.
    ASSERT_TRUE(TestEnv::WriteBytes(path, Bytes(500, 5)));
    AdvanceClock(11);
    EXPECT_EQ(r.Resolve(ref.id), path);
    ASSERT_TRUE(TestEnv::WriteBytes(path, Bytes(501, 5)));
    AdvanceClock(11);
    EXPECT_EQ(r.Resolve(ref.id), "");
}

TEST(FileResolver, RelativePathsNeverCountAsLocations)
{
    ClockScope clock;
    FileResolver r;
    std::string dir = TestEnv::MakeScratchDir();
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/rel.wav", "x"));
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    // With the working directory moved here, rel.wav would open, so the refusal below comes from
    // the path being relative and not from a missing file. No ASSERT stands between the two chdir
    // calls, so the old directory is restored even if the check fails.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_FALSE(FileResolver::LocationValid("rel.wav", 0));
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(FileResolver::LocationValid(dir + "/rel.wav", 0));
    EXPECT_TRUE(FileResolver::LocationValid(dir + "/rel.wav", 1));
    EXPECT_FALSE(FileResolver::LocationValid(dir + "/rel.wav", 2));
    EXPECT_FALSE(FileResolver::LocationValid(dir, 0));
    EXPECT_FALSE(FileResolver::IsLocation("./rel.wav"));
    r.RegisterKnown(FileRef{"00000000000000aa", "rel.wav", 0, 0});
    EXPECT_EQ(r.Resolve("00000000000000aa"), "");
}

TEST(FileResolver, DocumentReferencesRegisterAliasAndTakeContentKeys)
{
    ClockScope clock;
    FileResolver r;
    std::string dir = TestEnv::MakeScratchDir();
    std::string data = Bytes(3000, 6);
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/s.wav", data));
    FileRef mine = r.Acquire(dir + "/s.wav");

    // Another machine's id for the same content becomes an alias.
    FileRef other{"1111111111111111", "/Volumes/Other/s.wav", mine.hash, mine.size};
    r.RegisterKnown(other);
    FileRef looked;
    ASSERT_TRUE(r.Lookup(other.id, looked));
    EXPECT_EQ(looked.id, mine.id);
    EXPECT_EQ(looked.path, dir + "/s.wav");
    EXPECT_EQ(r.aliases[other.id], mine.id);
    EXPECT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[mine.id].locations, std::vector<std::string>{"/Volumes/Other/s.wav"});
    EXPECT_EQ(r.Resolve(other.id), dir + "/s.wav");

    // A reference without a content key makes a plain entry; registered again
    // with a key, the entry takes it and content lookups find it.
    std::string data2 = Bytes(4000, 7);
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/t.wav", data2));
    uint64_t h2 = 0, s2 = 0;
    ASSERT_TRUE(ComputeFileFingerprint(dir + "/t.wav", h2, s2));
    // Zero hash and size mean the content is unknown, so this id cannot be matched with other
    // entries yet.
    r.RegisterKnown(FileRef{"2222222222222222", dir + "/t.wav", 0, 0});
    EXPECT_EQ(r.entries["2222222222222222"].hash, 0u);
    // The second registration fills in the missing key but does not replace the path;
    // /elsewhere/t.wav must not push out the one already held.
    r.RegisterKnown(FileRef{"2222222222222222", "/elsewhere/t.wav", h2, s2});
    EXPECT_EQ(r.entries["2222222222222222"].hash, h2);
    EXPECT_EQ(r.entries["2222222222222222"].path, dir + "/t.wav");
    // The key is now indexed, so Acquire finds the document's id by content and mints no new one.
    EXPECT_EQ(r.Acquire(dir + "/t.wav").id, "2222222222222222");

    // A reference without an id is ignored, leaving the two entries for s.wav and t.wav.
    r.RegisterKnown(FileRef{"", "/x", 1, 1});
    EXPECT_EQ(r.entries.size(), 2u);
}

TEST(FileResolver, HintEntersAnUnknownIdWithItsPath)
{
    ClockScope clock;
    FileResolver r;
    std::string dir = TestEnv::MakeScratchDir();
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/h.wav", "hh"));
    // Both an id and a path are needed; with either one empty the call returns an empty string and
    // enters nothing.
    EXPECT_EQ(r.ResolveWithHint("", dir + "/h.wav"), "");
    EXPECT_EQ(r.ResolveWithHint("3333333333333333", ""), "");
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.ResolveWithHint("3333333333333333", dir + "/h.wav"), dir + "/h.wav");
    // Known now: a different hint does not move it.
    EXPECT_EQ(r.ResolveWithHint("3333333333333333", "/nowhere/h.wav"), dir + "/h.wav");
    // The hint supplies only a path, so the new entry has no content key.
    EXPECT_EQ(r.entries["3333333333333333"].hash, 0u);
}

TEST(FileResolver, ProcessWideRegistryIsOne)
{
    // Comparing addresses shows that both calls return the same object. No other test here calls
    // this function, so what they register stays in their own resolvers.
    EXPECT_EQ(&GetFileResolver(), &GetFileResolver());
}

// Many threads acquire, register, look up and resolve at once while files
// move and the clock advances; run under ThreadSanitizer.
TEST(FileResolver, ConcurrentAcquireAndResolveStress)
{
    ClockScope clock;
    FileResolver r;
    std::string dir = TestEnv::MakeScratchDir();
    const int kFiles = 6;
    std::vector<std::string> data;
    for (int i = 0; i < kFiles; i++) {
        // Sizes run from 1000 to 201000 bytes in steps of 40000, so the set has files within one
        // window, files whose windows overlap and files with an unread middle. Separate seeds keep
        // the six contents apart.
        data.push_back(Bytes(1000 + i * 40000, 100 + i));
        ASSERT_TRUE(TestEnv::WriteBytes(dir + "/f" + std::to_string(i), data[i]));
        ASSERT_TRUE(TestEnv::WriteBytes(dir + "/g" + std::to_string(i), data[i]));
    }
    std::vector<std::string> ids;
    // The ids are complete before a thread starts and do not change afterwards, so the threads can
    // read them without a lock.
    for (int i = 0; i < kFiles; i++) ids.push_back(r.Acquire(dir + "/f" + std::to_string(i)).id);

    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running; the rest is shared by reference and outlives the joins.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 200; k++) {
                // File and action turn over with periods 6 and 5, which share no factor, so 30
                // steps in a row pair each action with each file.
                int i = (t + k) % kFiles;
                switch ((t + k) % 5) {
                case 0: {
                    FileRef ref = r.Acquire(dir + "/g" + std::to_string(i));
                    if (ref.id != ids[i]) failed = true;
                    break;
                }
                case 1: {
                    FileRef ref;
                    if (!r.Lookup(ids[i], ref) || ref.id != ids[i]) failed = true;
                    break;
                }
                case 2:
                    // With k below 200, t * 1000 + k is different for each thread and step. The
                    // zero hash keeps these ids from being matched by content, so each makes an
                    // entry of its own.
                    r.RegisterKnown(FileRef{"alias" + std::to_string(t * 1000 + k), "/x/y", 0, 0});
                    break;
                case 3:
                    // One thread alone moves the clock, 40 times by 11 seconds, so kept answers
                    // expire while the other threads are resolving.
                    if (t == 0) AdvanceClock(11);
                    break;
                default:
                    break;
                }
                // Both copies exist throughout, so a resolution always finds one.
                std::string p = r.Resolve(ids[i]);
                if (p != dir + "/f" + std::to_string(i) && p != dir + "/g" + std::to_string(i)) failed = true;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(failed.load());
    // Each thread reaches the registering case in 200 / 5 = 40 of its steps, so 8 threads add 320
    // entries to the 6 files, 326 in all. A lost insert or a second id for a copy would change
    // that count.
    EXPECT_EQ(r.entries.size(), (size_t)kFiles + 8 * 40);
}
