// Samples, dither, and what a delivered file looks like after every kind of
// interruption: a failed file operation, a kill, a file-size limit.
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWriteFailures.h"
#include "platform/FileOps.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavChunks.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Drives the delivery writer and its commit step while file operations fail, the process is killed
// or the file size is limited, then compares what is left on disk with the earlier file or a
// complete new one. The hooks below read their settings from these globals, so a test sets the
// counter, the target and the mode before it installs a hook, and removes the hook before it
// inspects the result. The fixture clears the hooks and the failure reason after a test, since
// both outlive it. The first two tests need no faults and check sample conversion and dither
// values.
int g_wfOps = 0, g_wfFailAt = 0;
bool g_wfWritesOnly = false;
bool WfFailAtK(FileOps::Op op, const std::string&)
{
    // Other operations return before the count, so in this mode the target numbers writes alone.
    if (g_wfWritesOnly && op != FileOps::Op::Write)
        return false;
    // In the sweep a single operation fails and later ones succeed again. In writes-only mode the
    // failure lasts: with a target of 3, writes 1 and 2 pass, and write 3 and those after it fail,
    // as on a disk that stays full. The increment must stay on the left, because the right side
    // reads the updated count.
    return ++g_wfOps == g_wfFailAt || (g_wfWritesOnly && g_wfOps > g_wfFailAt);
}
uint64_t g_wfFree = 0;
bool WfFree(const std::string&, uint64_t* bytes)
{
    *bytes = g_wfFree;
    return true;
}

struct WriteFailures : ::testing::Test {
    SeamPins::Clocks clocks{1700000000.0}; // one date in every file written
    std::string dir = TestEnv::MakeScratchDir("wfail");
    // Also runs when an ASSERT leaves a test early with a hook still installed, which would
    // otherwise fail operations in the next test.
    void TearDown() override
    {
        FileOps::g_faultHook = nullptr;
        FileOps::g_freeBytesHook = nullptr;
        g_exportFailReason.clear();
    }
    // Files in dir other than those named.
    std::vector<std::string> Leftovers(const std::vector<std::string>& keep)
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            // The journal may stay in the folder after a delivery, so it does not count as a
            // leftover.
            if (std::find(keep.begin(), keep.end(), n) == keep.end() && n != kExportJournalName)
                out.push_back(n);
        }
        return out;
    }
};

// Picked by position, so reordering Layouts() changes what the write tests deliver.
const DeliveryTest::Layout& FiveOne() { return DeliveryTest::Layouts()[2]; }

// The audio bytes of a delivered file, empty when its header cannot be walked
// up to a whole data chunk.
std::string AudioOf(const std::string& bytes)
{
    // The text "RIFF-earlier-delivery" used as the earlier file has "lier" at offset 8, so it
    // yields no audio and cannot pass for a new delivery.
    if (bytes.size() < 12 || bytes.compare(8, 4, "WAVE") != 0)
        return {};
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const uint32_t size = WavChunks::Le32(bytes, pos + 4);
        if (bytes.compare(pos, 4, "data") == 0)
            return pos + 8 + size <= bytes.size() ? bytes.substr(pos + 8, size) : std::string();
        // RIFF chunks are padded to an even length and the size field leaves the pad out: a chunk
        // of 5 bytes moves on by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    return {};
}

} // namespace

TEST(DeliverySamples, FullScaleNaNAndNegativeFullScale)
{
    const std::string dir = TestEnv::MakeScratchDir("samples");
    // Finite values beyond full scale are clamped, while NaN and both infinities become silence:
    // 1.5 gives 8388607, but -INFINITY gives 0, not the negative limit.
    const float l[4] = {1.5f, NAN, -1.0f, -1.5f};
    const float r[4] = {0.5f, INFINITY, 0.0f, -INFINITY};
    ASSERT_TRUE(WriteBWFStereo(dir + "/s.wav", l, r, 4, 48000, 0.0, nullptr, nullptr));
    SF_INFO info{};
    SNDFILE* sf = sf_open((dir + "/s.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    int got[8] = {};
    ASSERT_EQ(sf_readf_int(sf, got, 4), 4);
    sf_close(sf);
    // 24-bit values in the top of an int; libsndfile writes -1.0 as -8388607.
    const int want[8] = {8388607, 4194304, 0, 0, -8388607, 0, -8388607, 0};
    // Dividing by 256 undoes the shift: 2147483392 / 256 = 8388607. The tolerance of 1 absorbs
    // rounding, such as 0.5 falling between 4194303 and 4194304.
    for (int i = 0; i < 8; i++)
        EXPECT_NEAR(got[i] / 256, want[i], 1) << i;
}

TEST(DeliveryDither, ZeroHoldsTheGeneratorFullScaleAndSeeds)
{
    const float in[6] = {0.25f, 0.0f, NAN, -0.5f, INFINITY, 1.0f};
    int16_t a[6], b[6];
    DitherToPCM16(in, a, 6, 42);
    DitherToPCM16(in, b, 6, 42);
    EXPECT_EQ(std::vector<int16_t>(a, a + 6), std::vector<int16_t>(b, b + 6));
    EXPECT_EQ(a[1], 0);
    EXPECT_EQ(a[2], 0);
    EXPECT_EQ(a[4], 0);
    // Skipped samples do not advance: the same three non-zero samples alone
    // give the same three outputs.
    const float dense[3] = {0.25f, -0.5f, 1.0f};
    int16_t c[3];
    DitherToPCM16(dense, c, 3, 42);
    EXPECT_EQ(c[0], a[0]);
    EXPECT_EQ(c[1], a[3]);
    EXPECT_EQ(c[2], a[5]);
    // Full scale plus noise must not wrap round to a negative int16, so many seeds are tried, zero
    // among them; the noise may lower the result by one step at most.
    for (uint64_t seed = 0; seed < 2000; seed++) {
        const float one = 1.0f;
        int16_t o;
        DitherToPCM16(&one, &o, 1, seed * 0x1234567ull);
        ASSERT_TRUE(o == 32766 || o == 32767) << seed;
    }
    const float mf = -1.0f;
    int16_t o;
    DitherToPCM16(&mf, &o, 1, 7);
    EXPECT_TRUE(o == -32767 || o == -32768 || o == -32766);
}

// Fails operation 1, then 2, and so on, until a round ends without reaching its target. If a
// delivery takes 40 operations, rounds 1 to 40 each lose one and round 41 runs undisturbed.
TEST_F(WriteFailures, EveryFileOperationFailingInTurn)
{
    const std::string p = dir + "/m.wav";
    const std::string earlier = "RIFF-earlier-delivery";
    const std::string ixml = "<BWFXML>" + std::string(50001, 'z') + "</BWFXML>";
    // The complete new file, for comparison.
    ASSERT_TRUE(DeliveryTest::WriteLayout(FiveOne(), p, ixml.c_str()));
    const std::string fresh = TestEnv::ReadBytes(p);
    const std::string freshAudio = AudioOf(fresh);
    ASSERT_FALSE(freshAudio.empty());
    bool completed = false;
    int kept = 0, old = 0;
    for (int k = 1; k < 500 && !completed; k++) {
        // Each round starts from the earlier bytes again; otherwise a new file kept by the
        // previous round would hide that this one replaced nothing.
        ASSERT_TRUE(TestEnv::WriteBytes(p, earlier));
        g_wfOps = 0;
        g_wfFailAt = k;
        g_wfWritesOnly = false;
        FileOps::g_faultHook = WfFailAtK;
        testing::internal::CaptureStdout();
        bool ok;
        {
            // The inner scope ends the cleanup object while the hook is still installed, so file
            // operations made by its destructor are counted and can fail too.
            ExportCleanup c;
            ok = DeliveryTest::WriteLayout(FiveOne(), p, ixml.c_str());
            if (ok) ok = c.Commit();
        }
        FileOps::g_faultHook = nullptr;
        testing::internal::GetCapturedStdout();
        // Fewer operations than k means that no fault was injected, which ends the loop; the limit
        // of 500 only stops a sweep that never gets there.
        completed = g_wfOps < k;
        const std::string now = TestEnv::ReadBytes(p);
        if (now == earlier) {
            old++;
            // A failed round may leave the earlier file, but an undisturbed round that reports
            // success must have replaced it.
            EXPECT_FALSE(ok && completed) << k;
        } else {
            // The new file, complete in its audio; a failed append or
            // finalise only loses the iXML or the mask, as logged.
            kept++;
            EXPECT_TRUE(AudioOf(now) == freshAudio) << "k=" << k << ": " << now.size() << " bytes";
        }
        EXPECT_EQ(Leftovers({"m.wav"}), std::vector<std::string>()) << "k=" << k;
        if (HasFailure())
            return;
    }
    EXPECT_TRUE(completed);
    // Both outcomes have to occur, or the sweep never tested one side of the replacement.
    EXPECT_GT(old, 10);
    EXPECT_GT(kept, 0);
    // The last round was undisturbed, so its file matches the first one byte for byte; the pinned
    // clock keeps the dates equal.
    EXPECT_TRUE(TestEnv::ReadBytes(p) == fresh);
}

// A child process delivers over an earlier file and is killed after a random delay. After recovery
// in the parent, the file must be wholly old or wholly new, with no partial files beside it.
TEST_F(WriteFailures, KilledAtRandomPoints)
{
    const std::string p = dir + "/k.wav";
    const std::string earlier = "RIFF-earlier-delivery";
    const std::string ixml = "<BWFXML>" + std::string(50001, 'q') + "</BWFXML>";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(DeliveryTest::WriteLayout(FiveOne(), p, ixml.c_str()));
    const double runUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    const std::string fresh = TestEnv::ReadBytes(p);
    std::mt19937 rng(77);
    int old = 0, fresh_ = 0;
    // The spread of the kills adapts until both outcomes occurred, so a
    // loaded machine still sees kills on both sides of the commit.
    double spread = runUs * 3.0;
    for (int i = 0; i < 200 && (i < 60 || old == 0 || fresh_ == 0); i++) {
        // Adjusts every tenth round from round 30 on. With a run of 2000 us the spread starts at
        // 6000 us; if no new file has appeared by round 30 it becomes 12000 us, and if no old one
        // has survived, 3000 us.
        if (i >= 30 && i % 10 == 0) {
            if (fresh_ == 0) spread *= 2.0;
            if (old == 0) spread *= 0.5;
        }
        ASSERT_TRUE(TestEnv::WriteBytes(p, earlier));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            bool ok;
            {
                ExportCleanup c;
                ok = DeliveryTest::WriteLayout(FiveOne(), p, ixml.c_str()) && c.Commit();
            }
            // _exit skips the exit handlers and stream flushing that the child inherited from the
            // test runner.
            _exit(ok ? 0 : 1);
        }
        usleep((useconds_t)std::uniform_real_distribution<double>(0.0, spread)(rng));
        // The child may have finished already; its pid stays reserved until waitpid collects it,
        // so the signal cannot reach another process.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // Recovery must follow waitpid, or it could work on files the child is still writing.
        RecoverInterruptedDeliveries();
        if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0) << i;
        const std::string now = TestEnv::ReadBytes(p);
        EXPECT_TRUE(now == earlier || now == fresh) << i << ": " << now.size() << " bytes";
        (now == earlier ? old : fresh_)++;
        EXPECT_EQ(Leftovers({"k.wav"}), std::vector<std::string>()) << i;
        if (HasFailure())
            return;
    }
    EXPECT_GT(old, 0);
    EXPECT_GT(fresh_, 0);
}

TEST_F(WriteFailures, AWriteCutShortLeavesNothing)
{
    const std::string p = dir + "/cut.wav";
    struct Case {
        uint64_t free;
        const char* reason;
    };
    // The free space reported after the failure decides the reason: 100 << 20 bytes is the 100 MB
    // named in the text, while 1 << 40 bytes is too much for a full disk, so the general reason is
    // expected.
    const Case cases[] = {{100ull << 20, "disk full (100 MB free)"},
                          {1ull << 40, "a multichannel file was cut short mid-write"}};
    // The writer gathers the audio into large writes, so the file is long
    // enough for several of them, and the writes libsndfile's file gets are
    // counted once: the middle one carries audio, whatever the gathering's
    // size (the finaliser's copy comes after them).
    const int64_t frames = 10 * 48000;
    static int s_writerWrites;
    s_writerWrites = 0;
    FileOps::g_faultHook = [](FileOps::Op op, const std::string& path) {
        // The suffix is 18 characters long; matching it leaves out writes to files with other
        // names.
        if (op == FileOps::Op::Write && path.size() > 18 && path.compare(path.size() - 18, 18, "cut.wav.tw-partial") == 0)
            s_writerWrites++;
        return false;
    };
    ASSERT_TRUE(DeliveryTest::WriteLayout(FiveOne(), p, nullptr, 1.5, frames));
    FileOps::g_faultHook = nullptr;
    const int inAudio = s_writerWrites / 2;
    // Keeps the audio case apart from the header case, which fails at write 3.
    ASSERT_GT(inAudio, 3);
    ASSERT_TRUE(FileOps::Unlink(p));
    for (const Case& c : cases) {
        for (int k : {3, inAudio}) { // in the header, in the audio
            // The first reason recorded is kept, so one left from the previous round would be
            // compared instead of this round's.
            g_exportFailReason.clear();
            g_wfOps = 0;
            g_wfFailAt = k;
            g_wfWritesOnly = true;
            g_wfFree = c.free;
            FileOps::g_freeBytesHook = WfFree;
            FileOps::g_faultHook = WfFailAtK;
            testing::internal::CaptureStdout();
            const bool ok = DeliveryTest::WriteLayout(FiveOne(), p, nullptr, 1.5, frames);
            const std::string out = testing::internal::GetCapturedStdout();
            FileOps::g_faultHook = nullptr;
            EXPECT_FALSE(ok);
            EXPECT_EQ(Leftovers({}), std::vector<std::string>()) << k;
            if (k == inAudio) {
                EXPECT_EQ(g_exportFailReason, c.reason) << out;
                EXPECT_NE(out.find("WriteBWFMulti: short write - deleting"), std::string::npos);
            }
            // The first reason stays.
            NoteExportFailReason("later");
            EXPECT_NE(g_exportFailReason, "later");
        }
    }
}

// The limit is set in a child process, because an ordinary process cannot raise a lowered hard
// limit again and the rest of the tests would inherit it.
TEST_F(WriteFailures, UnderAFileSizeLimit)
{
    const std::string p = dir + "/lim.wav";
    for (rlim_t limit : {rlim_t(100), rlim_t(200000)}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // SIGXFSZ ends a process by default; once ignored, the write past the limit returns an
            // error that the writer can handle.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            freopen("/dev/null", "w", stdout);
            const bool ok = DeliveryTest::WriteLayout(FiveOne(), p, nullptr);
            // The reason lives in the child's memory, so the exit status carries the verdict: 0
            // for an unexpected success, 1 for a failure with a known reason, 2 for a failure with
            // some other reason.
            _exit(ok ? 0 : (g_exportFailReason.find("multichannel file") != std::string::npos ||
                                    g_exportFailReason.find("disk full") != std::string::npos
                                ? 1
                                : 2));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << limit;
        EXPECT_EQ(Leftovers({}), std::vector<std::string>()) << limit;
    }
}
