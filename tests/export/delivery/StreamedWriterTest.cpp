// The streamed writers: the same file as the whole-buffer writers for the
// same samples, a source failing part-way, and (opt-in) a real RF64 file past
// 4 GiB written in blocks and read back.
#include "export/DeliveryWav.h"
#include "export/ExportWriteFailures.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavChunks.h"

#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/statvfs.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct StreamedWriterTest : ::testing::Test {
    SeamPins::Clocks clocks{1700000000.0};
    std::string dir = TestEnv::MakeScratchDir("streamed");
    void TearDown() override
    {
        g_wavLimitBytes = kWavLimitBytes;
        g_exportAllowRF64 = false;
        g_exportFailReason.clear();
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// A tone per channel with a NaN, an over and a negative full scale thrown in,
// so the cleaning and clamping happen in both writers.
std::vector<std::vector<float>> StreamTestPlanes(int channels, int64_t frames, float level)
{
    std::vector<std::vector<float>> ch((size_t)channels, std::vector<float>((size_t)frames));
    for (int c = 0; c < channels; c++)
        for (int64_t i = 0; i < frames; i++)
            ch[(size_t)c][(size_t)i] = level * (float)std::sin(0.01 * (double)i + c);
    ch[0][7] = NAN;
    ch[0][frames / 2] = 1.5f;
    ch[(size_t)channels - 1][frames - 1] = -1.0f;
    return ch;
}

// Hands the planes out in the blocks the writer asks for, checking it asks in order.
WavBlockFill StreamFillFrom(const std::vector<std::vector<float>>& ch, int64_t* next)
{
    return [&ch, next](int64_t first, int64_t count, float* const* planes) {
        if (first != *next || count < 1 || count > kWavStreamBlock)
            return false;
        for (size_t c = 0; c < ch.size(); c++)
            for (int64_t i = 0; i < count; i++)
                planes[c][i] = ch[c][(size_t)(first + i)];
        *next = first + count;
        return true;
    };
}

} // namespace

TEST_F(StreamedWriterTest, SameBytesAsTheWholeBufferWriters)
{
    const std::string longText = "<BWFXML>" + std::string(50001, 'x') + "</BWFXML>";
    struct Case {
        const char* name;
        int channels;
        uint32_t mask;
        bool isAmbiX, extensible;
        int64_t frames;
        uint64_t limit; // the WAV limit for the case: low ones make RF64
        const char* ixml;
    } cases[] = {
        {"stereo, one short block", 2, 0, false, false, 5000, kWavLimitBytes, "<BWFXML/>"},
        {"stereo, blocks and a remainder", 2, 0, false, false, 3 * kWavStreamBlock + 17, kWavLimitBytes, nullptr},
        {"stereo RF64, appended iXML", 2, 0, false, false, 20001, 1000, longText.c_str()},
        {"5.1 finalised", 6, 63, false, true, 20001, kWavLimitBytes, "<BWFXML/>"},
        {"7.1 RF64, mask stamped", 8, 1599, false, true, 9000, 1000, nullptr},
        {"7.1.4 plain", 12, 0, false, false, 9000, kWavLimitBytes, nullptr},
        {"AmbiX", 4, 0, true, false, 9000, kWavLimitBytes, nullptr},
    };
    g_exportAllowRF64 = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_wavLimitBytes = c.limit;
        const std::vector<std::vector<float>> ch = StreamTestPlanes(c.channels, c.frames, 0.7f);
        const std::string whole = Path("whole.wav"), streamed = Path("streamed.wav");
        testing::internal::CaptureStdout();
        bool wrote;
        if (c.channels == 2)
            wrote = WriteBWFStereo(whole, ch[0].data(), ch[1].data(), c.frames, 48000, 1.5, "Door", c.ixml);
        else
            wrote = WriteBWFMulti(whole, ch, c.mask, 48000, 1.5, "Door", c.isAmbiX, c.extensible, c.ixml);
        ASSERT_TRUE(wrote);
        // The peak the whole-buffer writer finds: the over, NaN not counted.
        int64_t next = 0;
        if (c.channels == 2)
            wrote = WriteBWFStereoStreamed(streamed, c.frames, 1.5f, StreamFillFrom(ch, &next), 48000, 1.5, "Door",
                                           c.ixml);
        else
            wrote = WriteBWFMultiStreamed(streamed, c.channels, c.frames, 1.5f, StreamFillFrom(ch, &next), c.mask, 48000,
                                          1.5, "Door", c.isAmbiX, c.extensible, c.ixml);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(wrote);
        EXPECT_EQ(next, c.frames) << "every block asked for once, in order";
        const std::string a = TestEnv::ReadBytes(whole), b = TestEnv::ReadBytes(streamed);
        EXPECT_GT(a.size(), (size_t)(c.frames * c.channels * 3));
        EXPECT_TRUE(a == b) << "sizes " << a.size() << " and " << b.size();
        EXPECT_EQ(a.substr(0, 4), c.limit == 1000 ? "RF64" : "RIFF");
    }
}

// A source that fails part-way leaves neither the file nor its temporary,
// and an earlier file at the name stays as it was.
TEST_F(StreamedWriterTest, SourceFailingPartWayLeavesTheEarlierFile)
{
    const std::string p = Path("fail.wav");
    ASSERT_TRUE(TestEnv::WriteBytes(p, "earlier"));
    int calls = 0;
    WavBlockFill failing = [&calls](int64_t, int64_t count, float* const* planes) {
        if (++calls == 3)
            return false;
        for (int c = 0; c < 2; c++)
            for (int64_t i = 0; i < count; i++)
                planes[c][i] = 0.25f;
        return true;
    };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(WriteBWFStereoStreamed(p, 5 * kWavStreamBlock, 0.25f, failing, 48000, 0.0, nullptr, nullptr));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("stopped at frame 16384/40960"), std::string::npos) << log;
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(TestEnv::ReadBytes(p), "earlier");
    EXPECT_FALSE(std::filesystem::exists(p + ".tw-partial"));
    EXPECT_TRUE(g_exportFailReason.empty()) << "the source's failure is the caller's to name";
}

// Opt-in (TW_BIG_RF64=1): a real stereo RF64 file past 4 GiB, written in
// blocks, read back by libsndfile and by the checker. Needs about 4.3 GB of
// free disk in the scratch folder and a minute or two.
TEST_F(StreamedWriterTest, RealRF64PastFourGiB)
{
    const char* want = std::getenv("TW_BIG_RF64");
    if (!want || std::string(want) != "1")
        GTEST_SKIP() << "set TW_BIG_RF64=1 to write a 4.3 GB RF64 file";
    const int64_t frames = 716000000; // 4,296,000,000 bytes of audio
    const uint64_t bytes = (uint64_t)frames * 6;
    ASSERT_GT(bytes, 0x100000000ull);
    struct statvfs fs {};
    ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
    const uint64_t freeBytes = (uint64_t)fs.f_bavail * fs.f_frsize;
    if (freeBytes < bytes + (512ull << 20))
        GTEST_SKIP() << "needs " << (bytes >> 20) << " MB free in " << dir << ", has " << (freeBytes >> 20);

    // A ramp that differs per frame, so a block written twice or skipped shows.
    auto sampleAt = [](int64_t i, int c) { return (float)((i % 65536) - 32768) / 65536.0f * (c ? -1.0f : 1.0f); };
    g_exportAllowRF64 = true;
    const std::string p = Path("big.wav");
    int64_t next = 0;
    WavBlockFill fill = [&](int64_t first, int64_t count, float* const* planes) {
        if (first != next)
            return false;
        for (int64_t i = 0; i < count; i++) {
            planes[0][i] = sampleAt(first + i, 0);
            planes[1][i] = sampleAt(first + i, 1);
        }
        next = first + count;
        return true;
    };
    testing::internal::CaptureStdout();
    const bool ok = WriteBWFStereoStreamed(p, frames, 0.5f, fill, 48000, 1.5, "Long", "<BWFXML/>");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    const std::multimap<std::string, std::string> m = DeliveryTest::Check(p);
    EXPECT_EQ(DeliveryTest::First(m, "container"), "RF64");
    EXPECT_EQ(DeliveryTest::First(m, "size32"), "4294967295");
    EXPECT_EQ(DeliveryTest::First(m, "ds64.data"), std::to_string(bytes));
    EXPECT_EQ(DeliveryTest::First(m, "ds64.riff"), std::to_string(std::filesystem::file_size(p) - 8));
    EXPECT_EQ(DeliveryTest::First(m, "data.bytes"), std::to_string(bytes));
    EXPECT_EQ(DeliveryTest::First(m, "fmt.channels"), "2");
    EXPECT_EQ(DeliveryTest::First(m, "ixml"), "<BWFXML/>");
    EXPECT_EQ(DeliveryTest::First(m, "bext.time_reference"), "72000");

    SF_INFO info{};
    SNDFILE* sf = sf_open(p.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, frames);
    // The last frames sit past 4 GiB: they hold what was written there.
    const int64_t tail = frames - 1000;
    ASSERT_EQ(sf_seek(sf, tail, SEEK_SET), tail);
    std::vector<float> back(2000);
    ASSERT_EQ(sf_readf_float(sf, back.data(), 1000), 1000);
    sf_close(sf);
    for (int64_t i = 0; i < 1000; i++)
        for (int c = 0; c < 2; c++)
            EXPECT_NEAR(back[(size_t)(i * 2 + c)], sampleAt(tail + i, c), 1.5 / 8388608.0) << "frame " << tail + i;
    std::filesystem::remove(p);
}
