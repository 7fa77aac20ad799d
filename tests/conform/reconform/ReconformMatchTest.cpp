// Print clips located through the planning run: each returned clip's place
// in the session's own units brought to the comparison rate, the delivered
// clip found in the delivered session, and the audio reader's budget.
#include "conform/reconform/AudioMatch.h"
#include "conform/reconform/ReconformRun.h"

#include "platform/NumText.h"
#include "tests/support/SeamPins.h"
#include "tests/conform/support/ReturnedAudio.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kRate = 48000;

std::vector<float> Slice(const std::vector<float>& v, int64_t from, int64_t to)
{
    return std::vector<float>(v.begin() + from, v.begin() + to);
}

// One print delivered as an editor session over one delivered file D, and
// the session that came back from the mix in 96 kHz edit units.
struct ReturnedPrint {
    std::string dir = TestEnv::MakeScratchDir("reconform-match");
    std::vector<float> delivered = ReturnedAudio::Bursts(6 * kRate, 71);
    std::string dPath = dir + "/D.wav";
    AafImportSession returned, delivery;
    ReconformProvenance print;
    ReconformSessionLoader loader = [this](const std::string&, AafImportSession& out) {
        out = delivery;
        return true;
    };

    ReturnedPrint()
    {
        EXPECT_TRUE(ReturnedAudio::Write(dPath, delivered));
        print.aafExport = true;
        print.printId = "matched-print";
        print.outputPath = dir + "/matched-print.aaf";
        EXPECT_TRUE(TestEnv::WriteBytes(print.outputPath, "aaf"));
    }
    // A delivered clip at printStart on the print, [src, src + len) of D, and
    // its returned clip at start (48 kHz samples) playing the returned audio.
    void Add(const std::vector<float>& audio, int rate, int64_t printStart, int64_t src, int64_t len, int64_t start)
    {
        const std::string name = Num::CFormat("Clip-t%09zu.wav", returned.clips.size() + 1);
        AafImportClip d;
        d.clipName = name;
        d.path = dPath;
        d.start = printStart;
        d.sourceOffset = src;
        d.length = len;
        d.rate = (double)kRate;
        delivery.clips.push_back(d);
        AafImportClip r;
        r.clipName = name;
        r.path = dir + "/R" + std::to_string(returned.clips.size()) + ".wav";
        EXPECT_TRUE(ReturnedAudio::Write(r.path, audio, rate));
        r.start = 2 * start;
        r.sourceOffset = 0;
        r.length = 2 * (int64_t)audio.size() * kRate / rate;
        r.rate = 2.0 * kRate;
        returned.clips.push_back(r);
    }
    void Locate(ReconformRun& run, int64_t budget = 0)
    {
        ReconformStartRun(run, returned, loader);
        if (budget > 0)
            run.audio.sampleBudget = budget;
        for (const AafImportClip& c : returned.clips)
            run.provenance[ReturnedClipKey(c)] = print;
        ReconformClassifyClips(run);
        ReconformLocatePrintClips(run);
        ReconformMatchPrintClips(run);
    }
};

TEST(ReconformMatch, PrintClipsLocatedThroughTheRun)
{
    ReturnedPrint p;
    const int64_t a = kRate, b = 3 * kRate, trim = 777, moved = 4800;
    const int64_t c = 4 * kRate, e = 5 * kRate;
    // Untouched but for a trimmed head, moved 0.1 s later.
    p.Add(Slice(p.delivered, a + trim, b), kRate, 10 * kRate, a, b - a, 10 * kRate + moved + trim);
    // Played backwards.
    std::vector<float> reversed = Slice(p.delivered, c, e);
    std::reverse(reversed.begin(), reversed.end());
    p.Add(reversed, kRate, 20 * kRate, c, e - c, 20 * kRate);
    // Bounced at 44.1 kHz: not compared.
    p.Add(std::vector<float>(44100, 0.25f), 44100, 30 * kRate, a, kRate, 30 * kRate);
    ReconformRun run;
    p.Locate(run);

    const Anchor& exact = run.anchors.at(0);
    EXPECT_EQ(exact.kind, 1);
    EXPECT_EQ(exact.score, 1.0);
    EXPECT_EQ(exact.move, moved);
    EXPECT_EQ(exact.printPos, 10 * kRate);
    EXPECT_EQ(exact.deliveredPath, p.dPath);
    // D's first sample sits where the clip's audio began, less its place in D.
    EXPECT_EQ(exact.deliveredZero, 10 * kRate + moved - a);
    EXPECT_EQ(exact.note, "");

    const Anchor& back = run.anchors.at(1);
    EXPECT_EQ(back.kind, 3);
    EXPECT_GT(back.score, 0.9);
    EXPECT_EQ(back.lag, c);
    EXPECT_EQ(back.usedEnd, e - c);
    EXPECT_EQ(back.returnedZero, 20 * kRate);
    EXPECT_EQ(back.deliveredOffset, c);
    EXPECT_EQ(back.move, 0);
    EXPECT_EQ(back.deliveredPath, p.dPath);

    const Anchor& rate = run.anchors.at(2);
    EXPECT_EQ(rate.kind, 0);
    EXPECT_FALSE(rate.found);
    EXPECT_EQ(rate.note, "the sample rates differ");
    EXPECT_EQ(rate.deliveredPath, "");
}

// A returned clip with no file of its own stands on its delivered file and
// is compared at that file's rate, whatever its session's units. A session
// that gave no offset into a file (a session text) plays it from the
// delivered clip's offset, past the handle before it; a session that gave
// one (an AAF whose media was not found) plays it from there.
TEST(ReconformMatch, ClipWithoutAFileStandsOnItsDeliveredFile)
{
    const int64_t handle = kRate, len = 2 * kRate, moved = 4800;
    const struct {
        bool offsetKnown;
        int64_t sourceOffset; // 96 kHz units, as the session holds it
        int64_t move;
    } cases[] = {
        {false, 0, moved},
        {true, 0, moved + handle},
        {true, 2 * handle, moved},
        {true, 2 * (handle + 480), moved - 480},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.offsetKnown << " " << k.sourceOffset);
        ReturnedPrint p;
        p.Add(Slice(p.delivered, handle, handle + len), kRate, 10 * kRate, handle, len, 10 * kRate + moved);
        AafImportClip& r = p.returned.clips[0];
        r.path.clear();
        r.sourceOffset = k.sourceOffset;
        r.sourceOffsetKnown = k.offsetKnown;
        ReconformRun run;
        p.Locate(run);

        EXPECT_EQ(run.printClips.at(0).returnedPath, run.printClips.at(0).delivered.path);
        const Anchor& a = run.anchors.at(0);
        EXPECT_EQ(a.rate, kRate);
        EXPECT_EQ(a.printPos, 10 * kRate);
        EXPECT_EQ(a.kind, 1);
        EXPECT_EQ(a.move, k.move);
        EXPECT_EQ(a.deliveredPath, p.dPath);
        // Where D's first sample sits on the session for the host pieces.
        EXPECT_EQ(a.deliveredZero, 10 * kRate + k.move - handle);
    }
}

// A delivered file past the run's budget is not compared: the clip keeps
// its edges and the plan says why.
TEST(ReconformMatch, DeliveredFilePastTheBudgetLeavesTheEdges)
{
    ReturnedPrint p;
    p.Add(Slice(p.delivered, kRate, 2 * kRate), kRate, 10 * kRate, kRate, kRate, 10 * kRate);
    ReconformRun run;
    p.Locate(run, kRate + 1000);

    const Anchor& a = run.anchors.at(0);
    EXPECT_EQ(a.kind, 0);
    EXPECT_EQ(a.note, "the delivered file is gone");
    ASSERT_EQ(run.plan.warnings.size(), 1u);
    EXPECT_EQ(run.plan.warnings[0], "audio comparison budget reached at \"D.wav\" - placed by its edges");
}

// The matching runs on the job's thread while the window reads the
// transform counters for nothing but display; under ThreadSanitizer this
// shows the two share nothing unguarded.
TEST(ReconformMatch, MatchingBesideAReadingThread)
{
    ReturnedPrint p;
    p.Add(ReturnedAudio::LowPass(Slice(p.delivered, kRate, 3 * kRate), 0.7f), kRate, 10 * kRate, kRate, 2 * kRate,
          10 * kRate);
    ReconformRun run;
    std::thread job([&] { p.Locate(run); });
    int64_t seen = 0;
    for (int i = 0; i < 1000; ++i)
        seen = std::max(seen, AudioMatch::g_transformStats.largestSize.load(std::memory_order_relaxed));
    job.join();
    EXPECT_EQ(run.anchors.at(0).kind, 2);
    EXPECT_GE(seen, 0);
}

// Clips are matched two at a time; each anchor is the same as when they
// are matched one by one.
TEST(ReconformMatch, SameAnchorsAtAnyThreadCount)
{
    ReturnedPrint p;
    for (int k = 0; k < 5; ++k) {
        const int64_t from = kRate / 2 + k * kRate;
        std::vector<float> audio = Slice(p.delivered, from, from + kRate / 2);
        if (k % 3 == 1)
            audio = ReturnedAudio::LowPass(audio, 0.7f);
        else if (k % 3 == 2)
            std::reverse(audio.begin(), audio.end());
        p.Add(audio, kRate, 10 * kRate * (k + 1), from, kRate / 2, 10 * kRate * (k + 1) + 96 * k);
    }
    std::vector<Anchor> seen[2];
    for (unsigned threads : {1u, 2u}) {
        SeamPins::HardwareThreads pin(threads);
        ReconformRun run;
        p.Locate(run);
        for (const auto& [index, a] : run.anchors)
            seen[threads - 1].push_back(a);
    }
    ASSERT_EQ(seen[0].size(), 5u);
    ASSERT_EQ(seen[1].size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Anchor &one = seen[0][i], &two = seen[1][i];
        EXPECT_EQ(one.kind, i % 3 == 0 ? 1 : i % 3 == 1 ? 2 : 3);
        EXPECT_EQ(one.kind, two.kind);
        EXPECT_EQ(one.score, two.score);
        EXPECT_EQ(one.move, two.move);
        EXPECT_EQ(one.lag, two.lag);
        EXPECT_EQ(one.deliveredZero, two.deliveredZero);
        EXPECT_EQ(one.note, two.note);
    }
}

} // namespace
