// The clip loop's multichannel roads over small generated sources: a clip
// kept at its source's channels lands on the seats of its roles, a clip on
// a 5.1 or 7.1 delivery track ships one file per layout seat, and a road
// that cannot finish leaves neither rows nor files behind for the stereo
// and mono roads that follow. Sources put their channel and frame into each
// sample (exact in 24 bits), so every file can be checked sample by sample.
#include "export/aaf/AAFMultichannelRoads.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "export/DeliveryFit.h"
#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/ExportWriteFailures.h"
#include "export/OfflineRender.h"
#include "export/aaf/AAFClipLoop.h"
#include "export/aaf/AAFClipPlan.h"
#include "export/aaf/AAFClipTable.h"
#include "export/aaf/AAFWriter.h"
#include "export/aaf/CompHandles.h"
#include "export/ExportAAF.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/TrackLayout.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "tests/export/aaf/AAFTestFile.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavFixture.h"
#include "tests/support/TestLayout.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

namespace {

// Sources, renders and files in these tests all use this rate, so a time in seconds turns into a
// frame count by one multiplication: an offset of 0.25 s is frame 12000.
constexpr int kMcRate = 48000;
// One over the square root of two, the -3 dB gain. Two copies of a signal at this gain carry the
// power of one, since 2 x 0.7071² is 1.
constexpr float kMcHalfPower = 0.70710677f;

// Channel c at source frame f: distinct per channel, exact in 24 bits.
float McValue(int64_t f, int c) { return (float)((double)(c + 1) / 16.0 + (double)(f % 100000) / 2097152.0); }

// Returns the samples interleaved, or an empty vector when the file cannot be opened; in that case
// the channel count is left as the caller set it. The path goes through ExportCurrentPath because
// most tests read their files before the export's transaction is committed.
std::vector<float> McRead(const std::string& path, int* channels = nullptr)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(ExportCurrentPath(path).c_str(), SFM_READ, &info);
    if (!f)
        return {};
    // The buffer is sized in samples, frames times channels, while sf_readf_float below counts in
    // frames. Mixing the two units up would overrun the buffer or leave part of it unread for a
    // multichannel file.
    std::vector<float> out((size_t)(info.frames * info.channels));
    sf_readf_float(f, out.data(), info.frames);
    sf_close(f);
    if (channels)
        *channels = info.channels;
    return out;
}

// These globals outlive a test. McSession calls this when it is built and again when it goes, so a
// fault hook, a failure reason or a clip counter set by one test cannot change the result of the
// next.
void McResetGlobals()
{
    g_exportFailReason.clear();
    g_exportCancel.store(false);
    g_exportCacheFallbackClips.store(0);
    g_exportSlowClips.clear();
    g_exportDeliveredClips.clear();
    g_exportEssenceEQ.store(false);
    FileOps::g_faultHook = nullptr;
}

// A single output track carrying all the seats. The roles stay empty here: which seat a channel
// takes is worked out from the width, for example the centre at position 1 of a track six wide.
LaneOut McCombined(int32_t first, int32_t width)
{
    LaneOut l;
    l.firstTrack = first;
    l.trackCount = 1;
    l.combined = true;
    l.width = width;
    return l;
}

// One mono output track per role, numbered upwards from first, so with first 3 the third role is
// on track 5. The track count has to be read before the roles are moved out of the parameter.
LaneOut McSeparate(int32_t first, std::vector<Downmix::Role> roles)
{
    LaneOut l;
    l.firstTrack = first;
    l.trackCount = (int32_t)roles.size();
    l.roles = std::move(roles);
    return l;
}

// Layout order, which is also the channel order of a WAV with mask 0x3F. It is not the order on a
// combined track, L C R Ls Rs LFE, so index k here sits at position 0, 2, 1, 5, 3, 4 there; the
// tests below repeat that table.
const std::vector<Downmix::Role> kMc51 = {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs};

// A small export around one call of the clip loop. A test adds sources and blocks, sets lanes and
// formats, then calls Loop, which builds the run from these fields and leaves the rows in
// run.table. The files written belong to tx until CommitAndList puts them in place. Entry i of
// blocks and entry i of cache describe the same clip, and Loop relies on that pairing.
struct McSession {
    LayerList blocks;
    std::vector<CachedAudio> cache;
    std::vector<std::string> buses{"FX A"};
    std::vector<SyncEvent> events;
    AudioMixerState mixer;
    std::string dir;
    AAFExportRun run;
    // Made anew by each Loop, so every call of the clip loop writes into a transaction of its own.
    std::unique_ptr<ExportCleanup> tx;
    std::string out;
    // The key is the track number of the blocks, while firstTrack inside the lane is the output
    // track. The two need not agree: several tests put block track 0 on output track 3.
    std::map<int32_t, LaneOut> lanes;
    // Also keyed by block track. The tests use 1 for a pair, 2 for 5.1 and 3 for 7.1, and the
    // value has to suit the lane given for the same track.
    std::map<int32_t, int32_t> formats;
    bool sourceChannels = false;
    bool handles = false;
    // In seconds. The tests pick powers of two such as 0.015625, which a float holds exactly, so
    // the handle is a whole number of frames: 0.015625 x 48000 = 750.
    float handleLength = 0.0f;
    // The place for a test to swap the run's hooks. It starts as a function that does nothing
    // because Loop calls it without a check, and calling an empty std::function throws.
    std::function<void(AAFExportRun&)> configure = [](AAFExportRun&) {};

    McSession()
    {
        McResetGlobals();
        dir = TestEnv::MakeScratchDir("mcroads");
        FileOps::MkDir(dir + "/Audio Files");
    }
    // The transaction is ended by hand here instead of with the other members, so that it is gone
    // before the globals are cleared.
    ~McSession()
    {
        tx.reset();
        McResetGlobals();
    }

    // Writes a float WAV whose samples follow McValue and returns its path. Without a mask the
    // file keeps the plain container and names no speaker positions; with one it becomes a WAVEX
    // file, whose mask ties each channel to a speaker. The length is cut to whole frames, so 0.5 s
    // gives 24000.
    std::string Source(const std::string& name, int channels, double seconds, uint32_t mask = 0)
    {
        WavFixture::Spec s = WavFixture::FloatSpec(channels, kMcRate, (int64_t)(seconds * kMcRate),
                                                   [](int64_t f, int c) { return McValue(f, c); });
        if (mask) {
            s.container = WavFixture::Container::WavEx;
            s.channelMask = mask;
        }
        return WavFixture::WriteChecked(dir + "/" + name, s);
    }

    // A plain block of `frames` frames over [offset, offset + frames) of its
    // source, rendered as the source's channel 0 (and 1 when stereo).
    int Add(const std::string& name, const std::string& source, float offset, int32_t frames, bool stereo,
            int32_t track = 0)
    {
        ResultBlock r;
        r.name = name;
        r.filepath = source;
        // Two seconds into the session, so rows are expected to start at frame 96000.
        r.startTime = 2.0f;
        r.sourceOffset = offset;
        // Equal lengths on the timeline and in the source mean normal speed. The varispeed test
        // changes sourceDuration afterwards to break that equality.
        r.duration = r.sourceDuration = (float)frames / (float)kMcRate;
        r.track = track;
        r.fmt = stereo ? 1 : 0;
        r.eventIdx = -1;
        blocks.push_back(r);
        CachedAudio a;
        a.resultIndex = (int32_t)blocks.size() - 1;
        a.frames = frames;
        a.stereo = stereo;
        // Rounded rather than cut, because an offset such as 0.1 has no exact float. 0.1f times
        // 48000 comes to slightly more than 4800, and another offset could come out slightly less,
        // where cutting would shift the whole expected render by one frame.
        const int64_t o = std::llround((double)offset * kMcRate);
        a.left.resize((size_t)frames);
        for (int32_t f = 0; f < frames; f++)
            a.left[(size_t)f] = McValue(o + f, 0);
        if (stereo) {
            a.right.resize((size_t)frames);
            for (int32_t f = 0; f < frames; f++)
                a.right[(size_t)f] = McValue(o + f, 1);
        }
        // The cache entry goes in right after its block, so the index returned below is valid for
        // both lists. A push can move the vector's storage, so a reference taken into cache before
        // another Add must not be used after it.
        cache.push_back(std::move(a));
        return (int)blocks.size() - 1;
    }

    // Builds the run from scratch, runs the clip loop with its console output captured in out, and
    // returns the loop's own verdict. The table is checked for consistency whatever that verdict
    // is, so a test that provokes a failure also proves that the rows left behind still agree with
    // each other.
    bool Loop()
    {
        run = AAFExportRun{};
        run.blocks = &blocks;
        run.cache = &cache;
        run.cacheReady = true;
        run.busNames = &buses;
        run.events = &events;
        run.fillVirtual = true;
        run.sourceChannels = sourceChannels;
        run.sampleRate = kMcRate;
        run.sessionDir = dir;
        run.audioFilesDir = dir + "/Audio Files";
        // Name() builds the expected file names from the same token. The two must stay equal, or
        // no row would be found by its name.
        run.printToken = "~TW1234ABCD";
        run.handles = handles;
        run.handleLength = handleLength;
        run.mixer = &mixer;
        run.lanes = lanes;
        run.layoutFormat = formats;
        // Each lane is told to the run twice: by block track for the clip loop, and for combined
        // lanes by output track with its channel count. Multichannel output is switched on here
        // only if a combined lane exists; a session of separate tracks leaves it as the run had
        // it.
        for (const auto& [track, lane] : lanes) {
            run.firstTrack[track] = lane.firstTrack;
            if (lane.combined) {
                run.multichannel.trackChannels[lane.firstTrack] = lane.width;
                run.multichannel.enabled = true;
            }
        }
        // Called after the defaults are in place, so a test can override them, and before the
        // seats are resolved below, so that a replaced resolveSeats already answers for this run.
        configure(run);
        const size_t n = blocks.size();
        // One entry per block, with -1 for none. The loop below points each block at the cache
        // entry of the same index, while firstFoldComp stays at -1.
        run.rendered.firstCache.assign(n, -1);
        run.rendered.firstCacheWithAudio.assign(n, -1);
        run.rendered.firstFoldComp.assign(n, -1);
        run.clips.assign(n, ClipSeats{});
        for (size_t i = 0; i < n; i++) {
            run.rendered.firstCache[i] = run.rendered.firstCacheWithAudio[i] = (int32_t)i;
            run.clips[i].used = true;
            // Only a session that keeps source channels asks for seats up front. A source that
            // yields a count of zero is left marked as unresolved, so the clip has no seats to fan
            // out to.
            if (run.sourceChannels) {
                run.clips[i].seats = run.resolveSeats(blocks[i].filepath);
                run.clips[i].seatsResolved = run.clips[i].seats.count > 0;
            }
        }
        tx = std::make_unique<ExportCleanup>();
        testing::internal::CaptureStdout();
        const bool ok = AAFClipLoop(run);
        out = testing::internal::GetCapturedStdout();
        // The message after EXPECT_TRUE is built only when the check fails, so faults[0] is not
        // touched when the list is empty.
        const std::vector<std::string> faults = AAFClipTableFaults(run.table, &run.multichannel, false);
        EXPECT_TRUE(faults.empty()) << faults[0];
        // Group keys and seats run parallel to the table's rows. A road that takes its rows back
        // has to shorten these lists too, otherwise every later clip would read the seat of
        // another row.
        EXPECT_EQ(run.multichannel.groupKeys.size(), run.table.Rows());
        EXPECT_EQ(run.multichannel.seats.size(), run.table.Rows());
        return ok;
    }

    // The file name the export should give block i. The suffix includes the extension, as in
    // ".Ls.wav", and src selects the name used for files that hold the whole source instead of the
    // clip's region.
    std::string Name(int i, const std::string& suffix, bool src = false) const
    {
        return AAFEssenceFileName(AAFBusLabel(blocks[(size_t)i], buses), i, src,
                                  AAFClipBaseName(blocks[(size_t)i], "~TW1234ABCD"), suffix);
    }
    // Finds the first row with this name, or -1. A fill clip repeats one name over its chunks, so
    // there the result is the row of the first chunk listed.
    int Row(const std::string& name) const
    {
        for (size_t k = 0; k < run.table.Rows(); k++)
            if (run.table.clipNames[k] == name)
                return (int)k;
        return -1;
    }
    std::vector<std::string> Names() const { return run.table.clipNames; }

    // Puts the files in place and lists what the folder holds.
    std::set<std::string> CommitAndList()
    {
        // The commit comes before the listing so that the folder shows the final names. The
        // iterator takes an error code, so a folder that cannot be opened gives an empty set
        // instead of an exception.
        EXPECT_TRUE(tx->Commit());
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir + "/Audio Files", ec))
            names.insert(e.path().filename().string());
        return names;
    }
    // As a set, the names of chunks that share one file collapse into one entry, which makes the
    // result comparable with a folder listing.
    std::set<std::string> RowFiles() const
    {
        std::set<std::string> names(run.table.clipNames.begin(), run.table.clipNames.end());
        return names;
    }
};

// Every sample of file equals want(frame) within tolerance.
void McExpectSamples(const std::string& path, int64_t frames, const std::function<float(int64_t)>& want,
                     double tolerance = 1e-6)
{
    // Starting at zero makes an unopened file fail the channel check below, since McRead then
    // leaves the count alone. The assertions leave only this helper; the calling test goes on. The
    // default tolerance of 1e-6 is wider than a 24-bit step of about 1.2e-7, which leaves room for
    // samples scaled by a gain.
    int channels = 0;
    const std::vector<float> got = McRead(path, &channels);
    ASSERT_EQ(channels, 1) << path;
    ASSERT_EQ((int64_t)got.size(), frames) << path;
    for (int64_t f = 0; f < frames; f++)
        ASSERT_NEAR(got[(size_t)f], want(f), tolerance) << path << " frame " << f;
}

// The outside readers and the checker agree the file is a mono 24-bit WAV
// of frames at 48 kHz.
void McExpectReadable(const std::string& path, int64_t frames)
{
    // The path is given to the tools as it stands, without ExportCurrentPath, so the files must
    // have been committed before this is called.
    const std::string fr = std::to_string(frames);
    const std::string info = TestShell::Run("sndfile-info '" + path + "'");
    EXPECT_NE(info.find("Frames      : " + fr), std::string::npos) << path;
    EXPECT_NE(info.find("Sample Rate : 48000"), std::string::npos) << info;
    const std::string ff = TestShell::Run("ffprobe -v error -show_streams '" + path + "'");
    EXPECT_NE(ff.find("\nchannels=1\n"), std::string::npos) << ff;
    EXPECT_NE(ff.find("bits_per_sample=24"), std::string::npos) << ff;
    EXPECT_NE(ff.find("duration_ts=" + fr), std::string::npos) << ff;
    const std::string mi = TestShell::Run("mediainfo --Output=JSON '" + path + "'");
    EXPECT_NE(mi.find("\"Channels\": \"1\""), std::string::npos) << mi;
    EXPECT_NE(mi.find("\"BitDepth\": \"24\""), std::string::npos) << mi;
    EXPECT_NE(mi.find("\"SamplingCount\": \"" + fr + "\""), std::string::npos) << mi;
    int status = -1;
    const std::string sox = TestShell::Run("sox --i -s '" + path + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(sox.find(fr), std::string::npos) << sox;
    const auto check = DeliveryTest::Check(path);
    ASSERT_FALSE(check.empty()) << "wavcheck refused " << path;
    EXPECT_EQ(DeliveryTest::First(check, "fmt.channels"), "1");
    EXPECT_EQ(DeliveryTest::First(check, "fmt.rate"), "48000");
    EXPECT_EQ(DeliveryTest::First(check, "fmt.bits"), "24");
    // Mono at 24 bits takes three bytes a frame, so 2400 frames must give 7200 bytes of audio
    // data.
    EXPECT_EQ(DeliveryTest::First(check, "data.bytes"), std::to_string(frames * 3));
}

// The LFE share the seat matrix gives a block on a layout format.
float McLfe(const ResultBlock& r, int32_t format) { return PlanWidthConversion(r, format).subLayer ? 0.3162278f : 0.0f; }

// True only when all the command line tools are present. The caller skips its test otherwise, so a
// machine without them does not report a failure.
bool McHaveReaders()
{
    for (const char* tool : {"sndfile-info", "ffprobe", "mediainfo", "sox", "python3"})
        if (!TestShell::HaveTool(tool))
            return false;
    return true;
}

} // namespace

// [SECTION] source-native roads

TEST(AAFMultichannelRoads, SourceChannelsLandOnTheSeatsOfTheirRoles)
{
    // What one source channel should become. The seat counts positions on a combined track, but on
    // separate tracks it is the index of the role in the lane, so LFE is seat 5 on a combined 5.1
    // track and seat 3 on the separate ones.
    struct Leg {
        const char* suffix;
        int32_t track, seat;
    };
    struct Case {
        const char* what;
        int channels;
        uint32_t mask;
        LaneOut lane;
        int32_t format;
        std::vector<Leg> legs; // in the source's channel order
    };
    // File order of a 7.1 WAVEX: FL FR FC LFE BL BR SL SR; its back pair
    // plays the rear surrounds, its side pair the surrounds.
    const Case cases[] = {
        {"5.1 on combined 5.1", 6, 0x3F, McCombined(3, 6), 2,
         {{".L", 3, 0}, {".R", 3, 2}, {".C", 3, 1}, {".LFE", 3, 5}, {".Ls", 3, 3}, {".Rs", 3, 4}}},
        {"5.1 on combined 7.1", 6, 0x3F, McCombined(3, 8), 3,
         {{".L", 3, 0}, {".R", 3, 2}, {".C", 3, 1}, {".LFE", 3, 7}, {".Ls", 3, 3}, {".Rs", 3, 4}}},
        {"5.1 on separate tracks", 6, 0x3F, McSeparate(3, kMc51), 2,
         {{".L", 3, 0}, {".R", 4, 1}, {".C", 5, 2}, {".LFE", 6, 3}, {".Ls", 7, 4}, {".Rs", 8, 5}}},
        {"7.1 on combined 7.1", 8, 0x63F, McCombined(3, 8), 3,
         {{".L", 3, 0}, {".R", 3, 2}, {".C", 3, 1}, {".LFE", 3, 7}, {".Lrs", 3, 5}, {".Rrs", 3, 6}, {".Ls", 3, 3},
          {".Rs", 3, 4}}},
    };
    // The mask alone decides what the back pair means. Mask 0x3F holds FL FR FC LFE BL BR, and
    // with no side pair present the back channels play Ls and Rs. Mask 0x63F adds SL and SR, so
    // the same back channels become Lrs and Rrs, and the files keep the source's channel order
    // while the seats change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        McSession s;
        const std::string src = s.Source("wide.wav", c.channels, 1.0, c.mask);
        s.sourceChannels = true;
        s.handles = true;
        s.handleLength = 0.015625f; // 750 frames each side, inside the source
        s.lanes[0] = c.lane;
        s.formats[0] = c.format;
        const int i = s.Add("Door", src, 0.25f, 6000, true);
        ASSERT_TRUE(s.Loop()) << g_exportFailReason;
        ASSERT_EQ(s.run.table.Rows(), c.legs.size());
        for (size_t k = 0; k < c.legs.size(); k++) {
            const Leg& leg = c.legs[k];
            SCOPED_TRACE(leg.suffix);
            const int row = s.Row(s.Name(i, std::string(leg.suffix) + ".wav"));
            ASSERT_GE(row, 0) << testing::PrintToString(s.Names());
            EXPECT_EQ(s.run.table.tracks[(size_t)row], leg.track);
            EXPECT_EQ(s.run.multichannel.seats[(size_t)row], leg.seat);
            // The block index sits above the low 20 bits, which number the chunks of a fill clip.
            // A plain region is one chunk, so all its legs share this one key, which ties them
            // together as one multichannel clip.
            EXPECT_EQ(s.run.multichannel.groupKeys[(size_t)row], (int64_t)i << 20);
            EXPECT_EQ(s.run.table.sourceOffsets[(size_t)row], 750);
            EXPECT_EQ(s.run.table.fileLengths[(size_t)row], 750 + 6000 + 750);
            EXPECT_FLOAT_EQ(s.run.table.gains[(size_t)row], 1.0f);
            // The region begins at 0.25 x 48000 = 12000 and the head reaches 750 frames back, so
            // the file's first sample is source frame 11250. Source channel k is compared with the
            // leg at index k, which catches swapped channels.
            McExpectSamples(s.run.table.files[(size_t)row], 7500,
                            [&](int64_t f) { return McValue(12000 - 750 + f, (int)k); });
        }
    }
}

// Calls AAFNativeLegs directly to walk through its choices. L and R are roles of the lane and take
// tracks 4 and 5. Ls is not, but otherSeatTracks names track 9 for it, with seat 0. The last
// channel is found in neither place and takes its own index 3: track 4 + 3 and seat 3, with a
// suffix made from its name.
TEST(AAFMultichannelRoads, NativeLegsFallBackToOtherSeatsThenToTheirOwnIndex)
{
    LaneOut lane = McSeparate(4, {Downmix::L, Downmix::R});
    // The key is the seat's name, not its role number.
    lane.otherSeatTracks["Ls"] = 9;
    AAFClipWork clip;
    clip.lane = &lane;
    clip.firstTrack = 4;
    ClipSeats seats;
    seats.seatsResolved = true;
    seats.seats.count = 4;
    seats.seats.roles = {Downmix::L, Downmix::R, Downmix::Ls, Downmix::Other};
    seats.seats.names = {"L", "R", "Ls", "Mic"};
    const std::vector<AAFNativeLeg> legs = AAFNativeLegs(clip, seats);
    ASSERT_EQ(legs.size(), 4u);
    const struct {
        const char* suffix;
        int32_t track, seat;
    } want[4] = {{".L", 4, 0}, {".R", 5, 1}, {".Ls", 9, 0}, {".Mic", 7, 3}};
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(legs[(size_t)k].channel, k);
        EXPECT_EQ(legs[(size_t)k].suffix, want[k].suffix);
        EXPECT_EQ(legs[(size_t)k].target.track, want[k].track);
        EXPECT_EQ(legs[(size_t)k].target.seat, want[k].seat);
    }

    // One seat: the centre of a combined 5.1 track with the mono suffix;
    // without any lane the first track.
    const LaneOut five = McCombined(2, 6);
    // The clip holds only a pointer, so the lane has to live as long as the calls below use it.
    clip.lane = &five;
    clip.firstTrack = 2;
    clip.combined = true;
    clip.monoSuffix = ".C";
    // The roles and names still have four entries; it is the count that decides how many legs come
    // out.
    seats.seats.count = 1;
    std::vector<AAFNativeLeg> one = AAFNativeLegs(clip, seats);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].suffix, ".C");
    EXPECT_EQ(one[0].target.track, 2);
    // The centre is the second position in the combined order L C R Ls Rs LFE.
    EXPECT_EQ(one[0].target.seat, 1);
    // With no lane there is no layout to look a seat up in, so the single leg stays on the clip's
    // first track at seat 0.
    clip.lane = nullptr;
    clip.combined = false;
    clip.monoSuffix = "";
    one = AAFNativeLegs(clip, seats);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].suffix, "");
    EXPECT_EQ(one[0].target.track, 2);
    EXPECT_EQ(one[0].target.seat, 0);
}

// A track two wide has no centre seat, so the one channel is written to both sides. The halving of
// power is left to the row's gain: the samples in both files equal the source unscaled, and the
// gain of 0.7071 brings the pair back to the power of one mono clip.
TEST(AAFMultichannelRoads, MonoSourceOnAPairedCentreShipsChannelZeroTwice)
{
    McSession s;
    const std::string src = s.Source("mono.wav", 1, 0.5);
    s.sourceChannels = true;
    s.lanes[0] = McCombined(0, 2);
    s.formats[0] = 1;
    const int i = s.Add("Hit", src, 0.1f, 2400, false);
    ASSERT_TRUE(s.Loop()) << g_exportFailReason;
    ASSERT_EQ(s.run.table.Rows(), 2u);
    const char* sides[2] = {".L.wav", ".R.wav"};
    for (int k = 0; k < 2; k++) {
        const int row = s.Row(s.Name(i, sides[k]));
        ASSERT_GE(row, 0) << sides[k];
        EXPECT_EQ(s.run.multichannel.seats[(size_t)row], k);
        // A mono render shipped twice keeps its power.
        EXPECT_FLOAT_EQ(s.run.table.gains[(size_t)row], kMcHalfPower);
        McExpectSamples(s.run.table.files[(size_t)row], 2400, [](int64_t f) { return McValue(4800 + f, 0); });
    }
}

// Each leg is a single file holding the whole source, and the three chunks are three rows pointing
// into it. That is why six files answer for 18 rows, and why every row reports a file length of
// 24000 frames instead of the length of its chunk.
TEST(AAFMultichannelRoads, LoopFillFansOutOneRowPerChunkPerLeg)
{
    McSession s;
    const std::string src = s.Source("quad.wav", 6, 0.5, 0x3F);
    s.sourceChannels = true;
    s.lanes[0] = McCombined(0, 6);
    s.formats[0] = 2;
    const int i = s.Add("Rain", src, 0.0f, 9000, true);
    s.blocks[(size_t)i].procMode = ProcMode::Fill;
    s.blocks[(size_t)i].deconOffset = 0.5f; // files of the whole source are placed without it
    CachedAudio& a = s.cache[(size_t)i];
    a.fillChunks.push_back({0, 4000, 0});
    a.fillChunks.push_back({1000, 3000, 500});
    a.fillChunks.push_back({2000, 3000, 500});
    ASSERT_TRUE(s.Loop()) << g_exportFailReason;
    ASSERT_EQ(s.run.table.Rows(), 18u); // 3 chunks x 6 legs
    const int row = s.Row(s.Name(i, ".LFE.wav", true));
    ASSERT_GE(row, 0);
    // A set, so its size also proves that the three chunks got three different keys. Two chunks
    // sharing a key would be taken for one group.
    std::set<int64_t> keys;
    for (size_t k = 0; k < 18; k++)
        if (s.run.table.clipNames[k] == s.Name(i, ".LFE.wav", true)) {
            keys.insert(s.run.multichannel.groupKeys[k]);
            EXPECT_EQ(s.run.multichannel.seats[k], 5);
            EXPECT_EQ(s.run.table.fileLengths[k], 24000); // the whole source
        }
    EXPECT_EQ(keys, (std::set<int64_t>{(int64_t)i << 20, ((int64_t)i << 20) + 1, ((int64_t)i << 20) + 2}));
    EXPECT_EQ(s.run.table.starts[(size_t)row], 2 * kMcRate);
    // Channel 3 of a file with mask 0x3F is the LFE. The check starts at source frame 0 because
    // these files have no region cut out of them.
    McExpectSamples(s.run.table.files[(size_t)row], 24000, [](int64_t f) { return McValue(f, 3); });
    // The time stamp inside the file must name the block's own start, 2 s or frame 96000. A
    // deconOffset of 0.5 s that leaked in would move it by 24000 frames.
    const auto m = DeliveryTest::Check(ExportCurrentPath(s.run.table.files[(size_t)row]));
    EXPECT_EQ(DeliveryTest::First(m, "bext.time_reference"), std::to_string(2 * kMcRate));
}

// A source-native region under varispeed: every channel read with its
// handles is resampled by the ratio and the head scaled by it. Long enough
// for the resampler to split the work over its worker threads.
TEST(AAFMultichannelRoads, RegionUnderVarispeedResamplesEveryLeg)
{
    SeamPins::HardwareThreads pin(4); // the resampler's workers run on any machine
    McSession s;
    // A slow ramp per channel, exact in floats, that a resampler keeps.
    const std::string src = WavFixture::WriteChecked(
        s.dir + "/ramp.wav", WavFixture::FloatSpec(2, kMcRate, 10 * kMcRate, [](int64_t f, int c) {
            // The ramp rises by 1/8388608 a frame, so over ten seconds it gains less than 0.06 and
            // both channels stay far from full scale. Reading it faster only makes it steeper,
            // which lets the expected value be written as a formula.
            return (float)((double)(c + 1) / 16.0 + (double)f / 8388608.0);
        }));
    s.sourceChannels = true;
    s.handles = true;
    s.handleLength = 1.0f;
    s.lanes[0] = McSeparate(0, {Downmix::L, Downmix::R});
    s.formats[0] = 1;
    // 7.5 s of source from 2 s play in 5 s at 1.5 times the speed.
    const int i = s.Add("Wind", src, 2.0f, 5 * kMcRate, true);
    // 7.5 s of source in 5 s gives the ratio 1.5. The pitch on the next line is the same ratio in
    // semitones, about 7.02, so speed and pitch agree as they do under varispeed.
    s.blocks[(size_t)i].sourceDuration = 7.5f;
    s.blocks[(size_t)i].pitchShift = 12.0f * std::log2(1.5f);
    ASSERT_TRUE(s.Loop()) << g_exportFailReason;
    ASSERT_EQ(s.run.table.Rows(), 2u);
    const char* sides[2] = {".L.wav", ".R.wav"};
    for (int c = 0; c < 2; c++) {
        SCOPED_TRACE(sides[c]);
        const int row = s.Row(s.Name(i, sides[c]));
        ASSERT_GE(row, 0);
        EXPECT_EQ(s.run.table.tracks[(size_t)row], c);
        // A 1 s head becomes (int)(48000 / 1.5 + 0.5); 1 s + 7.5 s + 0.5 s of source in 6 s.
        EXPECT_EQ(s.run.table.sourceOffsets[(size_t)row], 32000);
        // In source frames the file covers 48000 of head, 360000 of body and 24000 of tail, since
        // the source ends 0.5 s after the region. Divided by 1.5 these are 32000, 240000 and
        // 16000, together 288000.
        EXPECT_EQ(s.run.table.fileLengths[(size_t)row], 288000);
        EXPECT_EQ(s.run.table.lengths[(size_t)row], 5 * kMcRate);
        const std::vector<float> x = McRead(s.run.table.files[(size_t)row]);
        ASSERT_EQ(x.size(), 288000u);
        // The first and last 1000 frames are left out, because a resampling filter near an end has
        // no samples beyond it to work with. Frame f of the file stands for source frame 48000 +
        // 1.5 f: the region starts at 2 s and the head reaches back to 1 s.
        for (int64_t f = 1000; f < 287000; f += 4999)
            ASSERT_NEAR(x[(size_t)f], (double)(c + 1) / 16.0 + (48000.0 + 1.5 * (double)f) / 8388608.0, 1e-5) << f;
    }
}

// The planned seats and the file disagree, so the roads that fan out source channels cannot
// finish. Both blocks check that the clip still ships as an ordinary pair, and that nothing of the
// attempted fan-out stays in the table.
TEST(AAFMultichannelRoads, ChannelCountBeyondTheSeatsGivesWay)
{
    // The planning saw six seats; the file now holds two.
    auto six = [](const std::string&) {
        AAFSourceSeats seats;
        seats.count = 6;
        seats.roles = kMc51;
        seats.names = {"L", "R", "C", "LFE", "Ls", "Rs"};
        return seats;
    };
    {
        SCOPED_TRACE("fill fan-out: rolled back with its line, the whole-source road takes it");
        McSession s;
        const std::string src = s.Source("pair.wav", 2, 0.5);
        s.sourceChannels = true;
        s.lanes[0] = McCombined(0, 6);
        s.formats[0] = 2;
        s.configure = [&](AAFExportRun& run) { run.resolveSeats = six; };
        const int i = s.Add("Rain", src, 0.0f, 6000, true);
        s.blocks[(size_t)i].procMode = ProcMode::Fill;
        s.cache[(size_t)i].fillChunks.push_back({0, 6000, 0});
        ASSERT_TRUE(s.Loop()) << g_exportFailReason;
        EXPECT_NE(s.out.find("[Export] source-native fill fan-out failed mid-channel - rolled back, falling through\n"),
                  std::string::npos) << s.out;
        // The whole list is compared, in order, so a leftover row of the rolled-back legs would
        // show. The pair carries the whole-source names, the same ones the fan-out uses for its
        // own L and R legs.
        EXPECT_EQ(s.Names(), (std::vector<std::string>{s.Name(i, ".L.wav", true), s.Name(i, ".R.wav", true)}));
    }
    {
        SCOPED_TRACE("region: silently, the cached render ships");
        McSession s;
        const std::string src = s.Source("pair.wav", 2, 0.5);
        s.sourceChannels = true;
        s.lanes[0] = McCombined(0, 6);
        s.formats[0] = 2;
        s.configure = [&](AAFExportRun& run) { run.resolveSeats = six; };
        const int i = s.Add("Door", src, 0.1f, 2400, true);
        ASSERT_TRUE(s.Loop()) << g_exportFailReason;
        // This road gives way without printing anything, unlike the fill fan-out above, and the
        // names on the next line are those of region files.
        EXPECT_EQ(s.out.find("source-native"), std::string::npos) << s.out;
        EXPECT_EQ(s.Names(), (std::vector<std::string>{s.Name(i, ".L.wav"), s.Name(i, ".R.wav")}));
    }
}

TEST(AAFMultichannelRoads, FanOutFailingMidChannelLeavesNoFileWithoutARow)
{
    McSession s;
    const std::string src = s.Source("five.wav", 6, 0.5, 0x3F);
    s.sourceChannels = true;
    s.lanes[0] = McCombined(0, 6);
    s.formats[0] = 2;
    const int i = s.Add("Rain", src, 0.0f, 6000, true);
    s.blocks[(size_t)i].procMode = ProcMode::Fill;
    s.cache[(size_t)i].fillChunks.push_back({0, 3000, 0});
    s.cache[(size_t)i].fillChunks.push_back({100, 3100, 100});
    // The centre leg cannot be opened, after L and R were written.
    FileOps::g_faultHook = [](FileOps::Op op, const std::string& path) {
        return op == FileOps::Op::Open && path.find("src_") != std::string::npos &&
               path.find(".C.wav") != std::string::npos;
    };
    s.Loop(); // the writer's reason ends the call after the loop
    FileOps::g_faultHook = nullptr;
    EXPECT_NE(s.out.find("[Export] source-native fill fan-out failed mid-channel - rolled back, falling through\n"),
              std::string::npos) << s.out;
    // The whole-source road took the clip: two files, one row per chunk each.
    EXPECT_EQ(s.RowFiles(), (std::set<std::string>{s.Name(i, ".L.wav", true), s.Name(i, ".R.wav", true)}));
    // Two chunks for each of the two files. Any row beyond these four would belong to the fan-out
    // that was taken back.
    EXPECT_EQ(s.run.table.Rows(), 4u);
    // Compares the folder with the table in both directions: a file without a row and a row
    // without a file would each make the sets differ.
    EXPECT_EQ(s.CommitAndList(), s.RowFiles());
}

// A region treats a lost leg differently from a fill fan-out. The five other legs keep their rows,
// including Ls and Rs, which come after the LFE in channel order, and the loss is reported through
// the loop's result and the failure reason.
TEST(AAFMultichannelRoads, RegionLegThatCannotBeWrittenLosesOnlyItsRow)
{
    McSession s;
    const std::string src = s.Source("five.wav", 6, 0.5, 0x3F);
    s.sourceChannels = true;
    s.lanes[0] = McCombined(0, 6);
    s.formats[0] = 2;
    const int i = s.Add("Door", src, 0.1f, 2400, true);
    FileOps::g_faultHook = [](FileOps::Op op, const std::string& path) {
        return op == FileOps::Op::Open && path.find(".LFE.wav") != std::string::npos;
    };
    EXPECT_FALSE(s.Loop());
    FileOps::g_faultHook = nullptr;
    EXPECT_EQ(s.run.table.Rows(), 5u);
    EXPECT_EQ(s.Row(s.Name(i, ".LFE.wav")), -1);
    EXPECT_GE(s.Row(s.Name(i, ".Rs.wav")), 0);
    EXPECT_FALSE(g_exportFailReason.empty());
}

// [SECTION] layout roads

namespace {

// A scatter field of a distinct constant per seat, a few frames short of
// the render so the padding shows.
bool McFakeField(const ResultBlock&, const CachedAudio& audio, int, const Downmix::TargetLayout& layout,
                 std::vector<std::vector<float>>& seats)
{
    seats.clear();
    // Seat s holds 0.125 x (s + 1), from 0.125 for L up to 0.75 for Rs in 5.1, so a file on the
    // wrong seat shows at once. A render of 2400 frames gets 2390 here, and the last ten have to
    // be filled with silence by the caller.
    for (size_t s = 0; s < layout.roles.size(); s++)
        seats.push_back(std::vector<float>((size_t)audio.frames - 10, 0.125f * (float)(s + 1)));
    return true;
}

// Reports that no field could be made and leaves no seats, which sends a scatter clip on to the
// road that follows.
bool McNoField(const ResultBlock&, const CachedAudio&, int, const Downmix::TargetLayout&,
               std::vector<std::vector<float>>& seats)
{
    seats.clear();
    return false;
}

} // namespace

// The field comes in layout order while the rows need positions on the combined track, so the
// third seat of the field, the centre, must end up at position 1. Rows are looked up by name,
// which leaves their order in the table open.
TEST(AAFMultichannelRoads, ScatterFieldShipsOneFilePerSeat)
{
    McSession s;
    const std::string src = s.Source("grain.wav", 1, 0.5);
    s.lanes[0] = McCombined(0, 6);
    s.formats[0] = 2;
    const int i = s.Add("Gravel", src, 0.0f, 2400, true);
    s.blocks[(size_t)i].procMode = ProcMode::Scatter;
    s.configure = [](AAFExportRun& run) { run.scatterField = McFakeField; };
    ASSERT_TRUE(s.Loop()) << g_exportFailReason;
    // 5.1 layout order L R C LFE Ls Rs; positions on the combined track L C R Ls Rs LFE.
    const char* suffixes[6] = {".L.wav", ".R.wav", ".C.wav", ".LFE.wav", ".Ls.wav", ".Rs.wav"};
    const int32_t positions[6] = {0, 2, 1, 5, 3, 4};
    ASSERT_EQ(s.run.table.Rows(), 6u);
    for (int k = 0; k < 6; k++) {
        SCOPED_TRACE(suffixes[k]);
        const int row = s.Row(s.Name(i, suffixes[k]));
        ASSERT_GE(row, 0);
        EXPECT_EQ(s.run.multichannel.seats[(size_t)row], positions[k]);
        EXPECT_EQ(s.run.table.tracks[(size_t)row], 0);
        EXPECT_EQ(s.run.table.fileLengths[(size_t)row], 2400);
        EXPECT_EQ(s.run.table.sourceOffsets[(size_t)row], 0);
        McExpectSamples(s.run.table.files[(size_t)row], 2400,
                        [&](int64_t f) { return f < 2390 ? 0.125f * (float)(k + 1) : 0.0f; });
    }
}

// Here the run keeps its own scatter renderer. The expected field is computed by the test from the
// same block and the same placement values of the cache entry, so the files are compared with a
// second render instead of stored samples.
TEST(AAFMultichannelRoads, ScatterFieldOnTheRealRendererMatchesTheMonitorField)
{
    McSession s;
    const std::string tone = WavFixture::WriteFloat(s.dir + "/tone.wav", 1, kMcRate, 2.0, WavFixture::Sine(440, kMcRate));
    s.lanes[0] = McSeparate(2, kMc51);
    s.formats[0] = 2;
    const int i = s.Add("Gravel", tone, 0.0f, kMcRate, true);
    ResultBlock& r = s.blocks[(size_t)i];
    r.procMode = ProcMode::Scatter;
    r.duration = 1.0f;
    r.scatterParts.Edit().sources = {{tone, "", ""}};
    r.scatterParts.Edit().attack = 1;
    // One hit of 0.3 s, starting 0.1 s into a render of one second, so most of the file is silence
    // and a shifted render would not match.
    ScatterHit h;
    h.time = 0.1f;
    h.sliceStart = 0.5f;
    h.sliceLen = 0.3f;
    h.gain = 0.5f;
    h.pan = 0.3f;
    r.scatterParts.Edit().hits = {h};
    s.cache[(size_t)i].isScatterMix = true;
    ASSERT_TRUE(s.Loop()) << g_exportFailReason;

    const CachedAudio& a = s.cache[(size_t)i];
    std::vector<std::vector<float>> field;
    bool ambi = false;
    ASSERT_TRUE(AudioMixerState::LoadAudioScatterSpace(r, kMcRate, Downmix::GetTarget(Downmix::kTarget51),
                                                       a.scatterCentreX, a.scatterCentreY, a.scatterHalfWidth,
                                                       a.scatterHalfDepth, a.elevation, (ScaleType)a.scatterScale,
                                                       a.scatterRoot, field, ambi));
    ASSERT_EQ(field.size(), 6u);
    ASSERT_EQ(s.run.table.Rows(), 6u);
    const char* suffixes[6] = {".L.wav", ".R.wav", ".C.wav", ".LFE.wav", ".Ls.wav", ".Rs.wav"};
    // Counts the seats that carry sound. Without this a renderer that returned silence would agree
    // with itself and the test would pass.
    int lit = 0;
    for (int k = 0; k < 6; k++) {
        SCOPED_TRACE(suffixes[k]);
        const int row = s.Row(s.Name(i, suffixes[k]));
        ASSERT_GE(row, 0);
        EXPECT_EQ(s.run.table.tracks[(size_t)row], 2 + k); // separate tracks: f + position
        // The field may stop before the render does. It is filled up with zeros to 48000 frames,
        // as the file is expected to be.
        field[(size_t)k].resize(kMcRate, 0.0f);
        // 24-bit files: within one step of the field.
        McExpectSamples(s.run.table.files[(size_t)row], kMcRate,
                        [&](int64_t f) { return field[(size_t)k][(size_t)f]; }, 1.0 / 4194304.0);
        for (float v : field[(size_t)k])
            if (std::fabs(v) > 1e-4f) {
                lit++;
                break;
            }
    }
    EXPECT_GT(lit, 0);
}

// With the field refused, the cached mono render is spread over the seats by the block's matrix.
// The expected gains come from BuildBlockSeatMatrix itself, so this test covers the change of road
// and the writing, not the gains as such. A mono render has a single matrix row, hence rows[0].
TEST(AAFMultichannelRoads, FailedScatterFieldFallsToTheSeatMatrix)
{
    McSession s;
    const std::string src = s.Source("grain.wav", 1, 0.5);
    s.lanes[0] = McCombined(0, 6);
    s.formats[0] = 2;
    const int i = s.Add("Gravel", src, 0.0f, 2400, false);
    s.blocks[(size_t)i].procMode = ProcMode::Scatter;
    s.configure = [](AAFExportRun& run) { run.scatterField = McNoField; };
    ASSERT_TRUE(s.Loop()) << g_exportFailReason;
    const Downmix::TargetLayout five = Downmix::GetTarget(Downmix::kTarget51);
    const std::vector<std::vector<float>> rows =
        BuildBlockSeatMatrix(s.cache[(size_t)i], false, five, McLfe(s.blocks[(size_t)i], 2));
    ASSERT_EQ(s.run.table.Rows(), 6u);
    const char* suffixes[6] = {".L.wav", ".R.wav", ".C.wav", ".LFE.wav", ".Ls.wav", ".Rs.wav"};
    for (int k = 0; k < 6; k++) {
        const int row = s.Row(s.Name(i, suffixes[k]));
        ASSERT_GE(row, 0) << suffixes[k];
        const float g = rows[0][(size_t)k];
        McExpectSamples(s.run.table.files[(size_t)row], 2400, [&](int64_t f) { return g * McValue(f, 0); });
    }
}

namespace {

// A native render that reads the source's own channels as the fixture
// writes them: channel c at source frame f is McValue(f, c).
int g_mcNativeChannels = 4;
float g_mcNativeDrift = 0.0f; // added to the re-render with handles only
// The length of the first render. McFakeNative takes any other length for the re-render with
// handles, so this must equal the frame count passed to Add, or the drift would reach the first
// render as well.
int32_t g_mcNativeFirstFrames = 0;
std::vector<Downmix::Role> g_mcNativeRoles;

// Stands in for the native renderer and takes its settings from the globals above. McResetGlobals
// does not touch those, so each test sets all four before Loop. It renders audio.frames frames
// from the block's source offset, and so serves the re-render too, where the block begins earlier
// and the render is longer.
void McFakeNative(CachedAudio& audio, const ResultBlock& block, int rate)
{
    const int64_t o = std::llround((double)block.sourceOffset * rate);
    audio.nativeChannels.assign((size_t)g_mcNativeChannels, std::vector<float>((size_t)audio.frames));
    const float drift = audio.frames != g_mcNativeFirstFrames ? g_mcNativeDrift : 0.0f;
    for (int c = 0; c < g_mcNativeChannels; c++)
        for (int32_t f = 0; f < audio.frames; f++)
            audio.nativeChannels[(size_t)c][(size_t)f] = McValue(o + f, c) + drift;
    audio.nativeRoles = g_mcNativeRoles;
    audio.nativeLoaded = true;
}

} // namespace

// The mask names L, R and the back pair, and the resolver returns no seats, so the roles come from
// the render: L R Lrs Rrs. A 5.1 track has no rear seats, and rears without side surrounds move to
// Ls and Rs, positions 3 and 4. The centre and LFE have no source channel but still ship as silent
// files.
TEST(AAFMultichannelRoads, RearSurroundsOnlyShipAsSideSurrounds)
{
    McSession s;
    // L R Lrs Rrs by its mask.
    const std::string src = s.Source("quad.wav", 4, 0.5, 0x3 | 0x10 | 0x20);
    s.lanes[0] = McCombined(0, 6);
    s.formats[0] = 2;
    const int i = s.Add("Wind", src, 0.1f, 2400, true);
    g_mcNativeChannels = 4;
    g_mcNativeRoles = {Downmix::L, Downmix::R, Downmix::Lrs, Downmix::Rrs};
    g_mcNativeFirstFrames = 2400;
    g_mcNativeDrift = 0.0f;
    s.configure = [](AAFExportRun& run) {
        // Both hooks are needed: the first replaces the renderer, the second returns a count of
        // zero so that the fake's roles are used and not seats read from the file.
        run.nativeRender = McFakeNative;
        run.resolveSeats = [](const std::string&) { return AAFSourceSeats{}; };
    };
    ASSERT_TRUE(s.Loop()) << g_exportFailReason;
    ASSERT_EQ(s.run.table.Rows(), 6u);
    struct Want {
        const char* suffix;
        int position;
        int channel; // -1: silent seat
    };
    const Want wants[6] = {{".L.wav", 0, 0},    {".R.wav", 2, 1},  {".C.wav", 1, -1},
                           {".LFE.wav", 5, -1}, {".Ls.wav", 3, 2}, {".Rs.wav", 4, 3}};
    for (const Want& w : wants) {
        SCOPED_TRACE(w.suffix);
        const int row = s.Row(s.Name(i, w.suffix));
        ASSERT_GE(row, 0);
        EXPECT_EQ(s.run.multichannel.seats[(size_t)row], w.position);
        McExpectSamples(s.run.table.files[(size_t)row], 2400,
                        [&](int64_t f) { return w.channel < 0 ? 0.0f : McValue(4800 + f, w.channel); });
    }
}

TEST(AAFMultichannelRoads, NativeChannelsAreRoutedByRole)
{
    // L R C and a channel without a role: the unlabelled one reaches L and R
    // at -3 dB as the monitor routes it.
    McSession s;
    const std::string src = s.Source("lrc.wav", 4, 0.5);
    s.lanes[0] = McSeparate(0, kMc51);
    s.formats[0] = 2;
    const int i = s.Add("Crowd", src, 0.1f, 1200, true);
    g_mcNativeChannels = 4;
    g_mcNativeRoles = {Downmix::L, Downmix::R, Downmix::C, Downmix::Other};
    g_mcNativeFirstFrames = 1200;
    g_mcNativeDrift = 0.0f;
    s.configure = [](AAFExportRun& run) {
        run.nativeRender = McFakeNative;
        run.resolveSeats = [](const std::string&) { return AAFSourceSeats{}; };
    };
    ASSERT_TRUE(s.Loop()) << g_exportFailReason;
    ASSERT_EQ(s.run.table.Rows(), 6u);
    const float g = kMcHalfPower;
    // Finds the file of one seat and checks it against a formula. L should hold channel 0 plus
    // 0.7071 of channel 3, and R channel 1 plus the same share, while Ls stays silent. An
    // assertion in here ends the lambda, not the test.
    auto seat = [&](const char* suffix, std::function<float(int64_t)> want) {
        SCOPED_TRACE(suffix);
        const int row = s.Row(s.Name(i, suffix));
        ASSERT_GE(row, 0);
        McExpectSamples(s.run.table.files[(size_t)row], 1200, want);
    };
    seat(".L.wav", [&](int64_t f) { return McValue(4800 + f, 0) + g * McValue(4800 + f, 3); });
    seat(".R.wav", [&](int64_t f) { return McValue(4800 + f, 1) + g * McValue(4800 + f, 3); });
    seat(".C.wav", [&](int64_t f) { return McValue(4800 + f, 2); });
    seat(".Ls.wav", [](int64_t) { return 0.0f; });
}

// The native road on the real renderer: a 5.1 source's own channels read by
// LoadNativeForExport, each on its seat, and re-rendered with the handles
// the source allows (its body matches, so they are kept).
TEST(AAFMultichannelRoads, NativeChannelsOnTheRealRendererCarryTheirHandles)
{
    // sourceChannels stays false, which separates this from the legs kept at source channels: the
    // clip goes through the layout road, and the resolver and renderer are the run's own.
    McSession s;
    const std::string src = s.Source("five.wav", 6, 1.0, 0x3F);
    s.lanes[0] = McCombined(0, 6);
    s.formats[0] = 2;
    s.handles = true;
    s.handleLength = 0.015625f; // 750 frames each side, inside the source
    const int i = s.Add("Wind", src, 0.25f, 6000, true);
    ASSERT_TRUE(s.Loop()) << g_exportFailReason;
    ASSERT_EQ(s.run.table.Rows(), 6u);
    const int32_t positions[6] = {0, 2, 1, 5, 3, 4};
    for (int k = 0; k < 6; k++) {
        // The index k serves as layout seat and as source channel at once, because a file with
        // mask 0x3F stores its channels in the order of kMc51.
        const std::string suffix = AAFSeatSuffix(kMc51, k) + ".wav";
        SCOPED_TRACE(suffix);
        const int row = s.Row(s.Name(i, suffix));
        ASSERT_GE(row, 0);
        EXPECT_EQ(s.run.table.tracks[(size_t)row], 0);
        EXPECT_EQ(s.run.multichannel.seats[(size_t)row], positions[k]);
        EXPECT_EQ(s.run.table.sourceOffsets[(size_t)row], 750);
        EXPECT_EQ(s.run.table.fileLengths[(size_t)row], 7500);
        McExpectSamples(s.run.table.files[(size_t)row], 7500,
                        [&](int64_t f) { return McValue(12000 - 750 + f, k); });
    }
}

// The two drifts lie on either side of the tolerance for the body. With 0.0005 the re-render is
// accepted and the file grows to 750 + 6000 + 3000 frames; with 0.002 it is refused and the file
// holds the first render's 6000 frames without handles.
TEST(AAFMultichannelRoads, HandleReRenderIsKeptOnlyWhenItsBodyMatches)
{
    for (float drift : {0.0005f, 0.002f}) {
        SCOPED_TRACE(drift);
        McSession s;
        const std::string src = s.Source("quad.wav", 4, 1.0, 0x3 | 0x30);
        s.lanes[0] = McCombined(0, 6);
        s.formats[0] = 2;
        s.handles = true;
        // The head is limited by the source: 0.015625 s leaves 750 frames before the region where
        // 3000 were asked for. The tail has room for all 3000, so head and tail must be handled
        // separately.
        s.handleLength = 0.0625f; // 3000 frames; the region starts 750 frames in
        const int i = s.Add("Wind", src, 0.015625f, 6000, true);
        g_mcNativeChannels = 4;
        g_mcNativeRoles = {Downmix::L, Downmix::R, Downmix::Ls, Downmix::Rs};
        g_mcNativeFirstFrames = 6000;
        g_mcNativeDrift = drift;
        s.configure = [](AAFExportRun& run) {
            run.nativeRender = McFakeNative;
            run.resolveSeats = [](const std::string&) { return AAFSourceSeats{}; };
        };
        ASSERT_TRUE(s.Loop()) << g_exportFailReason;
        ASSERT_EQ(s.run.table.Rows(), 6u);
        const int row = s.Row(s.Name(i, ".Ls.wav"));
        ASSERT_GE(row, 0);
        const bool kept = drift < 0.001f;
        const int64_t head = kept ? 750 : 0, tail = kept ? 3000 : 0;
        EXPECT_EQ(s.run.table.sourceOffsets[(size_t)row], head);
        EXPECT_EQ(s.run.table.fileLengths[(size_t)row], head + 6000 + tail);
        McExpectSamples(s.run.table.files[(size_t)row], head + 6000 + tail, [&](int64_t f) {
            // Even when the handles are kept, the body is expected without drift. The re-render
            // supplies only the head and the tail, and the frames between them still come from the
            // first render, so a kept handle cannot change how the clip itself sounds.
            const bool body = f >= head && f < head + 6000;
            return McValue(750 - head + f, 2) + (body ? 0.0f : drift);
        });
    }
}

// The source path was never written, so the re-read with handles cannot succeed. The clip still
// ships from its cached render, counted once as a fallback. A cached render has nothing before or
// after the region, so the offset is 0 and the length 2400 despite the handles asked for.
TEST(AAFMultichannelRoads, SeatMatrixFallsBackToTheRenderWhenTheSourceIsGone)
{
    McSession s;
    s.lanes[0] = McCombined(0, 8);
    s.formats[0] = 3;
    s.handles = true;
    s.handleLength = 1.0f;
    const int i = s.Add("Door", s.dir + "/gone.wav", 0.1f, 2400, true);
    ASSERT_TRUE(s.Loop()) << g_exportFailReason;
    EXPECT_EQ(g_exportCacheFallbackClips.load(), 1);
    EXPECT_EQ(s.out.find("could not be re-read"), std::string::npos) << s.out;
    const Downmix::TargetLayout seven = Downmix::GetTarget(Downmix::kTarget71);
    // A stereo render gives two matrix rows, one for the left and one for the right channel, and
    // each seat is the sum of both at their own gains.
    const std::vector<std::vector<float>> rows =
        BuildBlockSeatMatrix(s.cache[(size_t)i], true, seven, McLfe(s.blocks[(size_t)i], 3));
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(s.run.table.Rows(), 8u);
    for (int k = 0; k < 8; k++) {
        const std::string suffix = AAFSeatSuffix(seven.roles, k) + ".wav";
        SCOPED_TRACE(suffix);
        const int row = s.Row(s.Name(i, suffix));
        ASSERT_GE(row, 0);
        EXPECT_EQ(s.run.multichannel.seats[(size_t)row], AAFCombinedSeatOf(8, seven.roles[(size_t)k]));
        EXPECT_EQ(s.run.table.sourceOffsets[(size_t)row], 0);
        const float gl = rows[0][(size_t)k], gr = rows[1][(size_t)k];
        McExpectSamples(s.run.table.files[(size_t)row], 2400,
                        [&](int64_t f) { return gl * McValue(4800 + f, 0) + gr * McValue(4800 + f, 1); });
    }
}

// The counterpart to the missing source: the file can be read, so no fallback is counted and the
// matrix is applied to the handles as well. The region starts at 6000, so the file begins at
// source frame 5250 and runs for 750 + 3000 + 750 = 4500 frames.
TEST(AAFMultichannelRoads, SeatMatrixReReadsTheSourceWithHandles)
{
    McSession s;
    const std::string src = s.Source("pair.wav", 2, 1.0);
    s.lanes[0] = McSeparate(0, kMc51);
    s.formats[0] = 2;
    s.handles = true;
    s.handleLength = 0.015625f; // 750 frames
    const int i = s.Add("Door", src, 0.125f, 3000, true);
    ASSERT_TRUE(s.Loop()) << g_exportFailReason;
    EXPECT_EQ(g_exportCacheFallbackClips.load(), 0);
    const Downmix::TargetLayout five = Downmix::GetTarget(Downmix::kTarget51);
    const std::vector<std::vector<float>> rows =
        BuildBlockSeatMatrix(s.cache[(size_t)i], true, five, McLfe(s.blocks[(size_t)i], 2));
    ASSERT_EQ(s.run.table.Rows(), 6u);
    for (int k = 0; k < 6; k++) {
        const int row = s.Row(s.Name(i, AAFSeatSuffix(five.roles, k) + ".wav"));
        ASSERT_GE(row, 0);
        EXPECT_EQ(s.run.table.sourceOffsets[(size_t)row], 750);
        EXPECT_EQ(s.run.table.tracks[(size_t)row], k);
        const float gl = rows[0][(size_t)k], gr = rows[1][(size_t)k];
        McExpectSamples(s.run.table.files[(size_t)row], 4500, [&](int64_t f) {
            return gl * McValue(6000 - 750 + f, 0) + gr * McValue(6000 - 750 + f, 1);
        });
    }
}

// The source is missing, so the clip takes the seat matrix from its render, and one seat's file
// then fails to open. Unlike a lost region leg, this takes back all six seats, since a layout with
// a hole in it is not shipped; the pair that replaces them uses the .L and .R names again.
TEST(AAFMultichannelRoads, SeatThatCannotBeWrittenTakesBackTheClipsSeatFiles)
{
    McSession s;
    s.lanes[0] = McCombined(0, 6);
    s.formats[0] = 2;
    const int i = s.Add("Door", s.dir + "/gone.wav", 0.1f, 2400, true);
    // Seat 3 of the combined track is Ls.
    FileOps::g_faultHook = [](FileOps::Op op, const std::string& path) {
        return op == FileOps::Op::Open && path.find(".Ls.wav") != std::string::npos;
    };
    s.Loop();
    FileOps::g_faultHook = nullptr;
    // The cached render took the clip as a pair on the front seats.
    EXPECT_EQ(s.RowFiles(), (std::set<std::string>{s.Name(i, ".L.wav"), s.Name(i, ".R.wav")}));
    // Proves that the seat files written before the failure are gone from the folder too, not just
    // from the table.
    EXPECT_EQ(s.CommitAndList(), s.RowFiles());
}

TEST(AAFMultichannelRoads, EveryKindOfSeatFileReadsBackInTheOutsideReaders)
{
    if (!McHaveReaders())
        GTEST_SKIP() << "the outside readers are not installed";
    // Every file comes from the same writer, so one per road and length
    // shows what the readers make of it; libsndfile reads every file in the
    // tests above.
    auto readBack = [](McSession& s, size_t rows, std::vector<size_t> picks) {
        ASSERT_TRUE(s.Loop()) << g_exportFailReason;
        ASSERT_EQ(s.run.table.Rows(), rows);
        // The readers open the final paths directly, so the files must be in place first.
        s.CommitAndList();
        for (size_t k : picks)
            McExpectReadable(s.run.table.files[k], s.run.table.fileLengths[k]);
    };
    {
        SCOPED_TRACE("source-native legs");
        McSession s;
        s.sourceChannels = true;
        s.handles = true;
        s.handleLength = 0.015625f;
        s.lanes[0] = McCombined(0, 6);
        s.formats[0] = 2;
        s.Add("Door", s.Source("five.wav", 6, 0.5, 0x3F), 0.1f, 2400, true);
        readBack(s, 6, {3});
    }
    {
        SCOPED_TRACE("source-native fill legs of the whole source");
        McSession s;
        s.sourceChannels = true;
        s.lanes[0] = McCombined(0, 6);
        s.formats[0] = 2;
        const int i = s.Add("Rain", s.Source("five.wav", 6, 0.5, 0x3F), 0.0f, 6000, true);
        s.blocks[(size_t)i].procMode = ProcMode::Fill;
        s.cache[(size_t)i].fillChunks = {{0, 3000, 0}, {100, 3100, 100}};
        // Two chunks on six legs make 12 rows, and the picks are the first and the last of them.
        readBack(s, 12, {0, 11});
    }
    {
        SCOPED_TRACE("native channels on a layout track, with handles");
        McSession s;
        s.handles = true;
        s.handleLength = 0.015625f;
        s.lanes[0] = McCombined(0, 6);
        s.formats[0] = 2;
        s.Add("Wind", s.Source("five.wav", 6, 0.5, 0x3F), 0.1f, 2400, true);
        readBack(s, 6, {0, 5});
    }
    {
        SCOPED_TRACE("seat matrix with handles, scatter field");
        McSession s;
        const std::string pair = s.Source("pair.wav", 2, 0.5);
        s.lanes[0] = McCombined(0, 6);
        // The combined track takes up output track 0 alone, whatever its width, so the separate
        // seats can begin at track 1.
        s.lanes[1] = McSeparate(1, kMc51);
        s.formats[0] = s.formats[1] = 2;
        s.handles = true;
        s.handleLength = 0.015625f;
        s.Add("Door", pair, 0.1f, 2400, true, 0);
        const int g = s.Add("Gravel", pair, 0.0f, 2400, false, 1);
        s.blocks[(size_t)g].procMode = ProcMode::Scatter;
        s.configure = [](AAFExportRun& run) { run.scatterField = McFakeField; };
        readBack(s, 12, {0, 11});
    }
}

// Block 0 is folded into block 1, and the comp's handles have to be built from that member because
// the comp's native channels cover only the region. Whether the member counts as a sub layer
// decides if those handles carry anything on the LFE, so both cases run with nothing but the band
// weights changed.
TEST(AAFMultichannelRoads, FoldCompOfASubLayerGetsLfeInItsHandles)
{
    for (bool sub : {true, false}) {
        SCOPED_TRACE(sub ? "sub layer first" : "ordinary layer first");
        McSession s;
        const std::string src = s.Source("boom.wav", 1, 3.0);
        s.lanes[0] = McCombined(0, 6);
        s.formats[0] = 2;
        s.handles = true;
        s.handleLength = 0.5f;
        // The member, folded into block 1; the mixer holds its render at the
        // same cache position as the run does.
        const int m = s.Add("Boom", src, 1.0f, kMcRate, false);
        ResultBlock& member = s.blocks[(size_t)m];
        member.fitRole = 1;
        // The index the comp will get from the next Add, so the comp must be the second block
        // added.
        member.fitComp = 1;
        const float bands[5] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        const float flat[5] = {0.2f, 0.2f, 0.2f, 0.2f, 0.2f};
        std::copy(std::begin(sub ? bands : flat), std::end(sub ? bands : flat), member.bandWeights);
        s.cache[(size_t)m].start = s.cache[(size_t)m].nominalStart = member.startTime;
        s.cache[(size_t)m].duration = member.duration;
        // Makes sure the weights really produce the case under test. All the weight in the first
        // band makes a sub layer, an even spread does not; if that rule changed, the checks below
        // would be testing something else. It is also the last use of member before the next Add.
        ASSERT_EQ(PlanWidthConversion(member, 2).subLayer, sub);

        const int c = s.Add("Comp", src, 1.0f, kMcRate, true);
        s.blocks[(size_t)c].fitRole = 2;
        s.blocks[(size_t)c].fmt = 2;
        CachedAudio& comp = s.cache[(size_t)c];
        comp.start = comp.nominalStart = s.blocks[(size_t)c].startTime;
        comp.nativeRoles = kMc51;
        // A constant per seat, from 0.0625 to 0.375, so the body of each file is easily told from
        // the handles around it, which carry the member's signal.
        for (int k = 0; k < 6; k++)
            comp.nativeChannels.push_back(std::vector<float>((size_t)kMcRate, 0.0625f * (float)(k + 1)));
        comp.nativeLoaded = true;

        s.mixer.sampleRate = kMcRate;
        // The mixer takes copies, so this has to come after the comp's native channels are filled
        // in. The order is that of the cache, which keeps the indexes in toCache valid for the
        // mixer as well.
        for (const CachedAudio& a : s.cache) {
            s.mixer.blocks.push_back(a);
            s.mixer.blockFadeIn.push_back(0.05f);
            s.mixer.blockFadeOut.push_back(0.05f);
        }
        ASSERT_TRUE(s.Loop()) << g_exportFailReason;
        ASSERT_EQ(s.run.table.Rows(), 6u);

        const std::vector<int32_t> toCache = {0, 1};
        // The expected handles come from the same builder the road uses, given the LFE gain the
        // case should lead to: 0.3162278, which is -10 dB, for a sub layer and zero otherwise. A
        // road that passed the wrong gain would differ on the LFE file.
        const CompHandles want = BuildCompHandles(s.blocks, c, comp, s.mixer, kMcRate, 0.5f,
                                                  sub ? 0.3162278f : 0.0f, &toCache);
        ASSERT_EQ(want.headFrames, kMcRate / 2);
        ASSERT_EQ(want.head.size(), 6u);
        const int32_t positions[6] = {0, 2, 1, 5, 3, 4};
        float lfePeak = 0.0f;
        for (int k = 0; k < 6; k++) {
            const std::string suffix = AAFSeatSuffix(kMc51, k) + ".wav";
            SCOPED_TRACE(suffix);
            const int row = s.Row(s.Name(c, suffix));
            ASSERT_GE(row, 0);
            EXPECT_EQ(s.run.multichannel.seats[(size_t)row], positions[k]);
            EXPECT_EQ(s.run.table.sourceOffsets[(size_t)row], want.headFrames);
            const int64_t h = want.headFrames, t = want.tailFrames;
            // Each file is the head, 48000 frames of the seat's constant and the tail, with no
            // gap. Where the two joins lie follows from the builder's frame counts, not from the
            // handle length asked for, so a shorter tail would be followed too.
            McExpectSamples(s.run.table.files[(size_t)row], h + kMcRate + t, [&](int64_t f) {
                if (f < h)
                    return want.head[(size_t)k][(size_t)f];
                if (f >= h + kMcRate)
                    return want.tail[(size_t)k][(size_t)(f - h - kMcRate)];
                return 0.0625f * (float)(k + 1);
            });
            // Index 3 of kMc51 is the LFE. The peak of its head decides the check after the loop.
            if (k == 3)
                for (float v : want.head[3])
                    lfePeak = std::max(lfePeak, std::fabs(v));
        }
        // The LFE handle carries the member only when it is a sub layer.
        if (sub)
            EXPECT_GT(lfePeak, 0.01f);
        else
            EXPECT_EQ(lfePeak, 0.0f);
    }
}

// [SECTION] into the AAF

namespace {

// The master mob names under the nth channel combiner of tree, in order.
std::vector<std::string> McCombinerInputs(const std::string& tree, int nth = 0)
{
    // Reads the printed tree, one component to a line. A source clip gives the name in its ref, or
    // a question mark when it has none, and a filler gives an empty string, so an unfilled seat
    // keeps its place in the order. The first line of another kind ends the inputs. The list is
    // empty when there is no nth combiner.
    std::vector<std::string> names;
    size_t at = tree.find("op=\"Audio Channel Combiner\"");
    for (int k = 0; k < nth && at != std::string::npos; k++)
        at = tree.find("op=\"Audio Channel Combiner\"", at + 1);
    if (at == std::string::npos)
        return names;
    at = tree.find('\n', at);
    while (at != std::string::npos && at + 1 < tree.size()) {
        const size_t end = tree.find('\n', at + 1);
        const std::string line = tree.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (line.find("SourceClip") != std::string::npos) {
            const size_t q = line.find("ref=\"");
            names.push_back(q == std::string::npos ? "?" : line.substr(q + 5, line.find('"', q + 5) - q - 5));
        } else if (line.find("Filler") != std::string::npos) {
            names.push_back("");
        } else {
            break;
        }
        at = end;
    }
    return names;
}

} // namespace

// Follows the rows on into the AAF. On a combined track the order of the combiner's inputs is what
// says which file plays on which speaker, so the names must come out as L C R Ls Rs and so on,
// while the layout roads work in the order L R C LFE.
TEST(AAFMultichannelRoads, CombinedTracksReachTheAAFWithTheirSeatsInOrder)
{
    struct Case {
        const char* what;
        int32_t width, format;
        bool native;
        std::vector<std::string> seatOrder;
    };
    const Case cases[] = {
        {"5.1 source channels with handles", 6, 2, true, {".L", ".C", ".R", ".Ls", ".Rs", ".LFE"}},
        {"7.1 seat matrix", 8, 3, false, {".L", ".C", ".R", ".Ls", ".Rs", ".Lrs", ".Rrs", ".LFE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        McSession s;
        s.sourceChannels = c.native;
        s.handles = true;
        s.handleLength = 0.015625f;
        s.lanes[0] = McCombined(0, c.width);
        s.formats[0] = c.format;
        // The native case needs a real six-channel source for its legs. The other starts from a
        // stereo pair and lets the matrix fill eight seats.
        const std::string src = c.native ? s.Source("five.wav", 6, 0.5, 0x3F) : s.Source("pair.wav", 2, 0.5);
        const int i = s.Add("Door", src, 0.125f, 3000, true);
        ASSERT_TRUE(s.Loop()) << g_exportFailReason;
        ASSERT_EQ(s.run.table.Rows(), c.seatOrder.size());
        // Puts the audio files under their final names before an AAF is written that refers to
        // them.
        s.CommitAndList();

        const AAFClipTable& t = s.run.table;
        const std::string path = s.dir + "/multichannel-" + std::to_string(c.width) + ".aaf";
        ExportCleanup aafTx; // the AAF goes through its own transaction, as in an export
        testing::internal::CaptureStdout();
        const bool wrote = BuildAAFFileWithHandles(path, t.files, t.clipNames, t.starts, t.lengths, t.sourceOffsets,
                                                   t.fileLengths, t.tracks, {"FX A"}, kMcRate, t.fadeIns, t.fadeOuts,
                                                   {}, t.automation, t.gains, &s.run.multichannel, 24.0f, 0.0f, false);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(wrote) << log;
        ASSERT_TRUE(aafTx.Commit());
        const AAFTestFile::Readings r = AAFTestFile::Check(path);
        EXPECT_EQ(r.failure, "");
        std::vector<std::string> want;
        for (const std::string& suffix : c.seatOrder)
            want.push_back(s.Name(i, suffix + ".wav"));
        EXPECT_EQ(McCombinerInputs(AAFTestFile::Tree(path)), want) << AAFTestFile::Tree(path);
    }
}

// A whole session export: one bus whose first track is 5.1 and second 7.1,
// a stereo clip on each, multichannel tracks on. The AAF keeps the strict
// rules and each combined track lists its seat files in seat order; it is
// left under a name of its own for the maintainers' outside readers.
TEST(AAFMultichannelRoads, ASessionExportCombinesFiveOneAndSevenOneTracks)
{
    // Called by hand because this test drives the whole export without a McSession.
    McResetGlobals();
    const std::string dir = TestEnv::MakeScratchDir("mcexport");
    const std::string pair = WavFixture::WriteChecked(
        dir + "/pair.wav", WavFixture::FloatSpec(2, kMcRate, kMcRate, [](int64_t f, int c) { return McValue(f, c); }));

    TrackLayout layout;
    layout.busCount = 1;
    layout.buses[0] = TrackLayout::Bus{};
    // The two tracks of the bus carry the formats 2 and 3, the same numbers the other tests give
    // for 5.1 and 7.1.
    SetTestBus(layout.buses[0], "FX", 2, {{1, 2, "5.1"}, {1, 3, "7.1"}});
    for (int p = 0; p < TrackLayout::kMaxBuses; p++)
        layout.busOrder[p] = p;

    LayerList blocks;
    AudioMixerState m;
    for (int t = 0; t < 2; t++) {
        ResultBlock r;
        r.name = t == 0 ? "Door" : "Slam";
        r.filepath = pair;
        r.group = 0;
        r.track = t;
        r.groupTrack = t;
        r.fmt = 1;
        r.eventIdx = 0;
        r.startTime = 1.0f + (float)t;
        r.sourceOffset = 0.25f;
        r.duration = r.sourceDuration = 0.25f;
        blocks.push_back(r);
        CachedAudio c;
        // The cache entry carries the uid of its block as well as its index, so the two belong
        // together by either.
        c.uid = r.uid;
        c.start = r.startTime;
        c.duration = r.duration;
        c.frames = kMcRate / 4;
        c.resultIndex = t;
        c.stereo = true;
        for (int32_t f = 0; f < c.frames; f++) {
            // The region starts at 0.25 s, so the render's first sample is source frame 12000.
            // These values must match what the file holds there, as they stand for the same audio.
            c.left.push_back(McValue(12000 + f, 0));
            c.right.push_back(McValue(12000 + f, 1));
        }
        m.blocks.push_back(std::move(c));
    }
    m.cacheReady.store(true);
    std::vector<SyncEvent> events{SyncEvent{}};
    std::vector<UserShape> shapes;
    std::vector<std::string> buses{"FX"};
    std::vector<std::string> recipes{std::string()};
    std::vector<ExportedFile> files;
    testing::internal::CaptureStdout();
    const bool ok = ExportAAF(dir, blocks, m, kMcRate, buses, true, 0.015625f, 25.0f, 3600.0f, false, -1.0f, events,
                              shapes, false, -1.0f, false, 10.0f, 0.0f, false, nullptr, 0.0f, true, false, "Surround Reel",
                              recipes, files, "1.0", nullptr, nullptr, &layout, true, false, nullptr, nullptr);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << g_exportFailReason << "\n" << log;
    const std::string aaf = dir + "/Surround Reel/Surround Reel.aaf";
    EXPECT_EQ(AAFTestFile::Check(aaf).failure, "");
    const std::string tree = AAFTestFile::Tree(aaf);
    const std::vector<std::vector<std::string>> want = {
        {".L", ".C", ".R", ".Ls", ".Rs", ".LFE"},
        {".L", ".C", ".R", ".Ls", ".Rs", ".Lrs", ".Rrs", ".LFE"},
    };
    for (int t = 0; t < 2; t++) {
        SCOPED_TRACE(t);
        // The first combiner in the tree is expected to be the 5.1 track and the second the 7.1
        // track, so the order of the tracks is checked along with the seats.
        const std::vector<std::string> got = McCombinerInputs(tree, t);
        ASSERT_EQ(got.size(), want[(size_t)t].size()) << tree;
        for (size_t k = 0; k < got.size(); k++) {
            const std::string end = want[(size_t)t][k] + ".wav";
            EXPECT_NE(got[k].find(t == 0 ? "_000_Door" : "_001_Slam"), std::string::npos) << got[k];
            // The length is tested first because the subtraction in the comparison would wrap
            // around for a name shorter than the ending.
            EXPECT_TRUE(got[k].size() > end.size() && got[k].compare(got[k].size() - end.size(), end.size(), end) == 0)
                << got[k] << " should end in " << end;
        }
    }
    McResetGlobals();
}
