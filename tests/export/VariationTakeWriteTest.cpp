// The pieces of a variations export that need no session: names, salts, the
// loop fold and levels, and the take writer's forms read back from disk.
#include "export/DeliveryWav.h"
#include "export/ExportRunJournal.h"
#include "export/ExportVariations.h"
#include "library/UCS.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Planes = std::vector<std::vector<float>>;

// Each channel's sine starts c radians further on, so channels never carry the same samples and a
// swapped or copied channel would show. At 0.05 radians a frame, one cycle takes about 126 frames.
Planes Tone(int channels, int64_t frames, float amp = 0.5f)
{
    Planes p((size_t)channels, std::vector<float>((size_t)frames));
    for (int c = 0; c < channels; c++)
        for (int64_t i = 0; i < frames; i++)
            p[(size_t)c][(size_t)i] = amp * (float)std::sin(0.05 * (double)i + c);
    return p;
}

// Largest absolute sample over all channels, 0 for empty planes. A NaN is passed over: std::max(m,
// NaN) compares m < NaN, which is false, and keeps m. LoopFoldLevelsAndTailTrim relies on this
// when it measures a take with a NaN planted in it.
float Peak(const Planes& p)
{
    float m = 0.0f;
    for (const auto& ch : p)
        for (float v : ch)
            m = std::max(m, std::fabs(v));
    return m;
}

TEST(Variations, NamesNumbersAndSalts)
{
    // Numbers are padded to at least two digits and widen only when the count needs it: 99 still
    // gives 2, 100 gives 3.
    const std::pair<int, int> widths[] = {{0, 2}, {1, 2}, {9, 2}, {99, 2}, {100, 3}, {999, 3}, {1000, 4}};
    for (auto [n, w] : widths)
        EXPECT_EQ(Variations::NumberWidth(n), w) << n;
    EXPECT_EQ(Variations::TakeSalt(1), 0x9E3779B1u);
    EXPECT_EQ(Variations::TakeSalt(2), 0x3C6EF362u); // after the 32-bit wrap
    // Seeds are checked by property, not by value: the one for take 1 is odd, and two takes of the
    // same base seed differ.
    EXPECT_EQ(Variations::TakeScatterSeed(7, 1) & 1u, 1u);
    EXPECT_NE(Variations::TakeScatterSeed(7, 1), Variations::TakeScatterSeed(7, 2));

    // The arguments after the base name are the digit width, the take number and a suffix that
    // goes between the number and ".wav".
    EXPECT_EQ(Variations::TakePath("/v", "door", 2, 1, ""), "/v/door_01.wav");
    EXPECT_EQ(Variations::TakePath("/v", "door", 3, 100, " ~TW12345678"), "/v/door_100 ~TW12345678.wav");
    // The whole name or none: a cut one would lose its number and ".wav".
    EXPECT_EQ(Variations::TakePath("/v", std::string(600, 'a'), 2, 1, ""), "");
    // The longest path accepted is 511 bytes. "/v/" is 3 and "_01.wav" is 7, so 500 letters make
    // 510, 501 make 511, and 502 would make 512 and give an empty string.
    EXPECT_EQ(Variations::TakePath("/v", std::string(500, 'a'), 2, 1, "").size(), 510u);
    EXPECT_EQ(Variations::TakePath("/v", std::string(501, 'a'), 2, 1, "").size(), 511u);
    EXPECT_EQ(Variations::TakePath("/v", std::string(502, 'a'), 2, 1, ""), "");
    // The suffix counts towards the limit too: 3 + 490 + 7 + 12 is 512, so a base name that fits
    // without the token is refused with it.
    EXPECT_EQ(Variations::TakePath("/v", std::string(490, 'a'), 2, 1, " ~TW12345678"), "");

    VarTakeMeta meta;
    meta.fileCatID = "AIRBlow";
    meta.tokens = {"gust", "heavy"};
    // The expected UCS names are built on this tag, so the cases below test only what BaseName
    // adds to it. The next assertion makes sure the tag at least starts with the category ID.
    const std::string tag = UCS::variationTaggedFrom(meta.tokens, meta.tokens, "AIRBlow", 4);
    ASSERT_EQ(tag.rfind("AIRBlow", 0), 0u);
    // With ucs set, the wanted name has no trace of the typed name "door". The suffixes keep one
    // order, reverb before loop, and are capitalised only in the UCS form, where "_TW" closes the
    // name.
    struct NameCase {
        bool ucs, reverb, loop;
        std::string want;
        std::string name = "door";
    } cases[] = {
        {false, false, false, "door"},
        {false, true, true, "door_reverb_loop"},
        {false, false, false, "a_.._b", "a/../b"}, // a typed name stays one name in the folder
        {true, false, false, tag + "_TW"},
        {true, true, true, tag + "_Reverb_Loop_TW"},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(Variations::BaseName(meta, c.name, c.ucs, c.reverb, c.loop), c.want);
    const std::pair<int, const char*> layouts[] = {{1, "mono"}, {2, "stereo"}, {3, "stereo"}, {4, "AmbiX"},
                                                   {6, "5.1"},  {8, "7.1"},    {12, "7.1.4"}};
    for (auto [n, name] : layouts)
        EXPECT_STREQ(Variations::LayoutName(n), name) << n;
    // A channel count without a layout of its own, such as 5, is written as stereo, while mono
    // stays mono.
    EXPECT_EQ(Variations::FileChannels(5), 2);
    EXPECT_EQ(Variations::FileChannels(1), 1);
}

TEST(Variations, LoopFoldLevelsAndTailTrim)
{
    // Frames before the loop start wrap to its end, the tail to its start.
    Planes x = {{1, 2, 3, 4, 5, 6, 7}};
    // The loop is 4 frames long and starts at frame 2, so the body is 3, 4, 5, 6. The lead-in 1, 2
    // is added to the last two frames and the tail 7 to the first, which leaves four frames.
    Variations::FoldLoop(x, 4, 2);
    EXPECT_EQ(x[0], (std::vector<float>{3 + 7, 4, 5 + 1, 6 + 2}));

    // Decibels to linear amplitude: -1 dB is about 0.891 and -3 dB about 0.708.
    const float minus1 = std::pow(10.0f, -1.0f / 20.0f), minus3 = std::pow(10.0f, -3.0f / 20.0f);
    struct LevelCase {
        float peak, ceiling;
        bool normalize;
        float want;
    } cases[] = {
        {0.5f, minus1, false, 0.5f},   // below the ceiling, not normalising: unchanged
        {1.5f, minus1, false, minus1}, // always brought down
        {0.2f, minus3, true, minus3},  // normalising brings it up
        {0.9f, minus3, true, minus3},
    };
    for (const LevelCase& c : cases) {
        Planes p = Tone(2, 4000, c.peak / 0.99999f);
        // A NaN in the audio must come out as silence and must not upset the peak from which the
        // gain is worked out.
        p[1][100] = std::nanf("");
        const float before = Peak(p);
        Variations::LevelTake(p, c.ceiling, c.normalize);
        EXPECT_EQ(p[1][100], 0.0f);
        // A wanted 0.5 stands for "unchanged". That case is compared with the peak measured
        // before, because the sampled sine does not land exactly on 0.5.
        EXPECT_NEAR(Peak(p), c.want == 0.5f ? before : c.want, 1e-6f) << c.peak;
    }

    // The tail goes down to the last frame above 0.0003, never below dry.
    Planes t = {{0.5f, 0.1f, 0.001f, 0.0f, 0.0001f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
    Planes u = t;
    // Frame 2 holds 0.001, the last value above the threshold, and 0.0001 in frame 4 is below it,
    // so 3 frames stay. The silent second channel is cut to the same length. In the second call
    // the dry length of 5 wins over those 3.
    Variations::TrimTail(t, 2);
    EXPECT_EQ(t[0].size(), 3u);
    EXPECT_EQ(t[1].size(), 3u);
    Variations::TrimTail(u, 5);
    EXPECT_EQ(u[0].size(), 5u);
}

struct TakeForms : ::testing::Test {
    std::string dir = TestEnv::MakeScratchDir("takes");
    void SetUp() override
    {
        if (!TestShell::HaveTool("python3"))
            GTEST_SKIP() << "python3 not installed";
    }
    // The limit is a global that one test lowers. It is put back here because TearDown also runs
    // when a failed assertion leaves the test early.
    void TearDown() override { g_wavLimitBytes = kWavLimitBytes; }
};

TEST_F(TakeForms, SixteenBitsAreReproducibleAndLoopsCarryOneSmplLoop)
{
    const Planes p = Tone(2, 4801);
    const std::string a = dir + "/a.wav", b = dir + "/b.wav";
    {
        // The bext date and time follow the fmt chunk: one pinned second for both writes.
        SeamPins::Clocks clocks;
        ASSERT_TRUE(WriteBWFTake(a, p, 0, false, 48000, "Tarnwell variation", nullptr, 16, 0));
        ASSERT_TRUE(WriteBWFTake(b, p, 0, false, 48000, "Tarnwell variation", nullptr, 16, 0));
    }
    const std::string ba = TestEnv::ReadBytes(a), bb = TestEnv::ReadBytes(b);
    // Compare from the fmt chunk on.
    const size_t fmt = ba.find("fmt ");
    // substr would throw if given npos, so the test stops here first. The offset found in the
    // first file cuts both, which needs everything before the fmt chunk to be equally long in
    // each.
    ASSERT_NE(fmt, std::string::npos);
    EXPECT_EQ(ba.substr(fmt), bb.substr(fmt)) << "the dither seed comes from the samples";
    auto m = DeliveryTest::Check(a);
    EXPECT_EQ(DeliveryTest::First(m, "fmt.bits"), "16");
    EXPECT_EQ(m.count("smpl.loops"), 0u) << "a one-shot has no loop record";

    const std::string loop = dir + "/loop.wav";
    // The last argument is the loop length in frames. The 0 passed for the two files above leaves
    // the loop record out.
    ASSERT_TRUE(WriteBWFTake(loop, p, 0, false, 48000, "Tarnwell variation, Loop", nullptr, 24, 4801));
    m = DeliveryTest::Check(loop);
    EXPECT_EQ(DeliveryTest::First(m, "fmt.bits"), "24");
    EXPECT_EQ(DeliveryTest::First(m, "data.bytes"), std::to_string(4801 * 2 * 3));
    EXPECT_EQ(DeliveryTest::First(m, "smpl.loops"), "1");
    EXPECT_EQ(DeliveryTest::First(m, "smpl.loop0"), "0 0 4800"); // forward, from 0, stored end P - 1
    EXPECT_EQ(DeliveryTest::First(m, "bext.time_reference"), "0");
    EXPECT_EQ(DeliveryTest::First(m, "bext.version"), "1");
}

TEST_F(TakeForms, LayoutsGetTheirMasksAndRF64KeepsIXMLAndLoop)
{
    struct Case {
        int channels;
        uint32_t mask;
        bool extensible;
        const char* tag; // fmt.tag: 65534 extensible, 1 plain
        const char* maskText;
    } cases[] = {{6, 63, true, "65534", "63"},
                 {8, 1599, true, "65534", "1599"},
                 {4, 0, false, "1", "<none>"},
                 {12, 0, false, "1", "<none>"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        const std::string p = dir + "/m" + std::to_string(c.channels) + ".wav";
        ASSERT_TRUE(WriteBWFTake(p, Tone(c.channels, 480), c.mask, c.extensible, 48000, "d", "<BWFXML></BWFXML>",
                                 24, 0));
        const auto m = DeliveryTest::Check(p);
        EXPECT_EQ(DeliveryTest::First(m, "fmt.tag"), c.tag);
        EXPECT_EQ(DeliveryTest::First(m, "fmt.mask"), c.maskText);
        bool fact = false;
        // The checker's result can hold several entries under "chunk", so the walk goes on while
        // the key stays the same instead of looking at the first alone.
        for (auto it = m.find("chunk"); it != m.end() && it->first == "chunk"; ++it)
            fact = fact || it->second.rfind("fact", 0) == 0;
        EXPECT_FALSE(fact);
    }
    // Past the WAV limit (lowered here) a take is RF64 with its iXML and loop.
    g_wavLimitBytes = 1000;
    const std::string big = dir + "/big.wav";
    const std::string ixml = "<BWFXML><USER><CatID>AIRBlow</CatID></USER></BWFXML>";
    // The audio alone is 2000 * 2 * 3 = 12000 bytes, well past the lowered limit of 1000.
    ASSERT_TRUE(WriteBWFTake(big, Tone(2, 2000), 0, false, 48000, "d", ixml.c_str(), 24, 2000));
    const auto m = DeliveryTest::Check(big);
    EXPECT_EQ(DeliveryTest::First(m, "container"), "RF64");
    EXPECT_EQ(DeliveryTest::First(m, "ixml"), ixml);
    EXPECT_EQ(DeliveryTest::First(m, "smpl.loop0"), "0 0 1999");
}

// A writer killed mid-write (the child stops inside its audio) leaves the
// earlier file of that name as it was and nothing under a final name.
TEST_F(TakeForms, KilledMidWriteKeepsTheEarlierFile)
{
    for (int kind : {0, 1}) { // a take, a bounce's stereo file
        SCOPED_TRACE(kind);
        const std::string p = dir + (kind == 0 ? "/door_01.wav" : "/Whoosh.wav");
        const std::string earlier = "RIFF-earlier-take";
        ASSERT_TRUE(TestEnv::WriteBytes(p, earlier));
        int fds[2];
        // The pipe lets the parent wait until the child is inside its audio, so the kill does not
        // depend on timing.
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            // The hook captures nothing, so it reaches the pipe through a static. The static is
            // set only in the child, so the second round's child, forked from a parent that never
            // ran this line, takes its own descriptor.
            static int s_fd = fds[1];
            g_wavBlockHook = [](int64_t) {
                const char c = 'w';
                (void)!write(s_fd, &c, 1);
                // Holds the writer inside the hook with the file unfinished until the signal
                // comes.
                pause();
            };
            const Planes pl = Tone(2, 48000);
            const bool ok = kind == 0 ? WriteBWFTake(p, pl, 0, false, 48000, "d", nullptr, 24, 0)
                                      : WriteBWFStereo(p, pl[0].data(), pl[1].data(), 48000, 48000, 0.0, "d", nullptr);
            // _exit keeps the child from running on into the parent's remaining tests and exit
            // handlers.
            _exit(ok ? 0 : 1);
        }
        // With the parent's copy of the write end closed, a child that ends before its audio makes
        // the read return 0 and fail. Left open, the read would block for good.
        close(fds[1]);
        char c = 0;
        ASSERT_EQ(read(fds[0], &c, 1), 1) << "the child reached its audio";
        close(fds[0]);
        // SIGKILL cannot be caught, so no cleanup code runs in the child, as in a real crash.
        // waitpid then makes sure it is gone before the folder is looked at.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(TestEnv::ReadBytes(p), earlier);
        // The earlier file has to be intact even before recovery, hence the check above. Recovery
        // must then leave no partial file behind; both final names are allowed because the second
        // round still finds the first round's file.
        RecoverInterruptedDeliveries();
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            EXPECT_TRUE(n == "door_01.wav" || n == "Whoosh.wav" || n == kExportJournalName) << n;
        }
    }
}

} // namespace
