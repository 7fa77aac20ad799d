/*
 * Checks the on-disk analysis cache from key to file and back. A key's text is hashed into a file
 * name, Store and StoreSource save their data as blobs under that name, and the loads return false
 * for whatever does not match. Several tests use StoreBlob and LoadBlob directly to reach the
 * layer beneath the records. CacheEnv has to be created before a test's first store, since it
 * installs the fake free-space query and empties the folder that Dir() names. Ages are set through
 * file times, which is also how pruning judges last use.
 */
#include "audio/cache/AnalysisCache.h"
#include "audio/cache/AudioMixerState.h"
#include "dsp/DeconEQSpectrum.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>

namespace {

uint64_t s_free = 1ull << 40;
int s_freeCalls = 0;
// Takes the place of the volume query through g_freeSpace; the call count shows which stores asked
// and which relied on an earlier answer.
bool FakeFree(const std::string&, uint64_t& bytes)
{
    s_freeCalls++;
    bytes = s_free;
    return true;
}

// Plenty of room, the free-space check due at the next store, an empty folder.
struct CacheEnv {
    CacheEnv()
    {
        AnalysisCache::g_freeSpace = &FakeFree;
        s_free = 1ull << 40;
        s_freeCalls = 0;
        AnalysisCache::ResetStoreCounter();
        const std::string dir = AnalysisCache::Dir();
        if (Files::IsDirectory(dir))
            for (const std::string& f : Files_())
                std::remove(f.c_str());
    }
    ~CacheEnv() { AnalysisCache::ResetStoreCounter(); }
    static std::vector<std::string> Files_()
    {
        std::vector<std::string> out;
        const std::string dir = AnalysisCache::Dir();
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(dir + "/" + e->d_name);
            closedir(d);
        }
        return out;
    }
};

// Only the path and the frame count vary, so a different count is enough to get a separate file
// for the same path.
AnalysisCache::Key SourceKey(const std::string& path, int32_t frames = 48000)
{
    AnalysisCache::Key k;
    EXPECT_TRUE(AnalysisCache::MakeSourceKey(path, 1234, 5678, "|48000|1|0|f3|o0|i0|c0", frames, k));
    return k;
}

// Both fine envelopes get the asked length and both overviews 2048 points, the counts that Load
// has to be given for a hit. The last overview point is raised to 0.75 so that the maximum differs
// from the rest.
AnalysisCache::Analysis Sample(size_t fine)
{
    AnalysisCache::Analysis a;
    for (size_t i = 0; i < fine; i++) {
        a.finePeak.push_back(0.001f * (float)i);
        a.fineMs.push_back(0.5f / (float)(i + 1));
    }
    a.overviewPeak.assign(2048, 0.25f);
    a.overviewRms.assign(2048, 0.125f);
    a.overviewPeak[2047] = 0.75f;
    a.loudness = -23.5f;
    a.peak = 0.9f;
    // 1e-300 would turn to zero as a float, so it shows that the measures keep double precision.
    a.measures = {-20.0, -21.5, 1e-300};
    a.extra = std::string(512, '\x7f');
    auto spec = std::make_shared<DeconEQ::Spectrum>();
    spec->hop = 0.25f;
    spec->frames = 3;
    spec->levels.assign(3 * 31, -42.17f);
    std::fill(spec->tonality, spec->tonality + 31, 0.33f);
    AudioMixerState::SpectrumToCache(spec.get(), a);
    return a;
}

// Sets access and modification time back by whole seconds, the fraction of the argument being
// dropped. A failed ASSERT ends this helper only, not the calling test.
void SetAge(const std::string& path, double seconds)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    timespec t[2];
    t[0] = t[1] = {now.tv_sec - (time_t)seconds, now.tv_nsec};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

int64_t MTime(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_mtim.tv_sec : -1;
}

} // namespace

TEST(AnalysisCache, KeysNamesAndFolder)
{
    AnalysisCache::Key empty;
    empty.Hash();
    EXPECT_EQ(empty.hash1, 0x14650fb0739d0383ull);
    EXPECT_EQ(empty.hash2, 0x84222325cbf29ce4ull);
    EXPECT_EQ(AnalysisCache::Dir(), UserDirs::CacheDir() + "/AnalysisCache");
    EXPECT_EQ(AnalysisCache::FileFor(empty), AnalysisCache::Dir() + "/14650fb0739d038384222325cbf29ce4.twan");

    const std::string head = AnalysisCache::KeyHead('S', "/a.wav", 7, -2, "xy");
    // Numbers have a fixed width, and the path and the last text each follow their length: 4 + 1,
    // then 4 + 6 for the path, two 8-byte numbers, and 4 + 2 for the text, 37 bytes together.
    EXPECT_EQ(head.size(), 4u + 1 + 4 + 6 + 8 + 8 + 4 + 2);
    EXPECT_EQ(head.substr(0, 5), std::string("\x04\x00\x00\x00S", 5));
    AnalysisCache::Key k;
    ASSERT_TRUE(AnalysisCache::MakeSourceKey("/a.wav", 7, -2, "xy", 300, k));
    // The frame count follows the head in little-endian order: 300 is 0x12c, hence 2c 01 00 00.
    EXPECT_EQ(k.text, head + std::string("\x2c\x01\x00\x00", 4));
    EXPECT_FALSE(AnalysisCache::MakeSourceKey("", 7, 1, "", 300, k));
    // Two zero numbers are refused; one that is not zero is enough, as the next call shows.
    EXPECT_FALSE(AnalysisCache::MakeSourceKey("/a.wav", 0, 0, "", 300, k));
    EXPECT_TRUE(AnalysisCache::MakeSourceKey("/a.wav", 0, 1, "", 300, k));
    AnalysisCache::Key other;
    AnalysisCache::MakeSourceKey("/a.wav", 0, 1, "", 301, other);
    EXPECT_NE(AnalysisCache::FileFor(k), AnalysisCache::FileFor(other));

    // Without a home folder the cache is off.
    const std::string home = getenv("HOME");
    unsetenv("HOME");
    EXPECT_EQ(AnalysisCache::Dir(), "");
    EXPECT_EQ(AnalysisCache::FileFor(k), "");
    setenv("HOME", home.c_str(), 1);
}

TEST(AnalysisCache, RecordsRoundTripAndLoadsRefreshTheFile)
{
    CacheEnv env;
    const AnalysisCache::Key key = SourceKey("/snd/bed.wav");
    const AnalysisCache::Analysis a = Sample(1000);
    ASSERT_TRUE(AnalysisCache::Store(key, a));
    const std::string file = AnalysisCache::FileFor(key);
    ASSERT_TRUE(Files::IsRegularFile(file));
    SetAge(file, 3600);

    const uint64_t hits = AnalysisCache::Hits().load();
    AnalysisCache::Analysis b;
    ASSERT_TRUE(AnalysisCache::Load(key, 1000, 2048, b));
    EXPECT_EQ(AnalysisCache::Hits().load(), hits + 1);
    EXPECT_GT(MTime(file), (int64_t)time(nullptr) - 60) << "a load marks the file as used";
    EXPECT_EQ(b.finePeak, a.finePeak);
    EXPECT_EQ(b.fineMs, a.fineMs);
    EXPECT_EQ(b.overviewPeak, a.overviewPeak);
    EXPECT_EQ(b.overviewRms, a.overviewRms);
    EXPECT_EQ(b.loudness, a.loudness);
    EXPECT_EQ(b.peak, a.peak);
    EXPECT_EQ(b.measures, a.measures);
    EXPECT_EQ(b.extra, a.extra);
    auto spec = AudioMixerState::SpectrumFromCache(b);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->hop, 0.25f);
    EXPECT_EQ(spec->frames, 3);
    EXPECT_NEAR(spec->Level(2, 30), -42.17f, 0.006f);

    // A block takes the record's overview with its peak, for its gain.
    AnalysisCache::Analysis again = b;
    // The block's own samples reach only 0.5, so a maximum of 0.75 can come only from the record.
    CachedAudio block;
    block.frames = 4;
    block.left.assign(4, 0.5f);
    block.BuildWaveformOverview();
    AudioMixerState::AnalysisFromRecord(block, again);
    EXPECT_EQ(block.overviewPeak, a.overviewPeak);
    EXPECT_EQ(block.overviewMax, 0.75f);

    // Expected counts that differ, or envelopes of unequal lengths, miss.
    EXPECT_FALSE(AnalysisCache::Load(key, 999, 2048, b));
    EXPECT_FALSE(AnalysisCache::Load(key, 1000, 1024, b));
    AnalysisCache::Analysis bad = a;
    bad.fineMs.pop_back();
    EXPECT_FALSE(AnalysisCache::Store(SourceKey("/snd/other.wav"), bad));
    EXPECT_FALSE(Files::IsRegularFile(AnalysisCache::FileFor(SourceKey("/snd/other.wav"))));

    AnalysisCache::SourceWalk w;
    w.regionStart = 480;
    w.regionEnd = 96000;
    w.flag = 1;
    w.value0 = -7;
    w.value1 = 1 << 30;
    w.features = {{0, 0.5f, 0.25f, 0.125f, 0.0625f}, {4096, 1.0f, 0.0f, -0.0f, 3.0f}};
    const AnalysisCache::Key wk = SourceKey("/snd/bed.wav", 96000);
    ASSERT_TRUE(AnalysisCache::StoreSource(wk, w));
    AnalysisCache::SourceWalk r;
    ASSERT_TRUE(AnalysisCache::LoadSource(wk, r));
    EXPECT_EQ(r.regionStart, 480);
    EXPECT_EQ(r.regionEnd, 96000);
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(r.value0, -7);
    EXPECT_EQ(r.value1, 1 << 30);
    ASSERT_EQ(r.features.size(), 2u);
    EXPECT_EQ(r.features[1].start, 4096);
    EXPECT_EQ(r.features[1].zcr, 3.0f);
    // The blob is exactly the 21-byte head and 20 bytes per feature.
    std::string blob;
    ASSERT_TRUE(AnalysisCache::LoadBlob(wk, blob));
    // Each feature is its start and four floats, 5 × 4 = 20 bytes, so two make 40 and the blob 61.
    EXPECT_EQ(blob.size(), 21u + 40u);
}

// Anything that is not exactly the stored record for this key is a miss.
TEST(AnalysisCache, DamagedOrForeignFilesReadAsMisses)
{
    CacheEnv env;
    const AnalysisCache::Key key = SourceKey("/snd/a.wav");
    const AnalysisCache::Analysis a = Sample(10);
    ASSERT_TRUE(AnalysisCache::Store(key, a));
    AnalysisCache::Analysis out;
    ASSERT_TRUE(AnalysisCache::Load(key, 10, 2048, out));

    // A colliding key: same hashes, same length, other text.
    AnalysisCache::Key collide = key;
    // The hashes are not computed again, so this key still names the same file and only the
    // comparison of the stored text can turn it away.
    collide.text.back() ^= 1;
    std::string blob;
    EXPECT_FALSE(AnalysisCache::LoadBlob(collide, blob));

    const std::string file = AnalysisCache::FileFor(key);
    const std::string good = TestEnv::ReadBytes(file);
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string wrongVersion = good;
    wrongVersion[4] = 3;
    std::string overLimit = good;
    const uint32_t huge = AnalysisCache::kMaxBlob + 1;
    // The blob length is the last four bytes of the 32-byte header; nothing else in the file
    // changes.
    std::memcpy(&overLimit[28], &huge, 4);
    const Case cases[] = {
        {"empty", ""},
        {"header only", good.substr(0, 32)},
        {"cut in the blob", good.substr(0, good.size() - 3)},
        {"other magic", "TWAX" + good.substr(4)},
        {"old version", wrongVersion},
        {"blob over the limit", overLimit},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(TestEnv::WriteBytes(file, c.bytes));
        EXPECT_FALSE(AnalysisCache::Load(key, 10, 2048, out)) << c.name;
    }

    // A record with one byte after its last list fails to load even though
    // the file itself is whole.
    std::string rec;
    ASSERT_TRUE(TestEnv::WriteBytes(file, good));
    ASSERT_TRUE(AnalysisCache::LoadBlob(key, rec));
    // StoreBlob writes a well-formed file around the longer record, so only the parser of the
    // record can notice the extra byte.
    AnalysisCache::StoreBlob(key, rec + '\0');
    EXPECT_TRUE(AnalysisCache::LoadBlob(key, blob));
    EXPECT_FALSE(AnalysisCache::Load(key, 10, 2048, out));
    // So does a walk blob one byte short of its features.
    AnalysisCache::SourceWalk w;
    w.features.resize(2);
    const AnalysisCache::Key wk = SourceKey("/snd/a.wav", 9);
    ASSERT_TRUE(AnalysisCache::StoreSource(wk, w));
    ASSERT_TRUE(AnalysisCache::LoadBlob(wk, rec));
    // Two features make 61 bytes; 60 remain, and the second feature is incomplete.
    AnalysisCache::StoreBlob(wk, rec.substr(0, rec.size() - 1));
    EXPECT_FALSE(AnalysisCache::LoadSource(wk, w));
    AnalysisCache::StoreBlob(wk, rec.substr(0, 11)); // head cut inside value0
    EXPECT_FALSE(AnalysisCache::LoadSource(wk, w));
    EXPECT_EQ(w.value1, 0);

    // The literal is split so that abc is not read as part of the hex escape, and the length 7
    // keeps the zero bytes.
    const std::string shortText("\x05\x00\x00\x00" "abc", 7);
    AnalysisCache::Reader r(shortText);
    EXPECT_EQ(r.GetStr(10), "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.U32(), 0u);
}

TEST(AnalysisCache, BlobSizeLimit)
{
    CacheEnv env;
    const AnalysisCache::Key at = SourceKey("/snd/limit.wav", 1);
    const AnalysisCache::Key over = SourceKey("/snd/limit.wav", 2);
    // The limit itself is still allowed; one byte more is not, and no file appears for it.
    AnalysisCache::StoreBlob(at, std::string(AnalysisCache::kMaxBlob, 'a'));
    AnalysisCache::StoreBlob(over, std::string(AnalysisCache::kMaxBlob + 1, 'a'));
    std::string blob;
    EXPECT_TRUE(AnalysisCache::LoadBlob(at, blob));
    EXPECT_EQ(blob.size(), (size_t)AnalysisCache::kMaxBlob);
    EXPECT_FALSE(Files::Exists(AnalysisCache::FileFor(over)));
}

TEST(AnalysisCache, StoresWaitForFreeSpaceAndCheckEvery64th)
{
    CacheEnv env;
    // Short at 0.9 GiB, enough at 2 GiB below: the threshold lies between the two.
    s_free = (uint64_t)(0.9 * (double)(1ull << 30));
    const AnalysisCache::Key a = SourceKey("/snd/a.wav"), b = SourceKey("/snd/b.wav");
    AnalysisCache::StoreBlob(a, "one");
    EXPECT_EQ(s_freeCalls, 1);
    EXPECT_FALSE(Files::Exists(AnalysisCache::FileFor(a)));
    AnalysisCache::StoreBlob(b, "two");
    EXPECT_EQ(s_freeCalls, 2) << "a short volume is checked again at the next store";
    EXPECT_FALSE(Files::Exists(AnalysisCache::FileFor(b)));

    s_free = 2ull << 30;
    AnalysisCache::StoreBlob(a, "one");
    EXPECT_TRUE(Files::Exists(AnalysisCache::FileFor(a)));
    // The store above asked and opened a run of 64: these 63 use its answer, and the 65th store
    // asks again.
    for (int i = 0; i < 63; i++)
        AnalysisCache::StoreBlob(b, "two");
    EXPECT_EQ(s_freeCalls, 3);
    AnalysisCache::StoreBlob(b, "two");
    EXPECT_EQ(s_freeCalls, 4);

    // A failing query counts as no room.
    AnalysisCache::g_freeSpace = [](const std::string&, uint64_t&) { return false; };
    // The check was made at the last store, so without a reset this one would not ask. The old
    // file goes too, or its presence would say nothing.
    AnalysisCache::ResetStoreCounter();
    std::remove(AnalysisCache::FileFor(a).c_str());
    AnalysisCache::StoreBlob(a, "one");
    EXPECT_FALSE(Files::Exists(AnalysisCache::FileFor(a)));
}

TEST(AnalysisCache, PruneRemovesStaleTemporariesAndLeastRecentlyUsedFiles)
{
    CacheEnv env;
    const std::string dir = AnalysisCache::Dir();
    std::vector<AnalysisCache::Key> keys;
    for (int i = 0; i < 4; i++) {
        keys.push_back(SourceKey("/snd/p.wav", i));
        AnalysisCache::StoreBlob(keys.back(), std::string(1000, 'p'));
    }
    // Header, key text and blob. One size fits all four, since their keys differ only in a
    // fixed-width number.
    const uint64_t fileBytes = 32 + keys[0].text.size() + 1000;
    SetAge(AnalysisCache::FileFor(keys[0]), 100);
    SetAge(AnalysisCache::FileFor(keys[1]), 400);
    SetAge(AnalysisCache::FileFor(keys[2]), 300);
    SetAge(AnalysisCache::FileFor(keys[3]), 200);
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/old.twan.7.tmp", "x"));
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/young.twan.8.tmp", "x"));
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/notes.txt", std::string(100000, 'n')));
    // One second either side of a minute, so Prune has to run soon after for the younger file to
    // count as young.
    SetAge(dir + "/old.twan.7.tmp", 61);
    SetAge(dir + "/young.twan.8.tmp", 59);
    // Oldest and larger than the whole budget, but not a cache file: it is neither removed nor
    // counted, or no record would survive.
    SetAge(dir + "/notes.txt", 5000);

    // Room for two of four records: the ones aged 400 and 300 go, after which the total equals the
    // budget and pruning stops.
    AnalysisCache::Prune(2 * fileBytes);
    EXPECT_FALSE(Files::Exists(dir + "/old.twan.7.tmp"));
    EXPECT_TRUE(Files::Exists(dir + "/young.twan.8.tmp"));
    EXPECT_TRUE(Files::Exists(dir + "/notes.txt"));
    EXPECT_FALSE(Files::Exists(AnalysisCache::FileFor(keys[1])));
    EXPECT_FALSE(Files::Exists(AnalysisCache::FileFor(keys[2])));
    EXPECT_TRUE(Files::Exists(AnalysisCache::FileFor(keys[3])));
    EXPECT_TRUE(Files::Exists(AnalysisCache::FileFor(keys[0])));
}

// Eight threads storing one key while another loads it: every load sees one
// complete record, and no temporary file is left behind.
TEST(AnalysisCache, ConcurrentStoresOfOneKeyNeverLeaveAPartialFile)
{
    CacheEnv env;
    const AnalysisCache::Key key = SourceKey("/snd/race.wav");
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, loaded{0};
    std::thread reader([&] {
        std::string blob;
        while (!done.load()) {
            // A miss is no error here: the reader starts before the first store.
            if (!AnalysisCache::LoadBlob(key, blob))
                continue;
            loaded++;
            // Writer t stores 1000 × (t + 1) bytes of the letter 'a' + t.
            const size_t t = blob.empty() ? 99 : (size_t)(blob[0] - 'a');
            // A blob starting with 'c' gives t = 2 and must be 3000 bytes of that letter. An empty
            // blob becomes 99, and a first byte below 'a' wraps to a huge number, so both fail the
            // range test.
            if (t >= 8 || blob.size() != 1000 * (t + 1) || blob.find_first_not_of(blob[0]) != std::string::npos)
                bad++;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 40; i++)
                AnalysisCache::StoreBlob(key, std::string(1000 * (size_t)(t + 1), (char)('a' + t)));
        });
    for (auto& w : writers)
        w.join();
    // Set only after all writers are joined, so the reader runs through the whole contention.
    done.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    std::string blob;
    EXPECT_TRUE(AnalysisCache::LoadBlob(key, blob));
    for (const std::string& f : CacheEnv::Files_())
        EXPECT_NE(Files::ExtensionLower(f), "tmp") << f;
}
