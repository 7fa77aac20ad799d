/*
 * Exercises the on-disk cache of fingerprints: encoding, decoding, file naming, lookup, trimming
 * and the path from a movie to a cached result. A movie's canonical path, size and modification
 * time form a key, the key names the cache file, and the size and time stored inside must agree
 * with the movie again on reading. Sample fingerprints therefore have to be stamped with their
 * movie's key before they are stored and looked up. Tests that count decoded frames swap the video
 * reader for a fake one through a global hook, and the trim test changes a global size cap, so
 * both are put back afterwards.
 */
#include "conform/FingerprintCache.h"
#include "conform/PictureFingerprint.h"
#include "picture/VideoFrameReader.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using PictureConform::Fingerprint;
using PictureConform::kThumbBytes;
namespace fs = std::filesystem;

namespace {

// A fingerprint of n frames with varied bytes, and a few filled frames.
Fingerprint CacheSample(int32_t frames, uint32_t salt = 0)
{
    Fingerprint fp;
    fp.fps = {30000, 1001};
    fp.startTimecode = "01:00:00;00";
    fp.file = "reel \xc3\xa9.mov";
    fp.stream = "FFmpeg h264 256x144";
    // Not computed from the thumbnails, so a match after reading back shows that the stored field
    // itself survived.
    fp.contentId = 0x0123456789abcdefull ^ salt;
    fp.filled.resize((size_t)frames);
    fp.thumbs.resize((size_t)frames * kThumbBytes);
    uint32_t x = 12345u + salt;
    // A fixed generator with unsigned wraparound, so the same salt gives the same bytes on every
    // run. The top byte is taken because the low bits of such a generator repeat quickly.
    for (uint8_t& b : fp.thumbs) {
        x = x * 1664525u + 1013904223u;
        b = (uint8_t)(x >> 24);
    }
    // Flags frames 5, 102, 199 and so on; samples of five frames or fewer have none.
    for (int32_t f = 0; f < frames; ++f)
        fp.filled[(size_t)f] = f % 97 == 5;
    // Not kept by the cache. The nonzero value lets the round trip show that it comes back as 0.
    fp.irregularFrames = 3;
    return fp;
}

// A stand-in movie file: any regular file has a key.
std::string CacheMovie(const std::string& name, const std::string& bytes = "movie bytes")
{
    const std::string path = TestEnv::MakeScratchDir("movies") + "/" + name;
    EXPECT_TRUE(TestEnv::WriteBytes(path, bytes));
    return path;
}

// Sets access and modification time alike. A failed ASSERT in a helper like this one leaves the
// helper, not the test that called it.
void CacheSetTime(const std::string& path, int64_t sec, int64_t nsec)
{
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = (time_t)sec;
    t[0].tv_nsec = t[1].tv_nsec = (long)nsec;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Stamps the fingerprint with the movie's key, as FingerprintVideo does.
void CacheStamp(Fingerprint& fp, const std::string& movie)
{
    // Stamp after the movie's last change: a later write or new time alters the key, and the
    // stored values no longer match it.
    PictureFingerprint::FileKey key;
    ASSERT_TRUE(PictureFingerprint::KeyOf(movie, key));
    fp.fileSize = key.size;
    fp.fileTime = key.mtime;
}

// Leaves out irregularFrames, which a fingerprint read from the cache does not carry.
void ExpectSameFingerprint(const Fingerprint& a, const Fingerprint& b)
{
    EXPECT_EQ(a.fps.num, b.fps.num);
    EXPECT_EQ(a.fps.den, b.fps.den);
    EXPECT_EQ(a.startTimecode, b.startTimecode);
    EXPECT_EQ(a.file, b.file);
    EXPECT_EQ(a.stream, b.stream);
    EXPECT_EQ(a.fileSize, b.fileSize);
    EXPECT_EQ(a.fileTime, b.fileTime);
    EXPECT_EQ(a.contentId, b.contentId);
    EXPECT_TRUE(a.thumbs == b.thumbs);
    EXPECT_TRUE(a.filled == b.filled);
}

// Decodes exactly the given bytes from a buffer of their own size, so a read
// past the end is a read past the allocation.
bool CacheDecodeExact(const std::vector<uint8_t>& bytes, size_t size, Fingerprint& out)
{
    // Size may be less than bytes.size() to mimic a cut file, but not more. For size 0 one byte is
    // allocated, so the decoder still gets a real pointer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), bytes.data(), size);
    // No movie is involved here, so samples that were never stamped decode as well.
    return PictureFingerprint::DecodeCacheFile(copy.get(), size, nullptr, out);
}

// Offset of the block count in an encoded file (texts as CacheSample's).
size_t CacheBlockCountAt(const Fingerprint& fp)
{
    // The first 22 bytes end with the 4-byte frame count at offset 18. Each text has a 4-byte
    // length in front, and 24 fixed bytes lie between file and stream. For CacheSample: 22 + 4 +
    // 11 + 4 + 11 + 24 + 4 + 19 = 99, where the accented letter in the file name takes two bytes.
    return 22 + 4 + fp.startTimecode.size() + 4 + fp.file.size() + 24 + 4 + fp.stream.size();
}

// The fake reader is a plain function, so its frame count and its tally live out here, where
// CacheSeamGuard resets them.
std::atomic<int> s_seamFrames{0};
int s_seamMovieFrames = 0;

// Reads a "movie" as s_seamMovieFrames frames at 24 fps, counting them.
bool CacheSeamReader(const char*, const std::function<bool(double, const uint8_t*)>& onFrame,
                     const std::function<void(float)>& onProgress, VideoFrameStreamInfo& info)
{
    info = VideoFrameStreamInfo();
    info.fpsNum = 24, info.fpsDen = 1;
    info.width = 256, info.height = 144;
    info.codec = "h264", info.decoder = "FFmpeg";
    info.startTimecode = "01:00:00:00";
    uint8_t thumb[kThumbBytes];
    // Times of f / 24 at a rate of 24 put frame f on index f, so nothing is dropped or filled and
    // the fingerprint has as many frames as were delivered.
    for (int f = 0; f < s_seamMovieFrames; ++f) {
        std::memset(thumb, f & 0xff, sizeof thumb);
        // Counted before delivery, so a frame that onFrame turns down still shows in the tally.
        ++s_seamFrames;
        if (!onFrame(f / 24.0, thumb))
            return false;
        if (onProgress)
            onProgress((float)(f + 1) / (float)s_seamMovieFrames);
    }
    return true;
}

// Installs the fake reader for one scope and zeroes its tally. The destructor clears the hook,
// after which the real reader is used again, so guards must not be nested: the inner one would
// unhook the outer.
struct CacheSeamGuard {
    explicit CacheSeamGuard(int frames)
    {
        s_seamFrames = 0;
        s_seamMovieFrames = frames;
        PictureFingerprint::g_fingerprintReaderSeam = &CacheSeamReader;
    }
    ~CacheSeamGuard() { PictureFingerprint::g_fingerprintReaderSeam = nullptr; }
};

} // namespace

TEST(FingerprintCache, RoundTripsByteForByte)
{
    // Blocks hold up to 1024 frames, so these counts give 0, 1, 1 and 2 blocks: empty, smallest,
    // exactly full and one over.
    for (const int32_t frames : {0, 1, 1024, 1025}) {
        SCOPED_TRACE(frames);
        const std::string movie = CacheMovie("m" + std::to_string(frames) + ".mov");
        Fingerprint fp = CacheSample(frames);
        CacheStamp(fp, movie);
        PictureFingerprint::Store(movie, fp);

        PictureFingerprint::FileKey key;
        ASSERT_TRUE(PictureFingerprint::KeyOf(movie, key));
        const fs::path file = PictureFingerprint::CacheFile(key);
        ASSERT_TRUE(fs::exists(file));
        // No temporary file may be left beside the finished one.
        EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
        // The file is exactly the encoding, with its block count.
        const std::string bytes = TestEnv::ReadBytes(file.string());
        const std::vector<uint8_t> enc = PictureFingerprint::EncodeCacheFile(fp);
        EXPECT_EQ(bytes, std::string(enc.begin(), enc.end()));
        const size_t at = CacheBlockCountAt(fp);
        ASSERT_GT(bytes.size(), at + 4);
        // Numbers are stored low byte first and the count is at most 2 here, so one byte is enough
        // to compare. For 1025 frames, (1025 + 1023) / 1024 = 2.
        EXPECT_EQ((uint8_t)bytes[at], (uint32_t)(frames + 1023) / 1024);
        EXPECT_EQ((uint8_t)bytes[at + 4], 1) << "zlib coding";
        if (frames == 0) {
            EXPECT_EQ(bytes.size(), at + 5) << "no blocks";
        }

        Fingerprint back;
        // A value that must be overwritten: Cached has to reset the whole fingerprint, not just
        // the stored fields.
        back.irregularFrames = 77;
        ASSERT_TRUE(PictureFingerprint::Cached(movie, back));
        ExpectSameFingerprint(back, fp);
        EXPECT_EQ(back.irregularFrames, 0);
    }
}

TEST(FingerprintCache, KeyAndFileName)
{
    const std::string movie = CacheMovie("key.mov", std::string(1234, 'x'));
    CacheSetTime(movie, 1700000000, 123456789);
    PictureFingerprint::FileKey key;
    ASSERT_TRUE(PictureFingerprint::KeyOf(movie, key));
    EXPECT_EQ(key.size, 1234);
    // Nanoseconds since 1970 exactly as stat reports them.
    struct stat st;
    ASSERT_EQ(::stat(movie.c_str(), &st), 0);
    EXPECT_EQ(key.mtime, (int64_t)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
    // Holds where the file system keeps nanosecond times.
    EXPECT_EQ(key.mtime, 1700000000123456789LL);

    // A relative path with "." and ".." keys as the canonical one.
    const fs::path p(movie);
    const fs::path saved = fs::current_path();
    // The working directory belongs to the whole process. The check before it is restored is an
    // EXPECT, so a failure there still reaches the restoring line.
    fs::current_path(p.parent_path());
    PictureFingerprint::FileKey rel;
    EXPECT_TRUE(PictureFingerprint::KeyOf("./../" + p.parent_path().filename().string() + "/key.mov", rel));
    fs::current_path(saved);
    EXPECT_EQ(rel.path, key.path);
    EXPECT_EQ(key.path, fs::weakly_canonical(movie).string());

    // The name: FNV-1a from the conform's start over path, size, time and 2.
    uint64_t h = 0x14650fb0739d0383ull;
    const auto mix = [&](uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
    for (char c : key.path)
        mix((uint8_t)c);
    // Size and time go in as eight bytes each, lowest first. The order of all the parts matters,
    // since each step multiplies the running hash.
    for (int i = 0; i < 8; ++i)
        mix((uint8_t)((uint64_t)key.size >> (8 * i)));
    for (int i = 0; i < 8; ++i)
        mix((uint8_t)((uint64_t)key.mtime >> (8 * i)));
    // The number 2 as four bytes, lowest first. It is separate from the version byte at offset 4
    // of the cache file, where a 2 is refused.
    for (uint8_t b : {2, 0, 0, 0})
        mix(b);
    // Sixteen hex digits, ".twfp" and the terminator need 22 bytes.
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.twfp", (unsigned long long)h);
    EXPECT_EQ(PictureFingerprint::CacheFile(key).filename().string(), name);
    EXPECT_EQ(PictureFingerprint::CacheFile(key).parent_path(), PictureFingerprint::Dir());
    EXPECT_EQ(PictureFingerprint::Dir().filename().string(), "PictureFingerprints");

    // Missing files and folders have no key.
    EXPECT_FALSE(PictureFingerprint::KeyOf(movie + ".gone", rel));
    EXPECT_FALSE(PictureFingerprint::KeyOf(p.parent_path().string(), rel));
}

TEST(FingerprintCache, SecondRunReadsNoFrame)
{
    // Sixty frames per read, so the tally tells how many times the movie was decoded.
    const CacheSeamGuard seam(60);
    const std::string movie = CacheMovie("seam.mov");
    Fingerprint first, second;
    std::string error;
    std::vector<float> progress;
    const auto onProgress = [&](float f) { progress.push_back(f); };
    ASSERT_TRUE(PictureFingerprint::FingerprintVideo(movie, first, nullptr, onProgress, error)) << error;
    EXPECT_EQ(s_seamFrames.load(), 60);
    EXPECT_EQ(first.Frames(), 60);
    EXPECT_EQ(first.stream, "FFmpeg h264 256x144");
    EXPECT_EQ(first.file, "seam.mov");
    EXPECT_EQ(first.startTimecode, "01:00:00:00");

    progress.clear();
    ASSERT_TRUE(PictureFingerprint::FingerprintVideo(movie, second, nullptr, onProgress, error)) << error;
    EXPECT_EQ(s_seamFrames.load(), 60) << "a cache hit decodes nothing";
    // A hit reports progress once, as finished, so a caller's progress display still completes.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0], 1.0f);
    ExpectSameFingerprint(second, first);

    // Touched (same bytes, new time): a new key, so a miss and a fresh read.
    CacheSetTime(movie, 1600000000, 1);
    ASSERT_TRUE(PictureFingerprint::FingerprintVideo(movie, second, nullptr, {}, error)) << error;
    // 60 from the first run, none from the hit and 60 from this one.
    EXPECT_EQ(s_seamFrames.load(), 120);
    EXPECT_EQ(second.fileTime, 1600000000000000001LL);
}

TEST(FingerprintCache, FingerprintVideoFailures)
{
    std::string error;
    Fingerprint fp;
    // No guard is needed: the missing file is reported as such before its content matters.
    EXPECT_FALSE(PictureFingerprint::FingerprintVideo("/nowhere/at/all.mov", fp, nullptr, {}, error));
    EXPECT_EQ(error, "The file can't be found");

    {
        // No frame delivered: the reader's text, else the fallback.
        const CacheSeamGuard seam(0);
        // The fake reader returns true here, so success with no frames still counts as a failure.
        EXPECT_FALSE(PictureFingerprint::FingerprintVideo(CacheMovie("empty.mov"), fp, nullptr, {}, error));
        EXPECT_EQ(error, "The picture can't be read");
    }
    {
        // Cancelled: false with no text, and nothing cached.
        const CacheSeamGuard seam(50);
        const std::string movie = CacheMovie("cancel.mov");
        // Set before the call, so the run is cancelled from the start.
        std::atomic<bool> cancel{true};
        EXPECT_FALSE(PictureFingerprint::FingerprintVideo(movie, fp, &cancel, {}, error));
        // error still held the text of the previous block, so this also shows that the call clears
        // it.
        EXPECT_TRUE(error.empty());
        EXPECT_FALSE(PictureFingerprint::Cached(movie, fp));
    }
    {
        // The real reader's own message for a file that is not a movie.
        const std::string movie = CacheMovie("text.mov", "not a movie at all");
        // No guard is alive in this block, so the hook is clear and the real reader opens the
        // file.
        EXPECT_FALSE(PictureFingerprint::FingerprintVideo(movie, fp, nullptr, {}, error));
        EXPECT_EQ(error, "this file can't be decoded");
    }
}

TEST(FingerprintCache, RejectsWhatDoesNotCheckOut)
{
    const std::string movie = CacheMovie("reject.mov");
    Fingerprint fp = CacheSample(1500, 9);
    CacheStamp(fp, movie);
    PictureFingerprint::FileKey key;
    ASSERT_TRUE(PictureFingerprint::KeyOf(movie, key));
    const fs::path file = PictureFingerprint::CacheFile(key);
    // The files below are written directly and not through Store, so the folder has to exist
    // first.
    fs::create_directories(file.parent_path());
    Fingerprint out;

    // A stored size or time that disagrees, under the right name.
    for (int which = 0; which < 2; ++which) {
        // Pass 0 alters the size and pass 1 the time, each by 1. The file name still comes from
        // the true key, so the lookup finds the file and must refuse it for its content.
        Fingerprint off = fp;
        (which ? off.fileTime : off.fileSize) += 1;
        const std::vector<uint8_t> enc = PictureFingerprint::EncodeCacheFile(off);
        ASSERT_TRUE(TestEnv::WriteBytes(file.string(), std::string(enc.begin(), enc.end())));
        EXPECT_FALSE(PictureFingerprint::Cached(movie, out)) << which;
    }

    std::vector<uint8_t> good = PictureFingerprint::EncodeCacheFile(fp);
    // The unchanged bytes decode, so each refusal below is due to the one thing changed.
    ASSERT_TRUE(CacheDecodeExact(good, good.size(), out));
    const size_t blocksAt = CacheBlockCountAt(fp);

    // Frame count past 50,000,000: refused from the header, whatever follows.
    {
        std::vector<uint8_t> big = good;
        // The block count is altered to match, (50000001 + 1023) / 1024 = 48829, so the two
        // numbers agree and the frame limit itself is what is tested.
        const uint32_t f = 50000001u, b = (f + 1023) / 1024;
        std::memcpy(big.data() + 18, &f, 4);
        std::memcpy(big.data() + blocksAt, &b, 4);
        EXPECT_FALSE(CacheDecodeExact(big, big.size(), out));
    }
    // Header faults: magic, version, size, zero rate, too long a text.
    const struct {
        size_t at;
        uint8_t value;
    } pokes[] = {{0, 'X'}, {4, 2}, {6, 31}, {8, 19}};
    for (const auto& poke : pokes) {
        std::vector<uint8_t> bad = good;
        bad[poke.at] = poke.value;
        EXPECT_FALSE(CacheDecodeExact(bad, bad.size(), out)) << poke.at;
    }
    {
        Fingerprint zero = fp;
        zero.fps.den = 0;
        const std::vector<uint8_t> enc = PictureFingerprint::EncodeCacheFile(zero);
        EXPECT_FALSE(CacheDecodeExact(enc, enc.size(), out));
        Fingerprint longText = fp;
        // The longest text allowed is 2^20 = 1048576 bytes. One more is refused, and exactly that
        // many is read below.
        longText.stream.assign((1u << 20) + 1, 's');
        const std::vector<uint8_t> enc2 = PictureFingerprint::EncodeCacheFile(longText);
        EXPECT_FALSE(CacheDecodeExact(enc2, enc2.size(), out));
        longText.stream.resize(1u << 20);
        const std::vector<uint8_t> enc3 = PictureFingerprint::EncodeCacheFile(longText);
        EXPECT_TRUE(CacheDecodeExact(enc3, enc3.size(), out));
    }
}

TEST(FingerprintCache, StoredBlocksAndInflation)
{
    // 1025 frames make a full block of 1024 and a last block of a single 577-byte record, which
    // the cases below replace.
    Fingerprint fp = CacheSample(1025, 3);
    Fingerprint out;
    // Coding byte 0: blocks of exactly n x 577 bytes read as they are.
    std::vector<uint8_t> raw = PictureFingerprint::EncodeCacheFile(fp, false);
    ASSERT_TRUE(CacheDecodeExact(raw, raw.size(), out));
    EXPECT_TRUE(out.thumbs == fp.thumbs);
    EXPECT_TRUE(out.filled == fp.filled);
    // Any other coding byte but 1 reads the same way.
    const size_t codingAt = CacheBlockCountAt(fp) + 4;
    raw[codingAt] = 7;
    EXPECT_TRUE(CacheDecodeExact(raw, raw.size(), out));

    // Stored lengths one short or one long of n x 577: rejected.
    const auto withLastBlock = [&](uint32_t m, bool zlib, const std::vector<uint8_t>& content) {
        std::vector<uint8_t> head = PictureFingerprint::EncodeCacheFile(fp, zlib);
        // Cut after the first block and append a last block of our own.
        PictureConform::io::Rd rd{head.data(), head.size(), codingAt + 1, true};
        // Reads the first block's length to find where it ends. Stored uncompressed it is 1024 x
        // 577 = 590848 bytes; compressed, the length is not known beforehand.
        const uint32_t first = rd.U32();
        head.resize(codingAt + 1 + 4 + first);
        PictureConform::io::PutU32(head, m);
        head.insert(head.end(), content.begin(), content.end());
        return head;
    };
    // One record of the right length is accepted, which shows that the splicing itself is sound
    // before the wrong lengths are tried.
    std::vector<uint8_t> record(577, 0x41);
    EXPECT_TRUE(CacheDecodeExact(withLastBlock(577, false, record), withLastBlock(577, false, record).size(), out));
    for (const size_t n : {576u, 578u}) {
        std::vector<uint8_t> content(n, 0x41);
        // Length and content agree with each other here, so the block can be refused only for not
        // being 577 bytes.
        const std::vector<uint8_t> bytes = withLastBlock((uint32_t)n, false, content);
        EXPECT_FALSE(CacheDecodeExact(bytes, bytes.size(), out)) << n;
    }
    // zlib blocks that inflate short of, or past, their size: rejected.
    for (const size_t n : {576u, 577u, 578u}) {
        std::vector<uint8_t> plain(n, 0x42);
        // Holds the buffer's capacity going into compress2 and the real compressed length coming
        // out, hence the resize afterwards.
        uLongf size = compressBound((uLong)n);
        std::vector<uint8_t> packed(size);
        ASSERT_EQ(compress2(packed.data(), &size, plain.data(), (uLong)n, 6), Z_OK);
        packed.resize(size);
        const std::vector<uint8_t> bytes = withLastBlock((uint32_t)size, true, packed);
        // The compressed length is correct in all three cases; what decides is the inflated size,
        // which has to be exactly one record.
        EXPECT_EQ(CacheDecodeExact(bytes, bytes.size(), out), n == 577) << n;
    }
    // A length past the end of the file.
    const std::vector<uint8_t> beyond = withLastBlock(1u << 30, false, record);
    EXPECT_FALSE(CacheDecodeExact(beyond, beyond.size(), out));
}

TEST(FingerprintCache, CutAtEveryOffsetIsAMiss)
{
    // Three frames keep the loop over every offset short: uncompressed, the file is 104 + 4 + 3 x
    // 577 = 1839 bytes.
    Fingerprint fp = CacheSample(3, 1);
    for (const bool zlib : {true, false}) {
        const std::vector<uint8_t> bytes = PictureFingerprint::EncodeCacheFile(fp, zlib);
        Fingerprint out;
        ASSERT_TRUE(CacheDecodeExact(bytes, bytes.size(), out));
        // Starts at an empty file and ends one byte short of the whole, so no cut may pass for a
        // smaller but valid file.
        for (size_t n = 0; n < bytes.size(); ++n)
            EXPECT_FALSE(CacheDecodeExact(bytes, n, out)) << n;
    }
    // Through the folder as well: a cut file is a miss.
    const std::string movie = CacheMovie("cut.mov");
    CacheStamp(fp, movie);
    PictureFingerprint::Store(movie, fp);
    PictureFingerprint::FileKey key;
    ASSERT_TRUE(PictureFingerprint::KeyOf(movie, key));
    const std::string file = PictureFingerprint::CacheFile(key).string();
    const std::string whole = TestEnv::ReadBytes(file);
    Fingerprint out;
    // Each step writes and reads a real file, so this samples every seventh length.
    for (size_t n = 0; n < whole.size(); n += 7) {
        ASSERT_TRUE(TestEnv::WriteBytes(file, whole.substr(0, n)));
        EXPECT_FALSE(PictureFingerprint::Cached(movie, out)) << n;
    }
    // With the full bytes back the lookup hits again, so the misses above came from the cut alone.
    ASSERT_TRUE(TestEnv::WriteBytes(file, whole));
    EXPECT_TRUE(PictureFingerprint::Cached(movie, out));
}

TEST(FingerprintCache, ReaderStopsAtTheEnd)
{
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7};
    // U16 and U32 use six of the seven bytes. The next U16 needs two, fails and leaves pos at 6;
    // the U8 after it gives 0 although one byte remains, because ok stays false.
    PictureConform::io::Rd rd{bytes, sizeof bytes, 0, true};
    EXPECT_EQ(rd.U16(), 0x0201);
    EXPECT_EQ(rd.U32(), 0x06050403u);
    EXPECT_EQ(rd.U16(), 0);
    EXPECT_FALSE(rd.ok);
    EXPECT_EQ(rd.pos, 6u);
    EXPECT_EQ(rd.U8(), 0) << "once failed, every read yields 0";
    EXPECT_EQ(rd.pos, 6u);

    std::vector<uint8_t> text;
    PictureConform::io::PutS(text, "abc");
    // A length of 99 with nothing behind it: the text comes back empty and the reader is marked as
    // failed.
    PictureConform::io::PutU32(text, 99);
    PictureConform::io::Rd t{text.data(), text.size(), 0, true};
    EXPECT_EQ(t.S(), "abc");
    EXPECT_EQ(t.S(), "");
    EXPECT_FALSE(t.ok);
}

TEST(FingerprintCache, TrimDropsTheLeastRecentlyReadFirst)
{
    std::error_code ec;
    fs::remove_all(PictureFingerprint::Dir(), ec); // only this test's files
    std::vector<std::string> movies, files;
    for (int i = 0; i < 3; ++i) {
        movies.push_back(CacheMovie("trim" + std::to_string(i) + ".mov"));
        Fingerprint fp = CacheSample(200, (uint32_t)i);
        CacheStamp(fp, movies.back());
        PictureFingerprint::Store(movies.back(), fp);
        PictureFingerprint::FileKey key;
        ASSERT_TRUE(PictureFingerprint::KeyOf(movies.back(), key));
        files.push_back(PictureFingerprint::CacheFile(key).string());
        ASSERT_TRUE(fs::exists(files.back()));
    }
    // Written long ago in the order 1, 0, 2; then 1 is read, so it is newest.
    CacheSetTime(files[1], 1000, 0);
    CacheSetTime(files[0], 2000, 0);
    CacheSetTime(files[2], 3000, 0);
    Fingerprint out;
    // A hit renews the file's time, so the order from oldest is now 0, 2, 1 and no longer 1, 0, 2.
    ASSERT_TRUE(PictureFingerprint::Cached(movies[1], out));
    // A stray file of another kind counts for nothing.
    ASSERT_TRUE(TestEnv::WriteBytes((PictureFingerprint::Dir() / "note.txt").string(), std::string(100000, 'n')));

    // Measured now because the first Trim deletes this file.
    const int64_t each = (int64_t)fs::file_size(files[0]);
    // Exactly the room files 1 and 2 need. A total equal to the cap is allowed, and if the stray
    // text file were counted, another cache file would have to go.
    PictureFingerprint::g_fingerprintCacheCap = (int64_t)fs::file_size(files[1]) + (int64_t)fs::file_size(files[2]);
    PictureFingerprint::Trim();
    EXPECT_FALSE(fs::exists(files[0])) << "the oldest read goes";
    EXPECT_TRUE(fs::exists(files[1]));
    EXPECT_TRUE(fs::exists(files[2]));

    // Less than any one file needs, so even the most recently read goes.
    PictureFingerprint::g_fingerprintCacheCap = each / 2;
    PictureFingerprint::Trim();
    EXPECT_FALSE(fs::exists(files[2]));
    EXPECT_FALSE(fs::exists(files[1]));
    EXPECT_TRUE(fs::exists(PictureFingerprint::Dir() / "note.txt"));
    // The cap is global and would otherwise stay tiny for later tests. Only EXPECTs stand between
    // the first change and here, so a failed check doesn't skip it.
    PictureFingerprint::g_fingerprintCacheCap = PictureFingerprint::kCacheCapBytes;
}

TEST(FingerprintCache, NoHomeNoCache)
{
    const std::string movie = CacheMovie("nohome.mov");
    Fingerprint fp = CacheSample(10);
    CacheStamp(fp, movie);
    // Copied into strings, because the pointers from getenv may not outlive the changes to the
    // environment.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const std::string xdg = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
    ::unsetenv("HOME");
    ::unsetenv("XDG_CACHE_HOME");
    EXPECT_TRUE(PictureFingerprint::Dir().empty());
    PictureFingerprint::FileKey key;
    // A key needs just the movie, so it is still found; what is missing is a folder to put the
    // cache file in.
    ASSERT_TRUE(PictureFingerprint::KeyOf(movie, key));
    EXPECT_TRUE(PictureFingerprint::CacheFile(key).empty());
    // With no folder, Store has nowhere to write, Cached misses and Trim has nothing to do; none
    // of them may fail loudly.
    PictureFingerprint::Store(movie, fp);
    Fingerprint out;
    EXPECT_FALSE(PictureFingerprint::Cached(movie, out));
    PictureFingerprint::Trim();
    // An empty HOME is no home either.
    ::setenv("HOME", "", 1);
    EXPECT_TRUE(PictureFingerprint::Dir().empty());
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
    // Checked once the variables are back, since CacheFile gives a usable path only then.
    EXPECT_FALSE(fs::exists(PictureFingerprint::CacheFile(key))) << "nothing was written";
    EXPECT_FALSE(PictureFingerprint::Cached(movie, out));
}
