// The chunk layout of delivered files: sizes, pads, inline and appended iXML,
// the multichannel finaliser and RF64 through the lowered limit.
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportWriteFailures.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavChunks.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cstring>
#include <filesystem>

namespace {

// Writes small WAV files through the delivery writers or WavFixture, reads the bytes back and
// checks the chunk order, sizes, pads and iXML that WavChunks finds in them. Some tests also ask
// libsndfile or command-line tools, so the walker is not the only judge. The size limit and the
// RF64 permission are globals that the RF64 test changes; TearDown restores them, which the
// container test at the end needs because it runs without this fixture against the real limit.
struct ChunkTest : ::testing::Test {
    std::string dir = TestEnv::MakeScratchDir("chunks");
    void TearDown() override
    {
        g_wavLimitBytes = kWavLimitBytes;
        g_exportAllowRF64 = false;
        g_exportFailReason.clear();
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// The offset points at the chunk's id, so the body starts 8 bytes on, after the id and the 32-bit
// size. The size leaves out the pad byte.
std::string Body(const std::string& bytes, const WavChunks::Chunk& c)
{
    return bytes.substr((size_t)c.offset + 8, (size_t)c.size);
}

// The iXML text as libsndfile's chunk iterator gives it (NUL padding stripped).
std::string SndfileIXML(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf)
        return "<unreadable>";
    std::string out = "<none>";
    SF_CHUNK_INFO want{};
    std::memcpy(want.id, "iXML", 4);
    want.id_size = 4;
    SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(sf, &want);
    if (it) {
        SF_CHUNK_INFO c{};
        // libsndfile wants the size first, then a buffer of that size from the caller for the
        // data.
        if (sf_get_chunk_size(it, &c) == SF_ERR_NO_ERROR) {
            std::string data(c.datalen, '\0');
            c.data = data.data();
            // If the data is all NULs the search gives npos, and npos + 1 wraps to 0, which yields
            // an empty string.
            if (sf_get_chunk_data(it, &c) == SF_ERR_NO_ERROR)
                out = data.substr(0, data.find_last_not_of('\0') + 1);
        }
    }
    // The iterator belongs to the open file and goes with it, so the text is copied out before the
    // close.
    sf_close(sf);
    return out;
}

} // namespace

TEST(WavChunksWalker, FindsPadsAppendedChunksAndRF64Sizes)
{
    using WavFixture::Container;
    struct Case {
        const char* name;
        Container container;
        int64_t frames; // odd byte counts need a pad after the audio
        std::vector<WavFixture::Chunk> chunks;
        bool truncate;
        std::vector<std::string> ids;
    };
    // At one 8-bit channel a frame is one byte, so 11 frames give 11 bytes of audio and a pad,
    // while 10 frames need none. A chunk's third value, true, puts it after the audio.
    const Case cases[] = {
        {"odd text before", Container::Wav, 10, {{"iXML", "abc"}}, false, {"fmt ", "iXML", "data"}},
        {"odd audio, appended", Container::Wav, 11, {{"iXML", "abcd", true}, {"LIST", "x", true}}, false,
         {"fmt ", "data", "iXML", "LIST"}},
        {"rf64", Container::Rf64, 11, {{"bext", "b"}, {"iXML", "odd", true}}, false,
         {"ds64", "fmt ", "bext", "data", "iXML"}},
        {"data past the end", Container::Wav, 10, {}, true, {"fmt ", "data"}},
    };
    for (const Case& c : cases) {
        WavFixture::Spec s;
        s.channels = 1;
        s.bits = 8;
        s.frames = c.frames;
        s.container = c.container;
        s.chunks = c.chunks;
        s.truncateData = c.truncate;
        const std::string bytes = WavFixture::Build(s);
        const WavChunks::Walk w = WavChunks::Read(bytes);
        std::vector<std::string> ids;
        for (const auto& ch : w.chunks)
            ids.push_back(ch.id);
        EXPECT_EQ(ids, c.ids) << c.name;
        // Data cut short makes the walk fail, yet the chunks met so far, data included, must still
        // be listed.
        EXPECT_EQ(w.ok, !c.truncate) << c.name << ": " << w.error;
        if (c.container == Container::Rf64) {
            // RF64 fills the 32-bit size with ones and keeps the real one in ds64. Both sizes
            // leave out the 8 bytes of id and size at the front of the file.
            EXPECT_EQ(w.size32, 0xFFFFFFFFu);
            EXPECT_EQ(w.ds64Riff, bytes.size() - 8);
            EXPECT_EQ(w.Find("data")->size, 11u);
            EXPECT_EQ(Body(bytes, *w.Find("iXML")), "odd");
        } else if (!c.truncate) {
            EXPECT_EQ(w.size32, bytes.size() - 8) << c.name;
        }
    }
}

TEST_F(ChunkTest, IXMLInlineUpToTheLimitAppendedPast)
{
    const auto& stereo = DeliveryTest::Layouts()[0];
    // Two pairs of neighbouring lengths, so both the long and the short texts come in an odd and
    // an even size.
    for (size_t len : {size_t(49152), size_t(49153), size_t(5), size_t(6)}) {
        SCOPED_TRACE(len);
        // The two tags take 8 + 9 = 17 characters, so 49153 gets 49136 of filler. Lengths 5 and 6
        // can't hold the tags, and len - 17 would wrap around for them.
        std::string text = len > 17 ? "<BWFXML>" + std::string(len - 17, 'x') + "</BWFXML>" : std::string(len, 'x');
        const std::string p = Path("ixml" + std::to_string(len) + ".wav");
        ASSERT_TRUE(DeliveryTest::WriteLayout(stereo, p, text.c_str(), 1.5, 4800));
        const std::string bytes = TestEnv::ReadBytes(p);
        const WavChunks::Walk w = WavChunks::Read(bytes);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.size32, bytes.size() - 8);
        const WavChunks::Chunk* ix = w.Find("iXML");
        ASSERT_NE(ix, nullptr);
        const bool appended = len > kInlineIXMLMax;
        EXPECT_EQ(ix->offset > w.Find("data")->offset, appended);
        if (appended) {
            // Exactly the text, its pad, and nothing after.
            EXPECT_EQ(ix->size, len);
            // For an odd length such as 49153 the pad follows the text but is not counted in the
            // chunk's size.
            EXPECT_EQ(ix->offset + 8 + len + (len & 1), bytes.size());
            if (len & 1) EXPECT_EQ(bytes.back(), '\0');
        }
        // libsndfile pads its own chunks with NULs; readers strip them.
        std::string body = Body(bytes, *ix);
        body.erase(body.find_last_not_of('\0') + 1);
        EXPECT_EQ(body, text);
        EXPECT_EQ(SndfileIXML(p), text);
        if (TestShell::HaveTool("python3"))
            EXPECT_EQ(DeliveryTest::First(DeliveryTest::Check(p), "ixml"), text);
    }
}

TEST_F(ChunkTest, AppendPadsAnOddFileAndGrowsTheSize)
{
    for (bool rf64 : {false, true}) {
        WavFixture::Spec s;
        s.channels = 1;
        s.bits = 24;
        s.frames = 5; // 15 bytes of audio: the file ends odd once its pad is cut
        s.container = rf64 ? WavFixture::Container::Rf64 : WavFixture::Container::Wav;
        std::string bytes = WavFixture::Build(s);
        // Removes the pad after the 15 audio bytes, so the append must first restore it to start
        // its chunk on an even offset.
        bytes.pop_back();
        const std::string p = Path(rf64 ? "odd64.wav" : "odd.wav");
        ASSERT_TRUE(TestEnv::WriteBytes(p, bytes));
        // The counter runs for the whole process, so only its change is checked.
        const int before = g_exportIXMLAppendFailed.load();
        AppendIXMLChunkToWav(p, "abc", 3);
        EXPECT_EQ(g_exportIXMLAppendFailed.load(), before);
        const std::string after = TestEnv::ReadBytes(p);
        // One byte for the missing pad, 8 for the chunk's header, then the 3 bytes of text with
        // their own pad.
        ASSERT_EQ(after.size(), bytes.size() + 1 + 8 + 4);
        EXPECT_EQ(after[bytes.size()], '\0');
        // The length is given because the literal holds NULs, which would otherwise end the string
        // after the 3.
        EXPECT_EQ(after.substr(bytes.size() + 1, 8), std::string("iXML\x03\0\0\0", 8));
        const WavChunks::Walk w = WavChunks::Read(after);
        ASSERT_TRUE(w.ok) << w.error;
        if (rf64) {
            EXPECT_EQ(w.size32, 0xFFFFFFFFu); // only the 64-bit size changes
            EXPECT_EQ(w.ds64Riff, after.size() - 8);
        } else {
            EXPECT_EQ(w.size32, after.size() - 8);
        }
    }
    // Not a WAVE file: counted, nothing written.
    const std::string junk = Path("junk.wav");
    // WAVE stands in its usual place and only the leading id is wrong, so the refusal must come
    // from that id.
    ASSERT_TRUE(TestEnv::WriteBytes(junk, "RIFX0000WAVEdata"));
    const int before = g_exportIXMLAppendFailed.load();
    testing::internal::CaptureStdout();
    AppendIXMLChunkToWav(junk, "abc", 3);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("iXML append failed (3 bytes)"), std::string::npos);
    EXPECT_EQ(g_exportIXMLAppendFailed.load(), before + 1);
    EXPECT_EQ(TestEnv::ReadBytes(junk), "RIFX0000WAVEdata");
}

TEST_F(ChunkTest, FinaliserSetsTheMaskDropsFactKeepsTheRest)
{
    WavFixture::Spec s;
    s.channels = 6;
    s.bits = 24;
    s.frames = 7;
    s.container = WavFixture::Container::WavEx;
    s.channelMask = 0xFF;
    // One chunk to be dropped, one with an odd body that needs its pad kept, and one behind the
    // audio.
    s.chunks = {{"fact", std::string(4, '\x07')}, {"bext", "odd"}, {"iXML", "tail", true}};
    const std::string p = Path("fin.wav");
    ASSERT_TRUE(WavFixture::Write(p, s));
    ASSERT_TRUE(FinalizeMultichannelWav(p, 63));
    const std::string bytes = TestEnv::ReadBytes(p);
    const WavChunks::Walk w = WavChunks::Read(bytes);
    ASSERT_TRUE(w.ok) << w.error;
    std::vector<std::string> ids;
    for (const auto& c : w.chunks)
        ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"fmt ", "bext", "data", "iXML"}));
    // In an extensible format chunk the speaker mask sits 20 bytes into the body, so 63 must have
    // replaced the 0xFF written above.
    EXPECT_EQ(WavChunks::Le32(bytes, (size_t)w.Find("fmt ")->offset + 8 + 20), 63u);
    EXPECT_EQ(WavChunks::Le16(bytes, (size_t)w.Find("fmt ")->offset + 8), 0xFFFEu);
    // The file is shorter without the fact chunk, so the size in the header has to follow.
    EXPECT_EQ(w.size32, bytes.size() - 8);
    EXPECT_EQ(Body(bytes, *w.Find("bext")), "odd");
    EXPECT_FALSE(std::filesystem::exists(ExportPartialPath(p + ".tmp")));

    // A torn file: the original stays as it was and no copy is left.
    std::string torn = bytes.substr(0, bytes.size() - 3);
    // The file ends with the 4-byte body "tail", so the cut leaves a chunk that claims 4 bytes and
    // has 1.
    ASSERT_TRUE(TestEnv::WriteBytes(p, torn));
    EXPECT_FALSE(FinalizeMultichannelWav(p, 63));
    EXPECT_EQ(TestEnv::ReadBytes(p), torn);
    EXPECT_FALSE(std::filesystem::exists(ExportPartialPath(p + ".tmp")));
}

TEST_F(ChunkTest, RF64ThroughTheLoweredLimit)
{
    const auto& L = DeliveryTest::Layouts();
    // 4800 frames of stereo: 28,800 bytes of audio.
    g_wavLimitBytes = 28800;
    // 4800 frames x 2 channels x 3 bytes is exactly the limit, which still counts as fitting. The
    // 4801 frames below make 28,806 bytes.
    EXPECT_TRUE(DeliveryTest::WriteLayout(L[0], Path("at.wav"), nullptr, 1.5, 4800));
    EXPECT_EQ(WavChunks::Read(TestEnv::ReadBytes(Path("at.wav"))).container, "RIFF");
    // One frame more: refused without permission, before anything is written.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(DeliveryTest::WriteLayout(L[0], Path("over.wav"), nullptr, 1.5, 4801));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_exportFailReason, "a stereo file exceeds the WAV 4 GB limit");
    EXPECT_FALSE(std::filesystem::exists(Path("over.wav")));
    EXPECT_FALSE(std::filesystem::exists(Path("over.wav.tw-partial")));

    g_exportAllowRF64 = true;
    g_wavLimitBytes = 1000;
    // The outside readers are consulted only when all four are installed; the byte checks run
    // either way.
    const bool tools = TestShell::HaveTool("ffprobe") && TestShell::HaveTool("sndfile-info") &&
                       TestShell::HaveTool("mediainfo") && TestShell::HaveTool("sox");
    const std::string longText = "<BWFXML>" + std::string(60000, 'r') + "</BWFXML>";
    // Stereo, 5.1, 7.1 and 7.1.4 by their place in Layouts(). The 5.1 file also carries the long
    // text, to show iXML appended after the audio in an RF64 file.
    for (size_t i : {size_t(0), size_t(2), size_t(3), size_t(4)}) {
        const auto& l = L[i];
        SCOPED_TRACE(l.name);
        const std::string p = Path(std::string("rf-") + l.name + ".wav");
        testing::internal::CaptureStdout();
        ASSERT_TRUE(DeliveryTest::WriteLayout(l, p, i == 2 ? longText.c_str() : "<BWFXML/>", 1.5, 48000));
        EXPECT_NE(testing::internal::GetCapturedStdout().find("past the WAV 4 GB limit - writing RF64"),
                  std::string::npos);
        const std::string bytes = TestEnv::ReadBytes(p);
        // Fatal, because the reads below use fixed offsets near the start of the file.
        ASSERT_GT(bytes.size(), 48u);
        EXPECT_EQ(bytes.substr(0, 4), "RF64");
        EXPECT_EQ(WavChunks::Le32(bytes, 4), 0xFFFFFFFFu);
        EXPECT_EQ(bytes.substr(8, 4), "WAVE");
        EXPECT_EQ(bytes.substr(12, 4), "ds64");
        // 12 bytes of file header and 8 of ds64 header come before the 64-bit file size.
        EXPECT_EQ(WavChunks::Le64(bytes, 20), bytes.size() - 8);
        const WavChunks::Walk w = WavChunks::Read(bytes);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.Find("data")->size32, 0xFFFFFFFFu);
        EXPECT_EQ(w.Find("data")->size, 48000u * 3 * l.channels);
        const WavChunks::Chunk* fmt = w.Find("fmt ");
        if (l.channels > 2) {
            EXPECT_EQ(WavChunks::Le16(bytes, (size_t)fmt->offset + 8), 0xFFFEu);
            // 7.1.4 is marked as not extensible in the table, so its mask must read 0.
            EXPECT_EQ(WavChunks::Le32(bytes, (size_t)fmt->offset + 8 + 20), l.extensible ? l.mask : 0u);
        }
        if (i == 2) {
            EXPECT_GT(w.Find("iXML")->offset, w.Find("data")->offset);
            EXPECT_EQ(Body(bytes, *w.Find("iXML")), longText);
        }
        if (!tools)
            continue;
        EXPECT_NE(TestShell::Run("sndfile-info '" + p + "'").find("Frames      : 48000"), std::string::npos);
        EXPECT_NE(TestShell::Run("ffprobe -v error -show_streams '" + p + "'").find("duration=1.000000"),
                  std::string::npos);
        EXPECT_NE(TestShell::Run("mediainfo --Output=JSON '" + p + "'").find("\"Duration\": \"1.000\""),
                  std::string::npos);
        EXPECT_NE(TestShell::Run("sox --i '" + p + "'").find("= 48000 samples"), std::string::npos);
    }
}

TEST(DeliveryContainer, ExactlyAtTheRealLimitIsWav)
{
    // Starts true so that the EXPECT_FALSE below shows the call really set it.
    bool rf64 = true;
    // Six bytes a frame. The division rounds down, so this many frames fit and one more never
    // does: 715,653,120 against the 715,653,121 in the message.
    const int64_t at = (int64_t)(kWavLimitBytes / 6);
    EXPECT_TRUE(ExportChooseWavContainer(at, 2, "a stereo file", "/x.wav", rf64));
    EXPECT_FALSE(rf64);
    g_exportFailReason.clear();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ExportChooseWavContainer(at + 1, 2, "a stereo file", "/x.wav", rf64));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("a stereo file: 715653121 frames x 2 ch exceeds WAV 4GB"),
              std::string::npos);
    EXPECT_EQ(g_exportFailReason, "a stereo file exceeds the WAV 4 GB limit");
    g_exportFailReason.clear();
}
