/*
 * Assembles small mono WAV fixtures into one multichannel file and checks the result from outside,
 * with libsndfile, ffprobe, sndfile-info and sox as independent readers. WriteMember makes the
 * mono inputs in a scratch folder, Assemble or FileForSet joins them, and ReadInts and the sidecar
 * text show which member landed in which channel. The output folder, the large-file limit and the
 * sidecar cache belong to the whole process, so tests that change the first two save the old value
 * and put it back.
 */
#include "library/MultiMonoAssembly.h"
#include "platform/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

using MultiMonoAssembly::Member;

namespace {

// A mono member whose samples differ per role, so channel order shows.
std::string WriteMember(const std::string& dir, const std::string& name, int role, int64_t frames = 1000,
                        int bits = 16, bool isFloat = false, int rate = 48000)
{
    WavFixture::Spec spec;
    spec.channels = 1;
    spec.rate = rate;
    spec.bits = bits;
    spec.isFloat = isFloat;
    spec.frames = frames;
    // The remainder lies in 0..96, so samples stay within -0.75..0.75 and cannot clip. All roles
    // start at -48/64 in frame 0 and part from frame 1 on: role 0 gives (3 - 48)/64, role 1 gives
    // (4 - 48)/64.
    spec.gen = [role](int64_t f, int) { return (float)(((f * (role + 3)) % 97) - 48) / 64.0f; };
    return WavFixture::WriteChecked(dir + "/" + name + ".wav", spec);
}

// Returns the six members of a 5.1 set already in channel order, with role i at index i; a test
// that wants another input order must shuffle them itself.
std::vector<Member> Surround(const std::string& dir, int64_t frames = 1000)
{
    static const char* const kSuffix[6] = {"L", "R", "C", "LFE", "Ls", "Rs"};
    static const int kRole[6] = {0, 1, 2, 3, 4, 5};
    std::vector<Member> members;
    for (int i = 0; i < 6; i++)
        members.push_back({WriteMember(dir, std::string("Door.") + kSuffix[i], kRole[i], frames),
                           "00000000000000a" + std::to_string(i), kRole[i]});
    return members;
}

// Reads the whole file as interleaved integers, so two files can be compared exactly. A file that
// cannot be opened gives an empty vector and 0 channels, which callers must rule out before they
// trust an equality.
std::vector<int> ReadInts(const std::string& path, int& channels)
{
    SF_INFO info = {};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    channels = 0;
    if (!sf)
        return {};
    channels = info.channels;
    std::vector<int> s((size_t)(info.frames * info.channels));
    sf_readf_int(sf, s.data(), info.frames);
    sf_close(sf);
    return s;
}

// Nanoseconds are kept because a rewrite within the same second would not show in whole seconds.
int64_t MTimeNs(const std::string& path)
{
    struct stat st = {};
    stat(path.c_str(), &st);
    return (int64_t)st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
}

} // namespace

TEST(MultiMonoAssembly, SurroundSetMatchesSoxMergeAndCarriesItsMask)
{
    const std::string dir = TestEnv::MakeScratchDir("mm51");
    std::vector<Member> members = Surround(dir);
    std::reverse(members.begin(), members.end()); // the file order comes from the roles
    const std::string out = dir + "/out";
    std::string error;
    const std::string path = MultiMonoAssembly::Assemble(members, out, "Door", error, nullptr);
    ASSERT_FALSE(path.empty()) << error;
    EXPECT_EQ(error, "");
    // The folder is named by the key of the members in channel order, so the expected path needs a
    // sorted copy; members itself stays reversed for the later calls.
    std::vector<Member> ordered = members;
    MultiMonoAssembly::SortForFile(ordered);
    EXPECT_EQ(path, out + "/" + MultiMonoAssembly::KeyOf(ordered) + "/Door.wav");
    // The .part name is used only while writing; a finished call must not leave one behind.
    EXPECT_FALSE(Files::IsRegularFile(path + ".part"));

    // Ls and Rs are side speakers here, hence 5.1(side). The mask adds up as 0xF for L, R, C and
    // LFE plus 0x200 and 0x400 for the two sides, which is 0x60F.
    const std::string probe = TestShell::Run("ffprobe -v error -show_entries stream=channels,channel_layout -of csv=p=0 '" +
                                  path + "' 2>&1");
    EXPECT_NE(probe.find("6,5.1(side)"), std::string::npos) << probe;
    const std::string info = TestShell::Run("sndfile-info '" + path + "' 2>&1");
    EXPECT_NE(info.find("0x60F"), std::string::npos) << info;

    // sox -M of the members in the file's channel order is the oracle.
    std::string cmd = "sox -D -M"; // no dither: the merge must be exact
    // sox numbers the merged channels in the order of its inputs, so this list fixes the expected
    // channel order.
    for (const char* s : {"L", "R", "C", "LFE", "Ls", "Rs"})
        cmd += " '" + dir + "/Door." + s + ".wav'";
    const std::string merged = dir + "/merged.wav";
    TestShell::Run(cmd + " '" + merged + "' 2>&1");
    int ca = 0, cb = 0;
    std::vector<int> a = ReadInts(path, ca), b = ReadInts(merged, cb);
    EXPECT_EQ(ca, 6);
    EXPECT_EQ(cb, 6);
    // 1000 frames of 6 channels. The fatal size check also keeps two unreadable files from passing
    // as equal empty vectors.
    ASSERT_EQ(a.size(), 6000u);
    EXPECT_EQ(a, b);

    // The sidecar lists the members in channel order.
    std::string side;
    ASSERT_TRUE(Files::ReadFile(MultiMonoAssembly::SidecarOf(path), side, 1 << 20));
    static const char* const kSuffix[6] = {"L", "R", "C", "LFE", "Ls", "Rs"};
    // One line per channel holds role, file id and path, split by tabs and ended by a newline; the
    // fourth starts with 3 and ends in Door.LFE.wav.
    std::string want;
    for (int i = 0; i < 6; i++)
        want += std::to_string(i) + "\t00000000000000a" + std::to_string(i) + "\t" + dir + "/Door." + kSuffix[i] +
                ".wav\n";
    EXPECT_EQ(side, want);
    EXPECT_EQ(MultiMonoAssembly::MembersOf(path).size(), 6u);
    EXPECT_EQ(MultiMonoAssembly::MembersOf(path)[3].path, dir + "/Door.LFE.wav");

    // A second call writes nothing; touching a member gives a new file.
    const int64_t before = MTimeNs(path);
    // The members are still in reversed order, yet the path is the same, so the input order does
    // not affect the key.
    EXPECT_EQ(MultiMonoAssembly::Assemble(members, out, "Door", error, nullptr), path);
    EXPECT_EQ(MTimeNs(path), before);
    // Entry 0 is the access time and entry 1 the modification time. A fixed moment far in the past
    // differs from the fresh file's time whatever the clock resolution.
    struct timespec times[2] = {{1000000, 5}, {1000000, 5}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/Door.C.wav").c_str(), times, 0), 0);
    const std::string again = MultiMonoAssembly::Assemble(members, out, "Door", error, nullptr);
    EXPECT_FALSE(again.empty());
    // The samples of Door.C.wav did not change, only its time, so the modification time alone is
    // enough to move the set to another folder.
    EXPECT_NE(again, path);

    // A target whose sidecar went missing is rewritten with a new one.
    ASSERT_EQ(std::remove(MultiMonoAssembly::SidecarOf(again).c_str()), 0);
    EXPECT_EQ(MultiMonoAssembly::Assemble(members, out, "Door", error, nullptr), again);
    EXPECT_TRUE(Files::IsRegularFile(MultiMonoAssembly::SidecarOf(again)));
}

TEST(MultiMonoAssembly, BackBeforeSideAndNames)
{
    const std::string dir = TestEnv::MakeScratchDir("mmorder");
    std::vector<Member> members;
    // The back pair has mask bits 0x10 and 0x20, the side pair 0x200 and 0x400. With 0x3 for L and
    // R that makes 0x633, and since WAV channels follow rising mask bits, roles 6 and 7 must come
    // before 4 and 5.
    const int roles[6] = {0, 1, 4, 5, 6, 7}; // L R Ls Rs Lrs Rrs
    for (int r : roles)
        members.push_back({WriteMember(dir, "x." + std::to_string(r), r), "", r});
    std::string error;
    const std::string path = MultiMonoAssembly::Assemble(members, dir + "/o", "a/b:c", error, nullptr);
    ASSERT_FALSE(path.empty()) << error;
    // The slash and the colon each become an underscore, so a name cannot open a subfolder.
    EXPECT_EQ(Files::BaseName(path), "a_b_c.wav");
    EXPECT_NE(TestShell::Run("sndfile-info '" + path + "' 2>&1").find("0x633"), std::string::npos);
    std::string side;
    Files::ReadFile(MultiMonoAssembly::SidecarOf(path), side, 1 << 20);
    std::vector<int> order;
    // atoi stops at the first tab and so yields the role that starts each line. The step relies on
    // every line ending in a newline: without one, npos + 1 wraps to 0 and the scan starts again.
    for (size_t p = 0; p < side.size(); p = side.find('\n', p) + 1)
        order.push_back(std::atoi(side.c_str() + p));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 6, 7, 4, 5}));

    // Only L and R remain, which is still a valid set; the empty name falls back to a fixed one.
    members.resize(2);
    EXPECT_EQ(Files::BaseName(MultiMonoAssembly::Assemble(members, dir + "/o", "", error, nullptr)),
              "Multichannel.wav");
}

TEST(MultiMonoAssembly, FailuresAreReportedWithTheirTexts)
{
    const std::string dir = TestEnv::MakeScratchDir("mmfail");
    const std::string L = WriteMember(dir, "f.L", 0);
    const std::string R = WriteMember(dir, "f.R", 1);
    // One frame short of the other members, the smallest length difference there is.
    const std::string shortR = WriteMember(dir, "s.R", 1, 999);
    const std::string rate = WriteMember(dir, "r.R", 1, 1000, 16, false, 44100);
    WavFixture::Spec stereo;
    stereo.channels = 2;
    stereo.frames = 1000;
    ASSERT_TRUE(WavFixture::Write(dir + "/st.R.wav", stereo));
    const std::string out = dir + "/o";

    // The first two rows repeat role 0 and use 12, one past the highest role, 11. The missing file
    // is reported by its base name, not its full path.
    struct Case { std::vector<Member> members; const char* error; } cases[] = {
        {{{L, "", 0}, {R, "", 0}}, "not a speaker layout"},
        {{{L, "", 0}, {R, "", 12}}, "not a speaker layout"},
        {{{L, "", 0}}, "not a multichannel set"},
        {{{L, "", 0}, {dir + "/gone.R.wav", "", 1}}, "could not open gone.R.wav"},
        {{{L, "", 0}, {dir + "/st.R.wav", "", 1}}, "a member is not mono"},
        {{{L, "", 0}, {shortR, "", 1}}, "the members differ in rate or length"},
        {{{L, "", 0}, {rate, "", 1}}, "the members differ in rate or length"},
    };
    for (const Case& c : cases) {
        // Starting from a stale text shows that each failure overwrites the caller's string
        // instead of leaving or extending it.
        std::string error = "stale";
        EXPECT_EQ(MultiMonoAssembly::Assemble(c.members, out, "f", error, nullptr), "");
        EXPECT_EQ(error, c.error);
    }

    // The flag is set before the call, so the outcome does not depend on timing.
    std::atomic<bool> cancel{true};
    std::string error;
    EXPECT_EQ(MultiMonoAssembly::Assemble({{L, "", 0}, {R, "", 1}}, out, "f", error, &cancel), "");
    EXPECT_EQ(error, "cancelled");
    // The two members are listed in channel order, as the key needs, so this is the folder a
    // successful call would have used.
    const std::string folder = out + "/" + MultiMonoAssembly::KeyOf({{L, "", 0}, {R, "", 1}});
    EXPECT_FALSE(Files::IsRegularFile(folder + "/f.wav.part"));
    EXPECT_FALSE(Files::IsRegularFile(folder + "/f.wav"));
}

TEST(MultiMonoAssembly, FormatChoiceAndLargeFiles)
{
    const std::string dir = TestEnv::MakeScratchDir("mmfmt");
    // Subtypes are kept except for 8 bits, which is widened to 24. Width alone does not decide:
    // 32-bit integer and 32-bit float must stay apart.
    struct Case { int bits; bool isFloat; int subtype; } cases[] = {
        {8, false, SF_FORMAT_PCM_24}, {16, false, SF_FORMAT_PCM_16}, {24, false, SF_FORMAT_PCM_24},
        {32, false, SF_FORMAT_PCM_32}, {32, true, SF_FORMAT_FLOAT},
    };
    for (const Case& c : cases) {
        // The letter keeps the two 32-bit rows from writing over each other's members: 32i and
        // 32f.
        const std::string tag = std::to_string(c.bits) + (c.isFloat ? "f" : "i");
        std::vector<Member> m = {{WriteMember(dir, tag + ".L", 0, 500, c.bits, c.isFloat), "", 0},
                                 {WriteMember(dir, tag + ".R", 1, 500, c.bits, c.isFloat), "", 1}};
        std::string error;
        const std::string path = MultiMonoAssembly::Assemble(m, dir + "/o", tag, error, nullptr);
        ASSERT_FALSE(path.empty()) << tag << error;
        SF_INFO info = {};
        SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_TRUE(sf);
        sf_close(sf);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.subtype) << tag;
        // The extensible WAV type is needed because a plain header has no field for the channel
        // mask.
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAVEX) << tag;
    }

    const double saved = MultiMonoAssembly::g_largeFileBytes;
    MultiMonoAssembly::g_largeFileBytes = 3999; // 2 x 1000 x 2 bytes is above it
    std::vector<Member> m = {{WriteMember(dir, "big.L", 0), "", 0}, {WriteMember(dir, "big.R", 1), "", 1}};
    std::string error;
    const std::string path = MultiMonoAssembly::Assemble(m, dir + "/o", "big", error, nullptr);
    // Restored before the assertion below, since a failing ASSERT leaves the test at once and
    // later tests would run with the tiny limit.
    MultiMonoAssembly::g_largeFileBytes = saved;
    ASSERT_FALSE(path.empty()) << error;
    // RF64 replaces the RIFF tag when sizes need 64-bit fields; the file must still read back as 2
    // x 1000 samples.
    EXPECT_EQ(TestEnv::ReadBytes(path).substr(0, 4), "RF64");
    int channels = 0;
    EXPECT_EQ(ReadInts(path, channels).size(), 2000u);
}

TEST(MultiMonoAssembly, PatchMembersPathsAndRanges)
{
    const std::string dir = TestEnv::MakeScratchDir("mmmisc");
    WavFixture::Spec pcm;
    pcm.channels = 2;
    ASSERT_TRUE(WavFixture::Write(dir + "/plain.wav", pcm));
    const std::string bytes = TestEnv::ReadBytes(dir + "/plain.wav");
    EXPECT_FALSE(MultiMonoAssembly::PatchChannelMask(dir + "/plain.wav", 0x3));
    // A refused patch must leave the file byte for byte as it was.
    EXPECT_EQ(TestEnv::ReadBytes(dir + "/plain.wav"), bytes);
    EXPECT_FALSE(MultiMonoAssembly::PatchChannelMask(dir + "/none.wav", 0x3));

    const std::string late = dir + "/late.wav";
    // This first lookup happens before the sidecar exists and fixes the empty answer for that
    // path, so the parsing check below needs a path that was never asked for.
    EXPECT_TRUE(MultiMonoAssembly::MembersOf(late).empty());
    ASSERT_TRUE(TestEnv::WriteBytes(MultiMonoAssembly::SidecarOf(late), "0\t\t/a.wav\n"));
    EXPECT_TRUE(MultiMonoAssembly::MembersOf(late).empty()); // cached for the process

    const std::string parsed = dir + "/parsed.wav";
    // Two of the five lines survive. A leading space before the number and junk after it are
    // accepted, giving roles 1 and 4; a line without a number, with a single tab or with an empty
    // path is skipped.
    ASSERT_TRUE(TestEnv::WriteBytes(MultiMonoAssembly::SidecarOf(parsed),
                           " 1\tid\t/p/x y.wav\nbad\t\t/q\n2\tonly one tab\n3\t\t\n+4junk\t\t/r.wav\n"));
    std::vector<Member> got = MultiMonoAssembly::MembersOf(parsed);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].role, 1);
    EXPECT_EQ(got[0].fileId, "id");
    EXPECT_EQ(got[0].path, "/p/x y.wav");
    EXPECT_EQ(got[1].role, 4);

    const std::string saved = MultiMonoAssembly::OutputDir();
    MultiMonoAssembly::SetOutputDir("/U/Multichannel");
    // The comparison is by leading text, so a longer sibling name counts too, while the folder
    // itself does not. An empty folder matches nothing rather than everything.
    EXPECT_TRUE(MultiMonoAssembly::IsAssembledPath("/U/Multichannel2/x.wav"));
    EXPECT_TRUE(MultiMonoAssembly::IsAssembledPath("/U/Multichannel/k/x.wav"));
    EXPECT_FALSE(MultiMonoAssembly::IsAssembledPath("/U/Multichannel"));
    MultiMonoAssembly::SetOutputDir("");
    EXPECT_FALSE(MultiMonoAssembly::IsAssembledPath("/U/Multichannel/k/x.wav"));
    MultiMonoAssembly::SetOutputDir(saved);

    // The assembled file takes the place of the first listed member, here x.R at the front, and
    // the other members drop out; y keeps its order. With no file for the set, the list comes back
    // unchanged.
    EXPECT_EQ(MultiMonoAssembly::LandSets({"x.R", "y", "x.L"}, {{{{"x.L", "", 0}, {"x.R", "", 1}}, "A"}}),
              (std::vector<std::string>{"A", "y"}));
    EXPECT_EQ(MultiMonoAssembly::LandSets({"x.R", "y", "x.L"}, {{{{"x.L", "", 0}, {"x.R", "", 1}}, ""}}),
              (std::vector<std::string>{"x.R", "y", "x.L"}));

    // Unlike Assemble, this read accepts members of different length and stops at the shortest:
    // 900 frames of 2 channels give 1800 values although 2000 frames were asked for.
    std::vector<Member> set = {{WriteMember(dir, "r.L", 0, 1000), "", 0}, {WriteMember(dir, "r.R", 1, 900), "", 1}};
    std::vector<float> out;
    int rate = 0;
    EXPECT_EQ(MultiMonoAssembly::ReadSetInterleaved(set, 0.0, 2000, out, rate), 900);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(out.size(), 1800u);
    // Index 3 is frame 1 times 2 channels plus channel 1. The value is (4 - 48)/64 = -0.6875, with
    // a tolerance for the 16-bit rounding in the file.
    EXPECT_NEAR(out[3], (float)(((1 * 4) % 97) - 48) / 64.0f, 1e-3f); // frame 1 of R
    EXPECT_EQ(MultiMonoAssembly::ReadSetInterleaved(set, 1.0, 10, out, rate), 0); // past the end
    // A start before the beginning is not an error and still yields the full ten frames.
    EXPECT_EQ(MultiMonoAssembly::ReadSetInterleaved(set, -5.0, 10, out, rate), 10);
    EXPECT_EQ(MultiMonoAssembly::ReadSetInterleaved({}, 0.0, 10, out, rate), 0);
}

TEST(MultiMonoAssembly, FileForSetRemembersItsFile)
{
    const std::string dir = TestEnv::MakeScratchDir("mmset");
    std::vector<Member> set = {{WriteMember(dir, "Rain_L", 0), "", 0}, {WriteMember(dir, "Rain_R", 1), "", 1}};
    const std::string saved = MultiMonoAssembly::OutputDir();
    std::string error;
    // Without an output folder there is nowhere to write, so the call must fail with its own text
    // instead of choosing a place.
    MultiMonoAssembly::SetOutputDir("");
    EXPECT_EQ(MultiMonoAssembly::FileForSet(set, error), "");
    EXPECT_EQ(error, "no folder for it");
    MultiMonoAssembly::SetOutputDir(dir + "/Multichannel");
    error.clear();
    const std::string path = MultiMonoAssembly::FileForSet(set, error);
    ASSERT_FALSE(path.empty()) << error;
    // The name is what the members share once the role suffix is gone: Rain_L and Rain_R give
    // Rain.
    EXPECT_EQ(Files::BaseName(path), "Rain.wav");
    EXPECT_EQ(MultiMonoAssembly::FileForSet(set, error), path);
    EXPECT_TRUE(MultiMonoAssembly::IsAssembledPath(path));
    // An assembled file stands for its first member, L, so both lookups lead back to that path; a
    // path that belongs to no set is returned as it came.
    EXPECT_EQ(MultiMonoAssembly::IdentityPath(path), set[0].path);
    EXPECT_EQ(MultiMonoAssembly::SetIdentity(path), set[0].path);
    EXPECT_EQ(MultiMonoAssembly::SetIdentity("/elsewhere.wav"), "/elsewhere.wav");
    MultiMonoAssembly::SetOutputDir(saved);
}
