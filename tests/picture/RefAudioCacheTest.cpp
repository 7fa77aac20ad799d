/*
 * Runs RefAudioCache against real files in the folder that Dir() names, which the fixture deletes
 * before and after each test. Cache files come from Write itself, or are built by hand with Header
 * and WriteSparse so that a test can bend one field or one byte of length. Read, Write and Prune
 * are then judged by what they return, what stays on disk and how much memory they take. The
 * free-space seam and the size limit are globals shared by all these tests, so a test that changes
 * them relies on TearDown to put them back.
 */
#include "picture/RefAudioCache.h"
#include "tests/support/AllocCounter.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reports 1 PiB free, so that the result of a Write does not depend on the disk the tests run on.
bool PlentyOfSpace(const std::string&, uint64_t* bytes)
{
    *bytes = 1ull << 50;
    return true;
}

// Less than the 4 GiB that Write wants to remain, however small the track is.
bool ThreeGiBFree(const std::string&, uint64_t* bytes)
{
    *bytes = 3ull << 30;
    return true;
}

struct RefAudioCacheTest : testing::Test {
    void SetUp() override
    {
        RefAudioCache::g_freeSpaceSeam = &PlentyOfSpace;
        fs::remove_all(RefAudioCache::Dir());
    }
    void TearDown() override
    {
        RefAudioCache::g_freeSpaceSeam = nullptr;
        // SetUp does not set the limit, so a test that lowers it to a few hundred bytes would make
        // later tests refuse their writes without this. The value is 2 GiB.
        RefAudioCache::g_limitBytes = 1ull << 31;
        fs::remove_all(RefAudioCache::Dir());
    }
};

// The movie need not exist: only MakeKey looks at a movie file, while Read and Write take the
// key's fields as given. The default path has 18 characters, so the samples of its cache file
// start at byte 44 + 18 = 62.
RefAudioCache::Key MakeTestKey(const std::string& path = "/movies/reel 1.mov")
{
    RefAudioCache::Key k;
    k.path = path;
    k.size = 123456789;
    k.mtime = 1700000000123456789LL;
    return k;
}

// Interleaved stereo, two samples per frame. Neighbouring samples differ by 37, so swapped
// channels or a shifted offset would show in a comparison. From index 1427 on the value passes
// 32767 and wraps to negative: 1427 * 37 - 20000 = 32799 becomes -32737.
std::vector<int16_t> Ramp(int64_t frames)
{
    std::vector<int16_t> s((size_t)frames * 2);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (int16_t)((int)(i * 37) - 20000);
    return s;
}

// Overwrites bytes in place, lowest first, and never grows the string: at + bytes must lie within
// b. PutLE(b, 8, 48000, 4) stores 80 BB 00 00.
void PutLE(std::string& b, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        b[at + (size_t)i] = (char)(uint8_t)(v >> (8 * i));
}

// A whole cache file's header and path for key (the samples follow).
std::string Header(const RefAudioCache::Key& k, int64_t frames, uint32_t rate = 48000, uint32_t flags = 0)
{
    // Five 4-byte fields (magic, version, rate, flags, path length) and three 8-byte ones (frames,
    // movie size, movie time) make the 44 bytes. The path follows without a terminator, its length
    // being at offset 40.
    std::string b(44, '\0');
    std::memcpy(b.data(), "TWRA", 4);
    PutLE(b, 4, 1, 4);
    PutLE(b, 8, rate, 4);
    PutLE(b, 12, flags, 4);
    // The cast lets a test store a negative count: -1 becomes eight FF bytes.
    PutLE(b, 16, (uint64_t)frames, 8);
    PutLE(b, 24, k.size, 8);
    PutLE(b, 32, (uint64_t)k.mtime, 8);
    PutLE(b, 40, k.path.size(), 4);
    return b + k.path;
}

// Writes head and makes the file `total` bytes long (sparse beyond head).
void WriteSparse(const std::string& path, const std::string& head, uint64_t total)
{
    // The fixture has removed the cache folder, so it may not exist yet.
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), (ssize_t)head.size());
    // Growing a file this way adds zeros that take up no disk blocks on common file systems, which
    // is what makes cases of several hundred megabytes affordable.
    ASSERT_EQ(::ftruncate(fd, (off_t)total), 0);
    ::close(fd);
}

// Gives -1 for a missing file, which fails a check for a recent time instead of passing it.
int64_t MtimeNs(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return (int64_t)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

void SetMtimeSeconds(const std::string& path, int64_t seconds)
{
    struct timespec t[2] = {{(time_t)seconds, 0}, {(time_t)seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

} // namespace

TEST_F(RefAudioCacheTest, FileNameIsTheKeysFnvHashInTheUsersCacheFolder)
{
    RefAudioCache::Key k;
    k.path = "abc";
    EXPECT_EQ(RefAudioCache::FileName(k), "bfb65b6e1865a7fc.twpcm");
    // XDG_CACHE_HOME must be set when the tests run, as a std::string cannot be made from a null
    // pointer.
    EXPECT_EQ(RefAudioCache::Dir(), std::string(std::getenv("XDG_CACHE_HOME")) + "/tarnwell/RefAudioCache");
    EXPECT_EQ(RefAudioCache::FileFor(k), RefAudioCache::Dir() + "/bfb65b6e1865a7fc.twpcm");
    // Any change of the movie file names another cache file.
    RefAudioCache::Key edited = k;
    edited.mtime = 1;
    EXPECT_NE(RefAudioCache::FileName(edited), RefAudioCache::FileName(k));
}

TEST_F(RefAudioCacheTest, MakeKeyReadsSizeAndNanosecondTime)
{
    const std::string movie = TestEnv::MakeScratchDir("refkey") + "/m.mov";
    ASSERT_TRUE(TestEnv::WriteBytes(movie, std::string(1000, 'x')));
    // The first entry is the access time, the second the modification time. They differ only in
    // their nanoseconds, so a key that used the wrong one, or dropped the fraction, would not
    // match.
    struct timespec t[2] = {{1700000000, 5}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, movie.c_str(), t, 0), 0);
    RefAudioCache::Key k;
    ASSERT_TRUE(RefAudioCache::MakeKey(movie.c_str(), k));
    EXPECT_EQ(k.path, movie);
    EXPECT_EQ(k.size, 1000u);
    EXPECT_EQ(k.mtime, 1700000000123456789LL);
    EXPECT_FALSE(RefAudioCache::MakeKey("", k));
    EXPECT_FALSE(RefAudioCache::MakeKey(nullptr, k));
    EXPECT_FALSE(RefAudioCache::MakeKey((movie + ".missing").c_str(), k));
}

TEST_F(RefAudioCacheTest, WrittenTrackReadsBackWithItsFlagAndTouchesTheFile)
{
    const RefAudioCache::Key k = MakeTestKey();
    const std::vector<int16_t> in = Ramp(3000);
    RefAudioCache::Write(k, in.data(), 3000, 48000, true);
    const std::string file = RefAudioCache::FileFor(k);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 44 + k.path.size() + 3000 * 4);
    EXPECT_FALSE(fs::exists(file + ".tmp"));

    // Moves the file back to January 1970, so that the later time can only come from the Read.
    SetMtimeSeconds(file, 1000000);
    std::vector<int16_t> out;
    int32_t rate = 0;
    bool capped = false;
    std::atomic<float> progress{0.0f};
    ASSERT_TRUE(RefAudioCache::Read(k, out, rate, capped, nullptr, &progress));
    EXPECT_EQ(out, in);
    EXPECT_EQ(rate, 48000);
    EXPECT_TRUE(capped);
    EXPECT_EQ(progress.load(), 1.0f);
    // A read marks the file as recently used, so Prune keeps it longest.
    EXPECT_GT(MtimeNs(file), 1000000LL * 1000000000LL + 3600LL * 1000000000LL);

    // The same key replaces the earlier file. capped is still true from the first Read, so the
    // false below must have been read from the new file.
    RefAudioCache::Write(k, in.data(), 3000, 48000, false);
    ASSERT_TRUE(RefAudioCache::Read(k, out, rate, capped));
    EXPECT_FALSE(capped);
}

TEST_F(RefAudioCacheTest, BadHeadersAreRejectedBeforeAnythingIsAllocated)
{
    const RefAudioCache::Key k = MakeTestKey();
    const int64_t frames = 1000;
    const uint64_t good = 44 + k.path.size() + frames * 4;
    // One frame more than 61 minutes at 48000 Hz.
    const int64_t tooMany = 48000LL * 3660 + 1;
    struct Case {
        const char* what;
        std::string head;
        uint64_t total;
    };
    std::string magic = Header(k, frames), version = Header(k, frames), size = Header(k, frames),
                time = Header(k, frames), pathLen = Header(k, frames), otherPath = Header(k, frames);
    magic[0] = 'X';
    PutLE(version, 4, 2, 4);
    PutLE(size, 24, k.size + 1, 8);
    PutLE(time, 32, (uint64_t)k.mtime - 1, 8);
    PutLE(pathLen, 40, k.path.size() + 1, 4);
    otherPath[otherPath.size() - 1] ^= 1; // same length, so the same file name could hold it
    // Where a changed field also alters the expected length, as with the path length or too many
    // frames, the total is adjusted to match. The file's length then agrees with its header and
    // cannot be the reason for the rejection.
    const Case cases[] = {
        {"magic", magic, good},
        {"version", version, good},
        {"movie size", size, good},
        {"movie time", time, good},
        {"path length", pathLen, good + 1},
        {"a different stored path", otherPath, good},
        {"frames above rate x 3660", Header(k, tooMany), 44 + k.path.size() + (uint64_t)tooMany * 4},
        {"no frames", Header(k, 0), 44 + k.path.size()},
        {"negative frames", Header(k, -1), good},
        {"rate 44100", Header(k, frames, 44100), good},
        {"rate 0", Header(k, frames, 0), good},
        {"a file shorter than its header says", Header(k, frames), good - 1},
        {"a file longer than its header says", Header(k, frames), good + 1},
        {"a huge frame count in a short file", Header(k, 48000LL * 3600), good},
        {"only part of a header", Header(k, frames).substr(0, 30), 30},
    };
    for (const Case& c : cases) {
        WriteSparse(RefAudioCache::FileFor(k), c.head, c.total);
        // Starts with old contents, so the checks below show that a failed Read empties the vector
        // and gives back its memory, not just that it adds nothing.
        std::vector<int16_t> out(10, 7);
        int32_t rate = -1;
        bool capped = false;
        AllocCounter::Begin();
        const bool ok = RefAudioCache::Read(k, out, rate, capped);
        AllocCounter::End();
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
        EXPECT_EQ(out.capacity(), 0u) << c.what;
        // Leaves room for small strings such as the file's path, but not for samples: even the
        // 1000 frames of the good header would take 4000 bytes.
        EXPECT_LT(AllocCounter::Bytes(), 1024) << c.what << ": allocated beyond the header";
    }
}

TEST_F(RefAudioCacheTest, SixtyOneMinutesAtFortyEightKilohertzPassesTheHeaderChecks)
{
    // Read is cancelled before its first chunk: whether it sized the samples
    // shows whether the header was accepted, without reading 700 MB.
    const RefAudioCache::Key k = MakeTestKey();
    std::atomic<bool> cancel{true};
    for (const int64_t frames : {48000LL * 3660, 48000LL * 3660 + 1}) {
        WriteSparse(RefAudioCache::FileFor(k), Header(k, frames), 44 + k.path.size() + (uint64_t)frames * 4);
        std::vector<int16_t> out;
        int32_t rate = 0;
        bool capped = false;
        AllocCounter::Begin();
        EXPECT_FALSE(RefAudioCache::Read(k, out, rate, capped, &cancel, nullptr));
        AllocCounter::End();
        // Read returns false for both counts, so only the allocation tells them apart: 175680000
        // frames need 702720000 bytes, and one frame more must be turned down before that.
        const bool sized = AllocCounter::Bytes() >= frames * 4;
        EXPECT_EQ(sized, frames == 48000LL * 3660) << frames;
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(RefAudioCacheTest, CancelledReadGivesNoSamples)
{
    const RefAudioCache::Key k = MakeTestKey();
    const std::vector<int16_t> in = Ramp(5000);
    RefAudioCache::Write(k, in.data(), 5000, 48000, false);
    std::vector<int16_t> out;
    int32_t rate = 0;
    bool capped = false;
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(RefAudioCache::Read(k, out, rate, capped, &cancel, nullptr));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.capacity(), 0u);
    // The cancelled Read must leave the file intact, so the same call now succeeds.
    cancel.store(false);
    EXPECT_TRUE(RefAudioCache::Read(k, out, rate, capped, &cancel, nullptr));
}

TEST_F(RefAudioCacheTest, WithoutAHomeEveryOperationDoesNothing)
{
    const RefAudioCache::Key k = MakeTestKey();
    const std::vector<int16_t> in = Ramp(100);
    RefAudioCache::Write(k, in.data(), 100, 48000, false);
    const std::string file = RefAudioCache::FileFor(k);
    ASSERT_TRUE(fs::exists(file));
    // A left-over of the kind that pruning deletes when it knows the folder.
    const std::string stray = RefAudioCache::Dir() + "/old.tmp";
    ASSERT_TRUE(TestEnv::WriteBytes(stray, "x"));

    const char* names[] = {"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
    std::vector<std::string> saved;
    for (const char* n : names) {
        saved.push_back(std::getenv(n) ? std::getenv(n) : "");
        ::unsetenv(n);
    }
    // EXPECT, not ASSERT, until the variables are restored: leaving the test early would keep them
    // unset for the tests that follow.
    EXPECT_EQ(RefAudioCache::Dir(), "");
    EXPECT_EQ(RefAudioCache::FileFor(k), "");
    std::vector<int16_t> out;
    int32_t rate = 0;
    bool capped = false;
    EXPECT_FALSE(RefAudioCache::Read(k, out, rate, capped));
    RefAudioCache::Key other = MakeTestKey("/movies/other.mov");
    RefAudioCache::Write(other, in.data(), 100, 48000, false);
    RefAudioCache::Prune(0);
    // Must come before the checks below. With no home FileFor gives an empty path, which never
    // exists, so the check on the other key would pass whatever Write had done.
    for (size_t i = 0; i < std::size(names); i++)
        ::setenv(names[i], saved[i].c_str(), 1);

    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_FALSE(fs::exists(RefAudioCache::FileFor(other)));
}

TEST_F(RefAudioCacheTest, PruneDeletesOldestFirstAndLeavesOtherFilesAlone)
{
    const std::string dir = RefAudioCache::Dir();
    // 2.5 GiB of sparse cache files, file i older than file i + 1.
    const uint64_t each = 256ull << 20;
    std::vector<std::string> files;
    std::vector<int64_t> times;
    for (int i = 0; i < 10; i++) {
        const std::string f = dir + "/" + std::string(15, 'a') + std::to_string(i) + ".twpcm";
        WriteSparse(f, "TWRA", each);
        // As 7 and 10 share no factor, the ten times are all different. The three oldest are files
        // 0, 3 and 6.
        times.push_back(1000000 + 1000 * ((i * 7) % 10)); // not in name order
        SetMtimeSeconds(f, times.back());
        files.push_back(f);
    }
    const std::string other = dir + "/notes.wav";
    WriteSparse(other, "RIFF", 1ull << 30);
    // Older than every cache file, so it would be the first to go if Prune considered it.
    SetMtimeSeconds(other, 10);
    const std::string tmp = dir + "/half.twpcm.tmp";
    WriteSparse(tmp, "TWRA", 1000);

    // A track of 100 MB in all.
    const RefAudioCache::Key k = MakeTestKey();
    // Rounds down to 24999984 frames, which makes the whole file 99999998 bytes.
    const int64_t frames = (int64_t)(100000000 - 44 - k.path.size()) / 4;
    const uint64_t total = 44 + k.path.size() + (uint64_t)frames * 4;
    std::vector<int16_t> samples((size_t)frames * 2, 3);
    RefAudioCache::Write(k, samples.data(), frames, 48000, false);
    ASSERT_TRUE(fs::exists(RefAudioCache::FileFor(k)));

    uint64_t left = 0;
    int64_t oldestKept = INT64_MAX, newestGone = 0;
    for (size_t i = 0; i < files.size(); i++) {
        if (fs::exists(files[i])) {
            left += fs::file_size(files[i]);
            oldestKept = std::min(oldestKept, times[i]);
        } else {
            newestGone = std::max(newestGone, times[i]);
        }
    }
    EXPECT_LE(left, (1ull << 31) - total);
    // The limit of 2147483648 less the new track leaves 2047483650 bytes. Seven files of 268435456
    // take 1879048192 and fit, eight would take 2147483648 and do not, so exactly three must go.
    EXPECT_EQ(left, 7 * each) << "only as many as needed are deleted";
    EXPECT_LT(newestGone, oldestKept) << "the oldest go first";
    EXPECT_TRUE(fs::exists(other)) << "other files are neither counted nor deleted";
    EXPECT_FALSE(fs::exists(tmp)) << "left-over temporary files are deleted";
}

TEST_F(RefAudioCacheTest, WriteNeedsFourGiBToSpareAndStaysWithinTheFileLimit)
{
    const RefAudioCache::Key k = MakeTestKey();
    const std::vector<int16_t> in = Ramp(100);
    RefAudioCache::g_freeSpaceSeam = &ThreeGiBFree;
    RefAudioCache::Write(k, in.data(), 100, 48000, false);
    EXPECT_FALSE(fs::exists(RefAudioCache::FileFor(k))) << "3 GiB free is below the size plus 4 GiB";

    RefAudioCache::g_freeSpaceSeam = &PlentyOfSpace;
    // 44 + 18 + 400 = 462 bytes: a limit of 461 refuses the track and 462 takes it.
    const uint64_t exact = 44 + k.path.size() + 100 * 4;
    RefAudioCache::g_limitBytes = exact - 1;
    RefAudioCache::Write(k, in.data(), 100, 48000, false);
    EXPECT_FALSE(fs::exists(RefAudioCache::FileFor(k))) << "one byte above the limit";
    RefAudioCache::g_limitBytes = exact;
    RefAudioCache::Write(k, in.data(), 100, 48000, false);
    EXPECT_TRUE(fs::exists(RefAudioCache::FileFor(k))) << "exactly the limit";

    // Nothing to store.
    RefAudioCache::Key none = MakeTestKey("/movies/none.mov");
    RefAudioCache::Write(none, in.data(), 0, 48000, false);
    RefAudioCache::Write(none, in.data(), 100, 0, false);
    RefAudioCache::Write(none, nullptr, 100, 48000, false);
    EXPECT_FALSE(fs::exists(RefAudioCache::FileFor(none)));
}
