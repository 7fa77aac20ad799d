// Never-clip levelling: the roles, the component set brought to one gain, and
// the rescale of delivered files through a copy.
#include "dsp/TruePeak.h"
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWriteFailures.h"
#include "export/NeverClip.h"
#include "platform/FileOps.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavChunks.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

// Role, open set, notes and counters live in globals and per-thread state that outlast a test, so
// they are reset before and after each one, along with the fault hook and the run journal pointer.
struct NeverClip : ::testing::Test {
    std::string dir = TestEnv::MakeScratchDir("neverclip");
    void SetUp() override
    {
        LiftRoleForThisThread() = 0;
        LiftRunForThisThread() = ExportLiftRun{};
        g_exportClipsLowered.store(0);
        g_exportLiftNote.clear();
        g_exportFailReason.clear();
        g_exportCancel.store(false);
    }
    void TearDown() override
    {
        SetUp();
        FileOps::g_faultHook = nullptr;
        g_exportRun = nullptr;
    }
    // A mono 24-bit file (or 16-bit) holding exactly these sample values.
    std::string Raw(const std::string& name, const std::vector<int32_t>& values, int bits = 24,
                    WavFixture::Container container = WavFixture::Container::Wav, bool truncate = false,
                    std::vector<WavFixture::Chunk> chunks = {})
    {
        WavFixture::Spec s;
        s.channels = 1;
        s.bits = bits;
        s.frames = (int64_t)values.size();
        s.container = container;
        s.truncateData = truncate;
        s.chunks = std::move(chunks);
        // The fixture builds a whole file first; its samples are then overwritten in place, so
        // that the tests choose exact integers.
        std::string bytes = WavFixture::Build(s);
        const WavChunks::Walk w = WavChunks::Read(bytes);
        size_t at = 0;
        // The chunk's offset is that of its header; 8 bytes of id and size come before the
        // samples. Zero can stand for "not found", since no samples start there.
        for (const auto& c : w.chunks)
            if (c.id == "data") at = (size_t)c.offset + 8;
        if (at == 0) { // a truncated file does not walk to its end
            at = bytes.find("data") + 8;
        }
        const int n = bits / 8;
        // Samples are little-endian: in 24 bits, 3 is stored as 03 00 00 and -3 as FD FF FF.
        for (size_t i = 0; i < values.size(); i++)
            for (int b = 0; b < n; b++)
                bytes[at + i * n + b] = (char)((uint32_t)values[i] >> (8 * b));
        const std::string p = dir + "/" + name;
        EXPECT_TRUE(TestEnv::WriteBytes(p, bytes));
        return p;
    }
    // Reads back the first count samples. It takes the first "data" text in the file as the
    // chunk's id, so no earlier chunk may contain that word, and count must not exceed what the
    // file holds.
    static std::vector<int32_t> Samples(const std::string& path, size_t count, int bits = 24)
    {
        const std::string bytes = TestEnv::ReadBytes(path);
        const size_t at = bytes.find("data") + 8;
        std::vector<int32_t> out;
        const int n = bits / 8;
        for (size_t i = 0; i < count; i++) {
            uint32_t u = 0;
            for (int b = 0; b < n; b++)
                u |= (uint32_t)(unsigned char)bytes[at + i * n + b] << (8 * b);
            // Moves the sample's top bit to bit 31 and back, which extends the sign: FFFFFD
            // becomes FFFFFD00 and then -3.
            out.push_back((int32_t)(u << (32 - bits)) >> (32 - bits));
        }
        return out;
    }
};

} // namespace

TEST_F(NeverClip, Roles)
{
    struct Case {
        int32_t role;
        float peak, gain;
        size_t recorded;
        int lowered;
    };
    // Role 0 leaves a file alone. Role 1 records each file, quiet ones too, because the set needs
    // all the gains. Role 2 records none but counts those it lowers. A peak of 2.0 gives 0.8913 /
    // 2.0 = 0.44565; a peak of exactly 1.0 does not clip, and one that is not finite gives a gain
    // of 1.
    const Case cases[] = {
        {0, 2.0f, 1.0f, 0, 0},          {1, 2.0f, 0.8913f / 2.0f, 1, 0}, {1, 0.5f, 1.0f, 1, 0},
        {2, 2.0f, 0.8913f / 2.0f, 0, 1}, {2, 1.0f, 1.0f, 0, 0},          {2, INFINITY, 1.0f, 0, 0},
        {1, NAN, 1.0f, 1, 0},
    };
    for (const Case& c : cases) {
        // Recorded files and counts add up within a thread, so each case starts from a clean
        // state.
        SetUp();
        LiftRoleForThisThread() = c.role;
        EXPECT_FLOAT_EQ(ExportFileLift("/a.wav", c.peak), c.gain) << c.role << " " << c.peak;
        EXPECT_EQ(LiftRunForThisThread().files.size(), c.recorded) << c.role;
        EXPECT_EQ(LiftRunForThisThread().lowered, c.lowered) << c.role;
    }
}

TEST_F(NeverClip, ASetIsBroughtToItsLowestGain)
{
    const std::string a = Raw("a.wav", {1000, -1000, 3});
    const std::string b = Raw("b.wav", {1000, -1000, 3});
    const std::string c = Raw("c.wav", {1000, -1000, 3});
    LiftRoleForThisThread() = 1;
    BeginWavComponentSet();
    // Written at gains 1, 0.5 and 0.8 (peaks 0.5, 1.7826, 1.114125).
    ExportFileLift(a, 0.5f);
    // The peak is built backwards from the wanted gain: 0.8913 / 0.5 = 1.7826 is lowered by 0.5.
    ExportFileLift(b, 0.8913f / 0.5f);
    ExportFileLift(c, 0.8913f / 0.8f);
    // Role 1 does not count lowered files itself, so the number is put in by hand to see it reach
    // the global counter on finishing.
    LiftRunForThisThread().lowered = 2;
    EXPECT_TRUE(FinishWavComponentSet());
    // Each file is scaled by the lowest gain over its own. For a that is 0.5 / 1, and 3 becomes
    // 1.5, rounded to 2. File b is already at 0.5 and keeps its samples. For c it is 0.5 / 0.8 =
    // 0.625, so 1000 becomes 625 and 3 becomes 1.875, rounded to 2.
    EXPECT_EQ(Samples(a, 3), (std::vector<int32_t>{500, -500, 2}));
    EXPECT_EQ(Samples(b, 3), (std::vector<int32_t>{1000, -1000, 3}));
    EXPECT_EQ(Samples(c, 3), (std::vector<int32_t>{625, -625, 2}));
    // 20 * log10(0.5) is -6.02, shown as 6.0 dB.
    EXPECT_EQ(g_exportLiftNote, "stems and tracks written 6.0 dB lower so none clips");
    EXPECT_EQ(g_exportClipsLowered.load(), 2);
    EXPECT_FALSE(LiftRunForThisThread().open);
    EXPECT_TRUE(LiftRunForThisThread().files.empty());
    // A second note joins the first.
    ExportLiftNoteAdd("x");
    EXPECT_EQ(g_exportLiftNote, "stems and tracks written 6.0 dB lower so none clips, x");
    // No set open: nothing happens.
    EXPECT_TRUE(FinishWavComponentSet());
}

TEST_F(NeverClip, RescaleEdgeCases)
{
    using WavFixture::Container;
    struct Case {
        const char* name;
        std::string path;
        std::vector<int32_t> want;
        bool ok;
    };
    // Three 24-bit samples take 9 bytes, an odd size that RIFF follows with a pad byte; the
    // rescale has to leave that byte as it is.
    const std::string after = Raw("after.wav", {3, -3, -8388608}, 24, Container::Wav, false, {{"iXML", "odd", true}});
    const std::string rf64 = Raw("rf64.wav", {3, -3, -8388608, 8388607}, 24, Container::Rf64, false,
                                 {{"iXML", "tail", true}});
    const std::string past = Raw("past.wav", {3, -3, 5}, 24, Container::Wav, true);
    const std::string sixteen = Raw("sixteen.wav", {3, -3}, 16);
    const Case cases[] = {
        {"halves exactly", after, {2, -2, -4194304}, true},
        {"rf64 through the ds64 size", rf64, {2, -2, -4194304, 4194304}, true},
        {"data claiming past the end", past, {2, -2, 3}, true},
        {"16-bit", sixteen, {3, -3}, false},
    };
    for (const Case& c : cases) {
        const std::string before = TestEnv::ReadBytes(c.path);
        // Starts as true, so a false afterwards comes from the call.
        bool ok = true;
        testing::internal::CaptureStdout();
        // quiet.wav does not exist, yet its gain of 0.5 still sets the common level, so the one
        // real file has to be halved.
        const float common = ExportLiftUnify({{c.path, 1.0f}, {dir + "/quiet.wav", 0.5f}}, ok);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FLOAT_EQ(common, 0.5f);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(Samples(c.path, c.want.size(), c.path == sixteen ? 16 : 24), c.want) << c.name;
        const std::string now = TestEnv::ReadBytes(c.path);
        EXPECT_EQ(now.size(), before.size()) << c.name;
        // Everything but the samples stays as it was.
        const size_t at = before.find("data") + 8;
        EXPECT_EQ(now.substr(0, at), before.substr(0, at)) << c.name;
        // The samples take 2 or 3 bytes each. From their end on, the bytes must match those from
        // before.
        const size_t end = at + c.want.size() * (c.path == sixteen ? 2 : 3);
        EXPECT_EQ(now.substr(end), before.substr(end)) << c.name;
        if (!c.ok) EXPECT_NE(out.find("could not bring a file to its gain - " + c.path), std::string::npos);
    }
    // Makes sure that the directory is not empty, as the loop below would otherwise check nothing.
    EXPECT_EQ(std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator(), false);
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().string().find(".tw-partial"), std::string::npos) << e.path();
}

TEST_F(NeverClip, SetFailuresSkipsAndCancel)
{
    // A 16-bit member: the set fails with the reason.
    const std::string loud = Raw("loud.wav", {1000});
    const std::string sixteen = Raw("s16.wav", {1000}, 16);
    LiftRoleForThisThread() = 1;
    BeginWavComponentSet();
    // The 16-bit file has the higher gain, so it is the one that needs rescaling to 0.5, and that
    // is what fails.
    LiftRunForThisThread().files = {{loud, 0.5f}, {sixteen, 1.0f}};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(FinishWavComponentSet());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_exportFailReason, "a stem could not be written below full scale");
    // A set that failed must not report that its stems were lowered.
    EXPECT_TRUE(g_exportLiftNote.empty());

    // Paths a rollback removed, and missing files, are passed over.
    g_exportFailReason.clear();
    ExportRunJournal run(dir);
    g_exportRun = &run;
    const std::string kept = Raw("kept.wav", {1000});
    // gone.wav is marked as removed, so its gain of 0.25 does not count and the result is 0.8.
    // missing.wav would need scaling from 1.0 to 0.8, but its absence is no error.
    run.removed.insert(dir + "/gone.wav");
    bool ok = true;
    EXPECT_FLOAT_EQ(ExportLiftUnify({{kept, 0.8f}, {dir + "/gone.wav", 0.25f}, {dir + "/missing.wav", 1.0f}}, ok),
                    0.8f);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Samples(kept, 1), std::vector<int32_t>{1000});
    // A later pair for the same path replaces the earlier; a zero gain fails
    // without touching anything.
    EXPECT_FLOAT_EQ(ExportLiftUnify({{kept, 0.5f}, {kept, 1.0f}, {dir + "/missing.wav", 0.5f}}, ok), 0.5f);
    EXPECT_EQ(Samples(kept, 1), std::vector<int32_t>{500});
    EXPECT_FLOAT_EQ(ExportLiftUnify({{kept, 0.5f}, {dir + "/missing.wav", 0.0f}}, ok), 0.0f);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Samples(kept, 1), std::vector<int32_t>{500});
    // The journal is a local object, so the global pointer to it is dropped before it goes away.
    g_exportRun = nullptr;
    run.Finish(false);

    // Cancelled: no unify, nothing counted, the set closed.
    const std::string c = Raw("c.wav", {1000});
    BeginWavComponentSet();
    // Without the cancel, c.wav would be halved to match the other gain, so its unchanged sample
    // shows that the unify was skipped.
    LiftRunForThisThread().files = {{c, 1.0f}, {dir + "/other.wav", 0.5f}};
    LiftRunForThisThread().lowered = 3;
    g_exportCancel.store(true);
    EXPECT_TRUE(FinishWavComponentSet());
    EXPECT_EQ(Samples(c, 1), std::vector<int32_t>{1000});
    // The 3 lowered files are dropped, not added to the counter. The cancelled finish still
    // returns true.
    EXPECT_EQ(g_exportClipsLowered.load(), 0);
    EXPECT_FALSE(LiftRunForThisThread().open);
}

namespace {
int g_ncOps = 0, g_ncFailAt = 0;
// Counts each file operation and reports a fault at the chosen one alone; the operations after it
// go through, so clean-up can work.
bool NcFailAtK(FileOps::Op, const std::string&) { return ++g_ncOps == g_ncFailAt; }
} // namespace

TEST_F(NeverClip, AFailedRescaleLeavesTheFileAsItWas)
{
    // Large enough for several pieces, so a failure can land between them.
    std::vector<int32_t> values(200000, 4000);
    const std::string p = Raw("big.wav", values);
    const std::string before = TestEnv::ReadBytes(p);
    bool completed = false;
    // Fails the first operation, then the second, and so on, restoring the file each time. The
    // loop ends once a run makes fewer than k operations, since then no fault fired and all the
    // failure points have been tried.
    for (int k = 1; k < 200 && !completed; k++) {
        ASSERT_TRUE(TestEnv::WriteBytes(p, before));
        g_ncOps = 0;
        g_ncFailAt = k;
        FileOps::g_faultHook = NcFailAtK;
        const bool ok = ExportRescaleWav(p, 0.5);
        // The hook is removed before the checks, so that reading and restoring the file cannot be
        // hit by a fault or counted.
        FileOps::g_faultHook = nullptr;
        completed = g_ncOps < k;
        const std::string now = TestEnv::ReadBytes(p);
        // Either outcome must be complete: a failure leaves the old bytes, a success has the first
        // and the last samples scaled.
        if (!ok) EXPECT_TRUE(now == before) << "k=" << k;
        if (ok) {
            EXPECT_EQ(Samples(p, 3), (std::vector<int32_t>{2000, 2000, 2000}));
            EXPECT_EQ(Samples(p, values.size()).back(), 2000);
        }
        for (const auto& e : std::filesystem::directory_iterator(dir))
            EXPECT_EQ(e.path().string().find(".tw-partial"), std::string::npos) << "k=" << k;
        // Stops at the first bad k instead of repeating the same failure for the rest.
        if (HasFailure()) return;
    }
    // Fails if 200 steps were too few to get past the last operation, as later failure points
    // would then be untested.
    EXPECT_TRUE(completed);
}

TEST_F(NeverClip, WritersInASetShareOneGainBeforeTheirCommit)
{
    const int n = 4800;
    std::vector<float> loud(n), soft(n);
    for (int i = 0; i < n; i++) {
        // The sign flips at each sample while the level climbs to full height at the last one: 2.0
        // for the loud file, 0.5 for the soft one.
        loud[i] = (i % 2 ? -2.0f : 2.0f) * (float)(i + 1) / n;
        soft[i] = (i % 2 ? -0.5f : 0.5f) * (float)(i + 1) / n;
    }
    // The role has to be set before the writers run, since it is what makes them record their
    // files in the set.
    LiftRoleForThisThread() = 1;
    BeginWavComponentSet();
    {
        ExportCleanup c;
        ASSERT_TRUE(WriteBWFStereo(dir + "/loud.wav", loud.data(), loud.data(), n, 48000, 0.0, nullptr, nullptr));
        ASSERT_TRUE(WriteBWFStereo(dir + "/soft.wav", soft.data(), soft.data(), n, 48000, 0.0, nullptr, nullptr));
        // Still under their temporary names: the set finds them there.
        EXPECT_TRUE(FinishWavComponentSet());
        ASSERT_TRUE(c.Commit());
    }
    // Finds the largest sample in a 24-bit file as a fraction of full scale. A missing data chunk
    // gives 0, and a partial sample at the end is ignored.
    auto peak = [](const std::string& path) {
        const std::string bytes = TestEnv::ReadBytes(path);
        const WavChunks::Walk w = WavChunks::Read(bytes);
        const WavChunks::Chunk* d = w.Find("data");
        int32_t best = 0;
        for (uint64_t i = 0; d && i + 3 <= d->size; i += 3) {
            const size_t at = (size_t)(d->offset + 8 + i);
            // The three bytes go into the top of the word, so that the shift back by 8 extends the
            // sign.
            const int32_t s = (int32_t)((uint32_t)(unsigned char)bytes[at] << 8 |
                                        (uint32_t)(unsigned char)bytes[at + 1] << 16 |
                                        (uint32_t)(unsigned char)bytes[at + 2] << 24) >> 8;
            best = std::max(best, std::abs(s));
        }
        return best / 8388607.0;
    };
    // The level is the loud file's true peak, which this ramp at the
    // Nyquist rate has well above its samples: the loud file's true peak
    // lands on the target, and the soft one keeps its balance.
    const float* loudPlanes[2] = {loud.data(), loud.data()};
    const double truePeak = TruePeak::Measure(loudPlanes, 2, n, true);
    // Keeps the true peak clearly apart from the sample peak of 2.0. Levelling by samples would
    // give a gain of about 0.446, while this one is below 0.8913 / 2.2 = 0.405, so the checks
    // below can tell them apart.
    ASSERT_GT(truePeak, 2.2);
    const double gain = 0.8913 / truePeak;
    EXPECT_NEAR(peak(dir + "/loud.wav"), 2.0 * gain, 1e-4);
    // The soft file would not clip by itself; it is lowered by the same gain, which keeps the
    // ratio of 4 to 1.
    EXPECT_NEAR(peak(dir + "/soft.wav"), 0.5 * gain, 1e-4);
    char note[96];
    // The expected text is formed from the measured gain, so it follows the true-peak figure
    // instead of a fixed number.
    std::snprintf(note, sizeof(note), "stems and tracks written %.1f dB lower so none clips", -20.0 * std::log10(gain));
    EXPECT_EQ(g_exportLiftNote, note);
}
