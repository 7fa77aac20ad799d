/*
 * Runs the text codecs against fixed tables and round trips: tab-separated field escaping, Base64,
 * a small XML tag lookup and the iXML chunk of a WAV file. The first three work on strings in
 * memory. The iXML tests write a WAV fixture, reopen it with libsndfile and compare the chunk byte
 * for byte, including its size limit and the message printed beyond it.
 */
#include "model/TextCodecs.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <sndfile.h>

TEST(Tsv, EscapeRoundTripsAwkwardFields)
{
    // The string with a zero byte is given its length, 10, because the plain constructor would
    // stop at the zero.
    const std::string fields[] = {
        "", "plain", "\t", "\n", "\r", "\\", "\\t", "\\\\n", "a\tb\nc\rd\\e",
        "trailing\\", std::string("nul\0inside", 10), "caf\xc3\xa9\t\xe9", "\r\n\r\n",
    };
    for (const std::string& f : fields) {
        std::string esc = TsvEscape(f);
        // A raw tab or line break left in the escaped text would split the field or the row when
        // it is read back.
        EXPECT_EQ(esc.find('\t'), std::string::npos) << f;
        EXPECT_EQ(esc.find('\n'), std::string::npos) << f;
        EXPECT_EQ(esc.find('\r'), std::string::npos) << f;
        EXPECT_EQ(TsvUnescape(esc), f) << esc;
    }
    EXPECT_EQ(TsvEscape("a\tb\\"), "a\\tb\\\\");
}

TEST(Tsv, UnknownEscapesStayInPlace)
{
    EXPECT_EQ(TsvUnescape("\\x"), "\\x");
    EXPECT_EQ(TsvUnescape("end\\"), "end\\");
    // An unknown escape keeps its backslash, and decoding goes on behind it.
    EXPECT_EQ(TsvUnescape("\\q\\n"), "\\q\n");
    // The first two characters form an escaped backslash, so the n is plain text. Replacing
    // escapes in separate passes could turn it into a line break.
    EXPECT_EQ(TsvUnescape("\\\\n"), "\\n");
}

static std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, MatchesRfc4648Vectors)
{
    struct Case { const char* plain; const char* coded; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="},
    };
    for (auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.plain, strlen(c.plain)), c.coded);
        EXPECT_EQ(Str(Base64Decode(c.coded)), c.plain);
    }
    std::string all;
    for (int i = 0; i < 256; i++) all += (char)i;
    std::string coded = Base64Encode(all.data(), all.size());
    // Each started group of three bytes gives four characters: 256 bytes make 86 groups and 344
    // characters.
    EXPECT_EQ(coded.size(), (all.size() + 2) / 3 * 4);
    EXPECT_EQ(Str(Base64Decode(coded)), all);
}

TEST(Base64, DecodeSkipsBreaksAndPaddingAndRejectsStrayBytes)
{
    // Spaces, line breaks and equals signs are skipped wherever they stand, and missing padding is
    // accepted. A tab, a dot or a dash voids the whole result: "YWI-" gives nothing, although its
    // first three characters alone decode to "ab".
    struct Case { const char* coded; const char* plain; } cases[] = {
        {"YWI=", "ab"}, {"YWI", "ab"}, {"YW\nI=", "ab"}, {"Y W\r\nI", "ab"}, {"==YWI===", "ab"},
        {"YW\tI=", ""}, {"YW.I", ""}, {"YWI-", ""},
    };
    for (auto& c : cases)
        EXPECT_EQ(Str(Base64Decode(c.coded)), c.plain) << c.coded;
}

TEST(XmlTagValue, FindsFirstElementAndDecodesEntitiesOnce)
{
    // Only a bare opening tag matches, so one with an attribute is passed over, and the value ends
    // at the first closing tag after it. Decoding runs once: "&amp;lt;" becomes "&lt;" and not
    // "<". Numeric and unknown entities stay as written.
    struct Case { const char* xml; const char* name; const char* want; } cases[] = {
        {"<BWFXML><NAME>a&amp;b</NAME></BWFXML>", "NAME", "a&b"},
        {"<NAME>a&amp;b", "NAME", ""},
        {"<X>&lt;&gt;&quot;&apos;&amp;lt;&#65;&bogus;&</X>", "X", "<>\"'&lt;&#65;&bogus;&"},
        {"<NAME id=\"1\">no</NAME><NAME>yes</NAME>", "NAME", "yes"},
        {"<N><N>inner</N>tail</N>", "N", "<N>inner"},
        {"<NAMES>x</NAMES>", "NAME", ""},
        {"</NAME><NAME>", "NAME", ""},
        {"<A></A>", "A", ""},
    };
    for (auto& c : cases)
        EXPECT_EQ(XmlTagValue(c.xml, c.name), c.want) << c.xml;
}

static std::string ReadIxmlOf(const std::string& path)
{
    // libsndfile wants the format field zeroed before opening a file for reading.
    SF_INFO info = {};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_TRUE(sf) << sf_strerror(nullptr);
    // The question mark keeps a failed open apart from a file without the chunk, which gives an
    // empty string.
    if (!sf) return "?";
    std::string s = ReadIXMLChunk(sf);
    sf_close(sf);
    return s;
}

TEST(IXML, ReadsWholeChunkWithTrailingNuls)
{
    std::string dir = TestEnv::MakeScratchDir();
    std::string xml = std::string("<BWFXML><NOTE>x</NOTE></BWFXML>") + std::string(3, '\0');
    WavFixture::Spec spec;
    spec.frames = 10;
    spec.chunks.push_back({"iXML", xml, true});
    ASSERT_TRUE(WavFixture::Write(dir + "/a.wav", spec));
    EXPECT_EQ(ReadIxmlOf(dir + "/a.wav"), xml);

    WavFixture::Spec none;
    none.frames = 10;
    ASSERT_TRUE(WavFixture::Write(dir + "/b.wav", none));
    EXPECT_EQ(ReadIxmlOf(dir + "/b.wav"), "");
    EXPECT_EQ(ReadIXMLChunk(nullptr), "");
}

TEST(IXML, ReadsAtTheCapAndRefusesOneByteMoreWithTheMessage)
{
    std::string dir = TestEnv::MakeScratchDir();
    WavFixture::Spec spec;
    spec.frames = 4;
    spec.chunks.push_back({"iXML", std::string(kIXMLReadCap, 'x')});
    ASSERT_TRUE(WavFixture::Write(dir + "/cap.wav", spec));
    // The first file is already written at exactly the cap; this one byte takes the second file
    // over it.
    spec.chunks[0].data.push_back('y');
    ASSERT_TRUE(WavFixture::Write(dir + "/over.wav", spec));

    testing::internal::CaptureStdout();
    std::string atCap = ReadIxmlOf(dir + "/cap.wav");
    // A chunk of exactly the cap is read without any message, so the limit is inclusive.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(atCap.size(), (size_t)kIXMLReadCap);

    testing::internal::CaptureStdout();
    std::string over = ReadIxmlOf(dir + "/over.wav");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[iXML] chunk is 1048577 bytes, over the 1048576-byte read cap - refusing (provenance present but unread)\n");
    EXPECT_EQ(over, "");
}
