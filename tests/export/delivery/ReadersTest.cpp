// Every layout the writers deliver, read back by the outside readers and the
// standard-library checker.
#include "export/BwfPrintStamp.h"
#include "export/DeliverySwitches.h"
#include "export/DeliveryWav.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <sndfile.h>

namespace {

// Gives each test a pinned clock and one fixed print stamp, so the readers' output can be compared
// with literal text. The Unix time 1700000000 is 2023-11-14 22:13:20 UTC, the date and time
// expected below. When a tool is not installed, the skip in SetUp keeps the test body from
// running, but googletest still calls TearDown, so the stamp is then cleared without having been
// set.
struct StampedReaders : ::testing::Test {
    SeamPins::Clocks clocks{1700000000.0};
    void SetUp() override
    {
        for (const char* tool : {"sndfile-info", "ffprobe", "mediainfo", "sox", "python3"})
            if (!TestShell::HaveTool(tool))
                GTEST_SKIP() << tool << " not installed";
        PrintIdentity id;
        id.printId = std::string(32, '0');
        // Two letters and 26 digits make 28 characters, which fit the 32 that bext holds for the
        // originator reference, so the text must come back uncut and equal to kRef.
        id.printRef = "TW" + std::string(26, '7');
        id.printToken = "~TW77777777";
        g_bwfStampPrints.store(true);
        // The name, version, rate and channel count given here come back in kHistory. The stamp is
        // set once per test for two channels, so the history reads M=stereo for the wider layouts
        // as well.
        SetBwfPrintStamp(id, "export", "1.0", 48000, 2);
    }
    void TearDown() override { ClearBwfPrintStamp(); }
};

const char* kRef = "TW77777777777777777777777777";
const char* kHistory = "A=PCM,F=48000,W=24,M=stereo,T=Tarnwell 1.0 export ~TW77777777";

bool Has(const std::string& out, const std::string& what) { return out.find(what) != std::string::npos; }

// what ends its line (libsndfile puts CR LF and its own line after ours).
bool HasLine(const std::string& out, const std::string& what)
{
    // Looks at the first occurrence only. The size test keeps the index below inside the string
    // and makes text that ends the output without a line break count as not found.
    const size_t at = out.find(what);
    return at != std::string::npos && at + what.size() < out.size() &&
           (out[at + what.size()] == '\r' || out[at + what.size()] == '\n');
}

} // namespace

TEST_F(StampedReaders, EveryLayoutReadsBackInEveryReader)
{
    const std::string dir = TestEnv::MakeScratchDir("readers");
    const std::string ixml = "<BWFXML><PROJECT>Doors</PROJECT></BWFXML>";
    for (const auto& l : DeliveryTest::Layouts()) {
        SCOPED_TRACE(l.name);
        const std::string p = dir + "/" + l.name + ".wav";
        ASSERT_TRUE(DeliveryTest::WriteLayout(l, p, ixml.c_str()));
        const std::string ch = std::to_string(l.channels);

        const std::string info = TestShell::Run("sndfile-info --broadcast '" + p + "'");
        EXPECT_TRUE(Has(info, "Description              : Door slam")) << info;
        EXPECT_TRUE(Has(info, "Originator               : Tarnwell"));
        EXPECT_TRUE(Has(info, std::string("Origination ref          : ") + kRef));
        EXPECT_TRUE(Has(info, "Origination date         : 2023-11-14"));
        EXPECT_TRUE(Has(info, "Origination time         : 22:13:20"));
        // The stored time reference is 72000 samples, and 72000 / 48000 is 1.5 seconds. The same
        // start appears below as time_reference and as Delay.
        EXPECT_TRUE(Has(info, "(1.500000 seconds)"));
        EXPECT_TRUE(Has(info, "BWF version              : 1"));
        EXPECT_TRUE(HasLine(info, std::string("Coding history           : ") + kHistory));
        // Channels, rate and frames are looked up in a second run without the broadcast switch.
        const std::string plain = TestShell::Run("sndfile-info '" + p + "'");
        EXPECT_TRUE(Has(plain, "Channels    : " + ch)) << plain;
        EXPECT_TRUE(Has(plain, "Sample Rate : 48000"));
        EXPECT_TRUE(Has(plain, "Frames      : 48000"));

        const std::string ff = TestShell::Run("ffprobe -v error -show_format -show_streams '" + p + "'");
        // The line breaks on both sides pin the whole value: without the last one, a count of 1
        // would also be found in channels=12.
        EXPECT_TRUE(Has(ff, "\nchannels=" + ch + "\n")) << ff;
        EXPECT_TRUE(Has(ff, "sample_rate=48000"));
        EXPECT_TRUE(Has(ff, "bits_per_sample=24"));
        EXPECT_TRUE(Has(ff, "duration_ts=48000"));
        EXPECT_TRUE(Has(ff, "duration=1.000000"));
        EXPECT_TRUE(Has(ff, "TAG:comment=Door slam"));
        EXPECT_TRUE(Has(ff, "TAG:encoded_by=Tarnwell"));
        EXPECT_TRUE(Has(ff, std::string("TAG:originator_reference=") + kRef));
        EXPECT_TRUE(Has(ff, "TAG:date=2023-11-14"));
        EXPECT_TRUE(Has(ff, "TAG:creation_time=22:13:20"));
        EXPECT_TRUE(Has(ff, "TAG:time_reference=72000"));
        EXPECT_TRUE(HasLine(ff, std::string("TAG:coding_history=") + kHistory));
        // Mask 63 is 0x3F, the six 5.1 seats; 1599 is 0x63F, which adds the two side seats for
        // 7.1. Other masks get no layout name check.
        if (l.mask == 63) EXPECT_TRUE(Has(ff, "channel_layout=5.1\n"));
        if (l.mask == 1599) EXPECT_TRUE(Has(ff, "channel_layout=7.1\n"));

        const std::string mi = TestShell::Run("mediainfo --Output=JSON '" + p + "'");
        EXPECT_TRUE(Has(mi, "\"Channels\": \"" + ch + "\"")) << mi;
        EXPECT_TRUE(Has(mi, "\"SamplingRate\": \"48000\""));
        EXPECT_TRUE(Has(mi, "\"SamplingCount\": \"48000\""));
        EXPECT_TRUE(Has(mi, "\"BitDepth\": \"24\""));
        EXPECT_TRUE(Has(mi, "\"Duration\": \"1.000\""));
        EXPECT_TRUE(Has(mi, "\"Description\": \"Door slam\""));
        EXPECT_TRUE(Has(mi, "\"Producer\": \"Tarnwell\""));
        EXPECT_TRUE(Has(mi, std::string("\"Producer_Reference\": \"") + kRef + "\""));
        EXPECT_TRUE(Has(mi, "\"Encoded_Date\": \"2023-11-14 22:13:20\""));
        EXPECT_TRUE(Has(mi, "\"bext_Version\": \"1\""));
        EXPECT_TRUE(Has(mi, "\"Delay\": \"1.500000000\""));
        // The slash is how mediainfo joins several lines, so finding it right after the history
        // shows that our line ended there.
        EXPECT_TRUE(Has(mi, std::string("\"Encoded_Library_Settings\": \"") + kHistory + " / "));

        const std::string sox = TestShell::Run("sox --i '" + p + "'");
        EXPECT_TRUE(Has(sox, "Channels       : " + ch)) << sox;
        EXPECT_TRUE(Has(sox, "Sample Rate    : 48000"));
        EXPECT_TRUE(Has(sox, "Precision      : 24-bit"));
        EXPECT_TRUE(Has(sox, "Duration       : 00:00:01.00 = 48000 samples"));

        const auto m = DeliveryTest::Check(p);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(DeliveryTest::First(m, "container"), "RIFF");
        EXPECT_EQ(DeliveryTest::First(m, "fmt.channels"), ch);
        EXPECT_EQ(DeliveryTest::First(m, "fmt.bits"), "24");
        // Three bytes per sample: a stereo file of 48000 frames holds 288000 bytes of audio.
        EXPECT_EQ(DeliveryTest::First(m, "data.bytes"), std::to_string(48000 * 3 * l.channels));
        EXPECT_EQ(DeliveryTest::First(m, "bext.description"), "Door slam");
        EXPECT_EQ(DeliveryTest::First(m, "bext.originator"), "Tarnwell");
        EXPECT_EQ(DeliveryTest::First(m, "bext.originator_reference"), kRef);
        EXPECT_EQ(DeliveryTest::First(m, "bext.date"), "2023-11-14");
        EXPECT_EQ(DeliveryTest::First(m, "bext.time"), "22:13:20");
        EXPECT_EQ(DeliveryTest::First(m, "bext.time_reference"), "72000");
        EXPECT_EQ(DeliveryTest::First(m, "bext.version"), "1");
        EXPECT_EQ(DeliveryTest::First(m, "bext.coding_history_first"), kHistory);
        EXPECT_EQ(DeliveryTest::First(m, "ixml"), ixml);
        // The extensible header is expected just for plain layouts above two channels; a stereo or
        // AmbiX file must carry tag 1, PCM, even if the row asks for extensible. Tag 65534 is
        // 0xFFFE, and the mask is compared only where that header exists.
        const bool ext = l.extensible && !l.isAmbiX && l.channels > 2;
        EXPECT_EQ(DeliveryTest::First(m, "fmt.tag"), ext ? "65534" : "1");
        if (ext) EXPECT_EQ(DeliveryTest::First(m, "fmt.mask"), std::to_string(l.mask));
        EXPECT_EQ(m.count("chunk"), 4u) << "fmt, bext, iXML, data; no fact";
    }
}

TEST_F(StampedReaders, NoDescriptionAndStartsBeforeZero)
{
    const std::string dir = TestEnv::MakeScratchDir("readers-desc");
    // SetUp has already set a stamp. It must go before the write, or the originator reference
    // checked below would not be empty.
    ClearBwfPrintStamp();
    const auto& stereo = DeliveryTest::Layouts()[0];
    // The null pointers leave out the iXML and the description, and the start lies two seconds
    // before zero. The time reference is unsigned, so the start has to be held at 0 and not wrap
    // round.
    ASSERT_TRUE(DeliveryTest::WriteLayout(stereo, dir + "/a.wav", nullptr, -2.0, 4800, nullptr));
    const auto m = DeliveryTest::Check(dir + "/a.wav");
    EXPECT_EQ(DeliveryTest::First(m, "bext.description"), "Tarnwell export");
    EXPECT_EQ(DeliveryTest::First(m, "bext.time_reference"), "0");
    EXPECT_EQ(DeliveryTest::First(m, "bext.originator_reference"), "");
    EXPECT_EQ(m.count("ixml"), 0u);
    EXPECT_EQ(BwfTimeReference(48000, 1.5), 72000u);
    EXPECT_EQ(BwfTimeReference(44100, 0.1), 4410u); // 4409.9999... rounds up by the 0.0001
}
