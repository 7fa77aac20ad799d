// Source seats over small generated WAVs: the file's own track names win,
// the user's interpretation clears roles and picks fallback names, names are
// made safe, and an unreadable file gives nothing. Also the seat order of
// combined tracks that three writers share.
#include "export/aaf/AAFSourceSeats.h"

#include "library/ChannelInterpretation.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Channel indexes are one-based, so names[0] is written as CHANNEL_INDEX 1. Names go into the XML
// unescaped, so callers keep to text without "<" or "&".
std::string SsTrackList(const std::vector<std::string>& names)
{
    std::string x = "<?xml version=\"1.0\"?><BWFXML><TRACK_LIST><TRACK_COUNT>" + std::to_string(names.size()) +
                    "</TRACK_COUNT>";
    for (size_t i = 0; i < names.size(); ++i)
        x += "<TRACK><CHANNEL_INDEX>" + std::to_string(i + 1) + "</CHANNEL_INDEX><NAME>" + names[i] +
             "</NAME></TRACK>";
    return x + "</TRACK_LIST></BWFXML>";
}

// A zero mask leaves the fixture's default container; a nonzero one switches to WavEx, which
// carries the channel mask. The path comes back even when the write fails, since EXPECT_TRUE only
// records the failure.
std::string SsWrite(const std::string& dir, const std::string& name, int channels,
                    const std::vector<std::string>& trackNames = {}, uint32_t mask = 0)
{
    WavFixture::Spec s;
    s.channels = channels;
    s.frames = 64;
    if (mask) {
        s.container = WavFixture::Container::WavEx;
        s.channelMask = mask;
    }
    if (!trackNames.empty())
        s.chunks.push_back({"iXML", SsTrackList(trackNames)});
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(WavFixture::Write(path, s));
    return path;
}

// Holds one interpretation for the length of a scope. The destructor clears the whole map, not
// just this path, so two of these alive at once would lose both entries when the first one ends.
struct SsInterpretation {
    SsInterpretation(const std::string& path, int value)
    {
        std::lock_guard<std::mutex> lock(Downmix::g_interpretMtx);
        Downmix::g_interpretByPath[path] = value;
    }
    ~SsInterpretation()
    {
        std::lock_guard<std::mutex> lock(Downmix::g_interpretMtx);
        Downmix::g_interpretByPath.clear();
    }
};

std::string SsJoin(const std::vector<std::string>& v)
{
    std::string out;
    for (const std::string& s : v)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

// Roles are joined as their enum numbers, so the expected strings depend on the order of
// Downmix::Role: the 5.1 case reads "0 1 2 3 4 5" for L R C LFE Ls Rs.
std::string SsRoles(const std::vector<Downmix::Role>& v)
{
    std::string out;
    for (Downmix::Role r : v)
        out += (out.empty() ? "" : " ") + std::to_string((int)r);
    return out;
}

} // namespace

TEST(AAFSourceSeats, NamesAndRolesByInterpretation)
{
    const std::string dir = TestEnv::MakeScratchDir("seats");
    // An interpretation of 3 makes four unnamed channels ambisonic, with the fallback order W Y Z
    // X, and 2 makes channels discrete. With 0, the file's track names or mask decide: W X Y Z
    // alone gives ambisonic, and 0x3F has six bits set, one for each of the six channels.
    struct Case {
        const char* what;
        int channels;
        std::vector<std::string> trackNames;
        uint32_t mask;
        int interpretation;
        const char* names;
        const char* roles;
        bool ambisonic, discrete;
    } cases[] = {
        {"ambisonic with its own names", 4, {"W", "X", "Y", "Z"}, 0, 0, "W X Y Z", "12 12 12 12", true, false},
        {"ambisonic by the user, unnamed", 4, {}, 0, 3, "W Y Z X", "12 12 12 12", true, false},
        {"three discrete", 3, {}, 0, 2, "1 2 3", "12 12 12", false, true},
        {"5.1 WAVEX", 6, {}, 0x3F, 0, "L R C LFE Ls Rs", "0 1 2 3 4 5", false, false},
        {"own names made safe", 3, {"Left (boom)!", "abcdefghijklmnop", "a b"}, 0, 0, "Leftboom abcdefghijkl ab",
         "12 12 12", false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter gives each case its own file, so no case resolves a path that an earlier one
        // used.
        const std::string path = SsWrite(dir, "f" + std::to_string(n++) + ".wav", c.channels, c.trackNames, c.mask);
        // The entry is keyed by the exact path string and must exist before the resolver runs. It
        // lives until the end of the iteration, past all the checks.
        SsInterpretation interp(path, c.interpretation);
        AAFSourceSeats s = AAFResolveSourceSeats(path);
        EXPECT_EQ(s.count, c.channels);
        EXPECT_EQ(SsJoin(s.names), c.names);
        if (c.roles)
            EXPECT_EQ(SsRoles(s.roles), c.roles);
        EXPECT_EQ(s.ambisonic, c.ambisonic);
        EXPECT_EQ(s.discrete, c.discrete);
    }
}

TEST(AAFSourceSeats, UnreadableFilesGiveNothing)
{
    const std::string dir = TestEnv::MakeScratchDir("seats");
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/corrupt.wav", "RIFF\x10\0\0\0WAVEjunkjunk"));
    // The empty path is spelled std::string() because a braced list in a range-for needs one
    // element type; a plain "" would not compile beside the strings. The last entry is a
    // directory, which exists but cannot be read as a WAV.
    for (const std::string& path : {dir + "/corrupt.wav", dir + "/missing.wav", std::string(), dir}) {
        SCOPED_TRACE(path);
        AAFSourceSeats s = AAFResolveSourceSeats(path);
        EXPECT_EQ(s.count, 0);
        EXPECT_TRUE(s.roles.empty());
        EXPECT_TRUE(s.names.empty());
    }
}

TEST(AAFSourceSeats, SeatNameRule)
{
    // Letters, digits, "_" and "-" survive, and the result is cut to 12 characters. When nothing
    // is left the name becomes "ch". In the accented case both bytes of each é are dropped,
    // leaving "t", and "a/../b" loses its dots and slashes, leaving "ab".
    struct { const char* in; const char* out; } cases[] = {
        {"Left (boom)!", "Leftboom"}, {"", "ch"}, {"!!", "ch"}, {"abcdefghijklmnop", "abcdefghijkl"},
        {"Ls_2-b", "Ls_2-b"}, {"\xc3\xa9t\xc3\xa9", "t"}, {"a/../b", "ab"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AAFSeatName(c.in), c.out) << c.in;
}

TEST(AAFSourceSeats, CombinedSeatOrder)
{
    // Walks the seats from 0 upwards, so the joined string shows the order in which channels are
    // laid out in a combined track.
    auto order = [](int channels) {
        std::string out;
        for (int s = 0; s < channels; s++)
            out += (out.empty() ? "" : " ") + std::string(AAFCombinedSeatName(channels, s));
        return out;
    };
    EXPECT_EQ(order(2), "L R");
    EXPECT_EQ(order(6), "L C R Ls Rs LFE");
    EXPECT_EQ(order(8), "L C R Ls Rs Lrs Rrs LFE");
    // A channel count without a combined layout names each seat "x".
    EXPECT_EQ(order(4), "x x x x");
    // The reverse lookup must agree with the orders above: LFE is last of six, so seat 5, and Rrs
    // comes just before LFE in eight, so seat 6. A role that the layout lacks, such as C in
    // stereo, gives -1.
    EXPECT_EQ(AAFCombinedSeatOf(6, Downmix::LFE), 5);
    EXPECT_EQ(AAFCombinedSeatOf(8, Downmix::Rrs), 6);
    EXPECT_EQ(AAFCombinedSeatOf(2, Downmix::C), -1);
    EXPECT_STREQ(AAFRoleSeatName(12), "?");
}

// The resolver reads the map only under its lock while the library swaps it.
TEST(AAFSourceSeats, ReadsInterpretationUnderItsLock)
{
    const std::string dir = TestEnv::MakeScratchDir("seats");
    const std::string path = SsWrite(dir, "amb.wav", 4);
    std::unordered_map<std::string, int> first;
    first[path] = 3;
    // Published before the writer starts, so even the first resolve finds this path marked as 3.
    Downmix::PublishInterpretations(std::move(first));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int i = 0;
        while (!stop.load()) {
            std::unordered_map<std::string, int> m;
            // Each published map keeps the same value for the tested path, so the resolver must
            // report ambisonic whichever map is current.
            m[path] = 3;
            // The counter carries on between maps, so the 16 filler keys move through 64 names and
            // the contents keep changing under the reader.
            for (int k = 0; k < 16; k++)
                m["/other/" + std::to_string(i++ % 64)] = 2;
            Downmix::PublishInterpretations(std::move(m));
        }
    });
    for (int i = 0; i < 50; i++) {
        AAFSourceSeats s = AAFResolveSourceSeats(path);
        ASSERT_EQ(s.count, 4);
        EXPECT_TRUE(s.ambisonic);
    }
    stop = true;
    // The writer uses stop and path by reference, so it has to finish before they go out of scope.
    // Joining first also keeps it from publishing over the empty map below, which leaves nothing
    // behind for later tests.
    writer.join();
    Downmix::PublishInterpretations({});
}
