/*
 * Checks the platform layer's small building blocks one by one: number conversion and text, float
 * sorting, file access, user folders, replaceable clocks and counters, and the WAV writer that
 * other tests depend on. Most tests feed a table of inputs through one function and print the
 * failing input. What they share is process state: HOME, the thread's locale and the Seams
 * function pointers. A test that changes one of these puts it back before it ends, and uses EXPECT
 * rather than ASSERT in between, so a failed check still reaches the restoring line.
 */
#include "platform/Files.h"
#include "platform/FloatOrder.h"
#include "platform/NumConv.h"
#include "platform/NumText.h"
#include "platform/Seams.h"
#include "platform/TextRules.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <fcntl.h>
#include <linux/magic.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

TEST(NumConv, MapsNanToZeroAndClampsOutOfRange)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. A bare cast of NaN, an
    // infinity or 1e300 to int32_t would be undefined behaviour in C++.
    struct Case { double v; int32_t want; } cases[] = {
        {NAN, 0}, {inf, INT32_MAX}, {-inf, INT32_MIN}, {1e300, INT32_MAX}, {-1e300, INT32_MIN},
        {2147483647.9, INT32_MAX}, {-2.9, -2}, {2.9, 2}, {0.0, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(Num::ToInt<int32_t>(c.v), c.want) << c.v;
    // A negative value stops at 0 and does not wrap round to 4294967291.
    EXPECT_EQ(Num::ToInt<uint32_t>(-5.0), 0u);
    // INT64_MAX is about 9.22e18, so 9.3e18 is just past the top.
    EXPECT_EQ(Num::ToInt<int64_t>(9.3e18), INT64_MAX);
    // Rounding halves to even would give 2 here.
    EXPECT_EQ(Num::RoundToInt<int>(2.5), 3);
    // NaN lands on the low bound 3, not on the 0 that ToInt gives, so the result stays within 3 to
    // 9.
    EXPECT_EQ(Num::ClampToInt<int>(NAN, 3, 9), 3);
    EXPECT_EQ(Num::ClampToInt<int>(100.0, 3, 9), 9);
}

TEST(FloatOrder, SortsWithNanPlacedAndNeverBreaksOrdering)
{
    // With a plain < each NaN looks equal to every number, which breaks the strict weak ordering
    // std::sort requires. Three NaNs among seven values leave four numbers, so the sorted numbers
    // fill either indexes 0 to 3 or 3 to 6.
    std::vector<float> v = {3.0f, NAN, -1.0f, NAN, 2.0f, 0.0f, NAN};
    auto a = v;
    std::sort(a.begin(), a.end(), Num::LessNanLast<float>);
    EXPECT_EQ(a[0], -1.0f);
    EXPECT_EQ(a[3], 3.0f);
    EXPECT_TRUE(std::isnan(a[4]) && std::isnan(a[6]));
    auto b = v;
    std::sort(b.begin(), b.end(), Num::LessNanFirst<float>);
    EXPECT_TRUE(std::isnan(b[0]) && std::isnan(b[2]));
    EXPECT_EQ(b[3], -1.0f);
    auto c = v;
    std::sort(c.begin(), c.end(), Num::GreaterNanLast<float>);
    EXPECT_EQ(c[0], 3.0f);
    EXPECT_TRUE(std::isnan(c[6]));
    auto d = v;
    std::sort(d.begin(), d.end(), Num::GreaterNanFirst<float>);
    EXPECT_TRUE(std::isnan(d[0]) && std::isnan(d[2]));
    EXPECT_EQ(d[3], 3.0f);
    EXPECT_EQ(d[6], -1.0f);
}

TEST(NumText, FormatsAndParsesInTheCLocaleWhateverTheThreadLocale)
{
    // A comma-decimal locale, where the system has one, must not leak in.
    locale_t de = newlocale(LC_ALL_MASK, "de_DE.UTF-8", (locale_t)0);
    // newlocale returns null where the German locale is not installed; the checks then run in the
    // thread's present locale. uselocale switches this thread only and hands back the previous
    // locale.
    locale_t prev = de ? uselocale(de) : (locale_t)0;
    // Plain printf formatting would write 1,500 under the German locale.
    EXPECT_EQ(Num::CFormat("%.3f|%g|%02d", 1.5, 0.25, 7), "1.500|0.25|07");
    double d = 0;
    EXPECT_TRUE(Num::ParseDouble(" 2.5 ", d));
    EXPECT_EQ(d, 2.5);
    // The old locale goes back first, because a locale still in use by a thread must not be freed.
    if (de) { uselocale(prev); freelocale(de); }
    EXPECT_FALSE(Num::ParseDouble("2.5x", d));
    EXPECT_FALSE(Num::ParseDouble("", d));
    EXPECT_EQ(Num::ShortestDouble(0.1), "0.1");
    long long i = 0;
    EXPECT_TRUE(Num::ParseInt64("+42", i));
    EXPECT_EQ(i, 42);
    // The value is near 1e20 and long long ends near 9.22e18, so overflow counts as a failed
    // parse.
    EXPECT_FALSE(Num::ParseInt64("99999999999999999999", i));
}

TEST(Files, OpensOnlyRegularFilesAndBoundsReads)
{
    std::string dir = TestEnv::MakeScratchDir();
    std::string file = dir + "/a.txt";
    ASSERT_TRUE(TestEnv::WriteBytes(file, "hello"));
    std::string fifo = dir + "/fifo";
    // Opening a FIFO for reading normally waits for a writer, and none comes here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string out, err;
    EXPECT_TRUE(Files::ReadFile(file, out, 100, &err));
    EXPECT_EQ(out, "hello");
    // The file holds five bytes, one over the limit: it is refused, not cut short.
    EXPECT_FALSE(Files::ReadFile(file, out, 4, &err));
    EXPECT_FALSE(Files::ReadFile(fifo, out, 100, &err)); // must not block
    // Check the message before the next ReadFile, which is handed the same string.
    EXPECT_NE(err.find("not a regular file"), std::string::npos);
    EXPECT_FALSE(Files::ReadFile(dir, out, 100, &err));
    EXPECT_FALSE(Files::ReadFile(dir + "/missing", out, 100, &err));
}

TEST(Files, SanitizedNamesStayOneComponent)
{
    // Leading dots and dashes go and separators or line breaks become underscores, so
    // "../etc/passwd" turns into "_etc_passwd". A name with nothing left, such as "..", becomes
    // "Untitled".
    struct Case { const char* in; const char* want; } cases[] = {
        {"Door Slams", "Door Slams"}, {"../etc/passwd", "_etc_passwd"}, {"..", "Untitled"},
        {"-rf", "rf"}, {"a/b\\c", "a_b_c"}, {"line\nbreak", "line_break"}, {"", "Untitled"},
        {".hidden", "hidden"},
    };
    for (auto& c : cases)
        EXPECT_EQ(Files::SanitizeName(c.in), c.want) << c.in;
    EXPECT_EQ(Files::ExtensionLower("/a/B.WAV"), "wav");
    EXPECT_EQ(Files::DirName("/a/b.wav"), "/a");
    EXPECT_EQ(Files::BaseName("/a/b.wav"), "b.wav");
}

TEST(Files, InsideIsLexicalAndExcludesTheFolderItself)
{
    struct Inside { const char* p; const char* folder; bool inside; };
    // "/a/bc/x" starts with the text "/a/b" but lies in another folder, so a bare prefix test
    // would get it wrong. "/a/b/../c" climbs back out to "/a/c".
    const Inside table[] = {
        {"/a/b/c.mov", "/a/b", true}, {"/a/b", "/a/b", false},      {"/a/bc/x", "/a/b", false},
        {"/a/x", "/a/b", false},      {"/a/b/../c", "/a/b", false}, {"rel/x", "rel", true},
    };
    for (const Inside& t : table)
        EXPECT_EQ(Files::PathIsInside(t.p, t.folder), t.inside) << t.p << " in " << t.folder;
}

TEST(UserDirs, FollowTheEnvironment)
{
    const std::string home = TestEnv::Home();
    EXPECT_EQ(UserDirs::PrefsPath(), home + "/.config/tarnwell/com.tarnwell.prefs");
    EXPECT_EQ(UserDirs::DataDir(), home + "/.local/share/tarnwell");
    EXPECT_EQ(UserDirs::CacheDir(), home + "/.cache/tarnwell");
    EXPECT_EQ(UserDirs::ContentDir(), home + "/Tarnwell");
    EXPECT_EQ(GetAppDataDir(), UserDirs::DataDir());
    EXPECT_EQ(GetUserContentDir(), home + "/Tarnwell");
    // The value is copied because the pointer from getenv may not outlast unsetenv. HOME must be
    // set at this point, since a std::string cannot be built from null.
    std::string saved = getenv("HOME");
    unsetenv("HOME");
    // Without a home the answer is empty, not a path at the root such as "/Tarnwell".
    EXPECT_EQ(GetAppDataDir(), "");
    EXPECT_EQ(GetUserContentDir(), "");
    setenv("HOME", saved.c_str(), 1);
}

TEST(Seams, CanBePinned)
{
    // Zero is also what std::thread::hardware_concurrency may return when the count is unknown;
    // the seam passes it on unchanged.
    Seams::g_hardwareThreads = [] { return 0u; };
    EXPECT_EQ(Seams::HardwareThreads(), 0u);
    Seams::g_hardwareThreads = nullptr;
    // Both buffers start as zeros, so a RandomBytes that wrote nothing would leave them equal and
    // fail the check.
    unsigned char a[16] = {}, b[16] = {};
    Seams::RandomBytes(a, sizeof(a));
    Seams::RandomBytes(b, sizeof(b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0); // random by design: two draws differ
}

// The fixture writer is what every audio test stands on: libsndfile must read
// each container it makes with the format and samples it was given.
TEST(WavFixture, LibsndfileReadsEveryContainer)
{
    std::string dir = TestEnv::MakeScratchDir();
    struct Case { WavFixture::Container c; int bits; bool flt; uint32_t mask; } cases[] = {
        {WavFixture::Container::Wav, 16, false, 0},
        {WavFixture::Container::Wav, 24, false, 0},
        {WavFixture::Container::WavEx, 24, false, 0x33},
        {WavFixture::Container::Rf64, 32, true, 0},
    };
    int n = 0;
    for (auto& c : cases) {
        WavFixture::Spec sp;
        sp.container = c.c;
        sp.bits = c.bits;
        sp.isFloat = c.flt;
        // The mask 0x33 has four bits set, one for each of four channels.
        sp.channels = c.mask ? 4 : 2;
        sp.channelMask = c.mask;
        sp.frames = 1001;
        sp.gen = WavFixture::Sine(1000, 48000, 0.5);
        // libsndfile's RF64 reader skips odd chunks without their pad byte, so
        // the odd-sized case is made only for RIFF files.
        sp.chunks.push_back({"iXML", c.c == WavFixture::Container::Rf64 ? "<BWFXML/>\n" : "<BWFXML/>", false});
        sp.chunks.push_back({"bext", WavFixture::Bext("desc"), true});
        std::string path = dir + "/f" + std::to_string(n++) + ".wav";
        ASSERT_TRUE(WavFixture::Write(path, sp));
        // libsndfile expects the format field to be zero when a file is opened for reading.
        SF_INFO info = {};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        // With no handle to ask, sf_strerror(nullptr) gives the reason the last open failed.
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr) << " " << path;
        EXPECT_EQ(info.frames, 1001);
        EXPECT_EQ(info.channels, sp.channels);
        std::vector<float> buf((size_t)(info.frames * info.channels));
        EXPECT_EQ(sf_readf_float(f, buf.data(), info.frames), 1001);
        // Samples are interleaved, so this index is frame 12 of channel 0. The tolerance leaves
        // room for 16-bit rounding, whose step is about 0.00003.
        EXPECT_NEAR(buf[(size_t)(12 * info.channels)], sp.gen(12, 0), 1e-3);
        sf_close(f);
    }
}

TEST(Seams, CastingClocksAndRunValue)
{
    // The run value stays fixed within one run; only a pin changes it.
    const uint32_t run = Seams::RunValue();
    EXPECT_EQ(Seams::RunValue(), run);
    Seams::g_runValue = [] { return 7u; };
    EXPECT_EQ(Seams::RunValue(), 7u);
    Seams::g_runValue = nullptr;
    // The first value returns once the pin is off, so a pin covers the run's value without
    // replacing it.
    EXPECT_EQ(Seams::RunValue(), run);

    // Pinning only the monotonic seconds also pins the nanoseconds.
    Seams::g_monoSeconds = [] { return 2.5; };
    EXPECT_EQ(Seams::MonoNanos(), 2500000000ull);
    Seams::g_monoSeconds = nullptr;
    const uint64_t a = Seams::MonoNanos(), b = Seams::MonoNanos();
    // Two readings may fall on the same nanosecond count, so equality is allowed.
    EXPECT_LE(a, b);

    struct Case { double wall; uint32_t want; } cases[] = {
        {1700000000.75, 1700000000u},
        {4294967296.0 + 5.0, 5u}, // low 32 bits
        {-3.0, 0u},
        {std::nan(""), 0u},
        {1e300, 0u},
    };
    for (const Case& c : cases) {
        // Being static, s_wall can be read by a lambda that captures nothing.
        static double s_wall;
        s_wall = c.wall;
        Seams::g_wallSeconds = [] { return s_wall; };
        EXPECT_EQ(Seams::CalendarSeconds32(), c.want) << c.wall;
    }
    Seams::g_wallSeconds = nullptr;
}

TEST(TextRules, CaseAndPathsLeaveUtf8AndTheLocaleAlone)
{
    EXPECT_EQ(Text::LowerAscii("Door SLAM caf\xC3\x89 ÄB"), "door slam caf\xC3\x89 Äb");
    EXPECT_TRUE(Text::EqualsNoCaseAscii("Rain.WAV", "rain.wav"));
    EXPECT_FALSE(Text::EqualsNoCaseAscii("caf\xC3\xA9", "CAF\xC3\x89")); // UTF-8 letters are not folded
    EXPECT_FALSE(Text::EqualsNoCaseAscii("rain", "rain "));
    // Both kinds of slash are stripped, but a path made only of slashes keeps one, so the root
    // does not become an empty path.
    struct Case { const char* in; const char* out; } paths[] = {
        {"/sfx/Rain//", "/sfx/Rain"}, {"C:\\sfx\\", "C:\\sfx"}, {"/", "/"}, {"//", "/"}, {"", ""}, {"a", "a"},
    };
    for (const Case& c : paths)
        EXPECT_EQ(Text::StripTrailingSeparators(c.in), c.out) << c.in;
}

TEST(TextRules, WordRulesSideBySide)
{
    // byte: search word, keyword separator, tag separator, name word
    struct Case { unsigned char c; bool search, keywordSep, tagSep, name; } cases[] = {
        {'a', true, false, false, true},   {'Z', true, false, false, true},  {'7', true, false, false, true},
        {0xC3, true, false, false, false}, {' ', false, true, true, false},  {'\t', false, true, false, false},
        {',', false, true, true, false},   {';', false, true, true, false},  {'-', false, false, true, false},
        {'_', false, false, true, false},  {'.', false, false, true, false}, {'+', false, false, false, false},
    };
    // The rules differ on purpose in the table: a tab splits keywords but not tags, while '-', '_'
    // and '.' split tags but not keywords. The UTF-8 lead byte 0xC3 belongs to a search word but
    // not to a name word, and '+' belongs to no group.
    for (const Case& c : cases) {
        EXPECT_EQ(Text::IsSearchWordByte(c.c), c.search) << (int)c.c;
        EXPECT_EQ(Text::IsKeywordSeparator((char)c.c), c.keywordSep) << (int)c.c;
        EXPECT_EQ(Text::IsTagSeparator(c.c), c.tagSep) << (int)c.c;
        EXPECT_EQ(Text::IsNameWordByte(c.c), c.name) << (int)c.c;
    }
}

// A 48 MB file written in 1 MB pieces through WriteBehind reads back whole,
// and at most the last pieces stay in the page cache (a tmpfs folder keeps
// everything in memory by nature, so the cache is only checked elsewhere).
TEST(Files, WriteBehindKeepsALongWriteOutOfThePageCache)
{
    const std::string path = TestEnv::MakeScratchDir("behind") + "/long.bin";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    Files::WriteBehind behind;
    behind.fd = fd;
    const size_t piece = 1u << 20, pieces = 48;
    std::string bytes(piece, '\0');
    for (size_t i = 0; i < pieces; i++) {
        // One byte per 4096 is marked. At the same offset, piece 0 starts with 0 and piece 1 with
        // 31; as 31 is odd, all 48 pieces differ there, and swapped pieces would show.
        for (size_t j = 0; j < piece; j += 4096)
            bytes[j] = (char)(i * 31 + j / 4096);
        ASSERT_EQ(write(fd, bytes.data(), piece), (ssize_t)piece);
        // Advance takes the total written so far, not the size of the last piece.
        behind.Advance((i + 1) * piece);
    }
    EXPECT_TRUE(Files::SyncFd(fd));
    close(fd);

    std::string back;
    // The limit is one byte above the expected size, so a file one byte too long is still read and
    // then fails the size check.
    ASSERT_TRUE(Files::ReadFile(path, back, (uint64_t)pieces * piece + 1));
    ASSERT_EQ(back.size(), pieces * piece);
    bool same = true;
    for (size_t i = 0; i < pieces; i++)
        for (size_t j = 0; j < piece; j += 4096)
            same = same && back[i * piece + j] == (char)(i * 31 + j / 4096);
    EXPECT_TRUE(same);
    back.clear();
    back.shrink_to_fit();

    struct statfs fs {};
    ASSERT_EQ(statfs(path.c_str(), &fs), 0);
    if (fs.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "a tmpfs folder is the page cache";
    // ReadFile brought the pages back: drop them and look at what the write
    // alone leaves by writing the file again.
    const int again = open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(again, 0);
    Files::WriteBehind second;
    second.fd = again;
    for (size_t i = 0; i < pieces; i++) {
        ASSERT_EQ(write(again, bytes.data(), piece), (ssize_t)piece);
        second.Advance((i + 1) * piece);
    }
    const size_t size = pieces * piece;
    // Mapping does not load the file, and mincore only reports which pages are already in memory.
    // Reading through the map would pull pages in and spoil the count. A shared mapping needs a
    // readable descriptor, hence O_RDWR above.
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, again, 0);
    ASSERT_NE(map, MAP_FAILED);
    // One entry per 4096-byte page: 48 MB makes 12288.
    std::vector<unsigned char> resident(size / 4096);
    ASSERT_EQ(mincore(map, size, resident.data()), 0);
    munmap(map, size);
    close(again);
    // Only the lowest bit of each entry says whether the page is resident; the others are
    // reserved.
    const size_t cached = (size_t)std::count_if(resident.begin(), resident.end(), [](unsigned char c) { return c & 1; });
    // The bound is 20 MB, or 5120 of the 12288 pages, which leaves room for the last pieces.
    EXPECT_LE(cached * 4096, (size_t)20 << 20) << "the written file stayed in the page cache";
}
