// WAV delivery: the call's set-up and refusals, the naming helpers, the
// reverb stem, the mixdown and the stems. The tracks and clips passes are in
// DeliveryTracks.cpp.
//
// [SECTION] helpers of a call
// [SECTION] mixdown
// [SECTION] stems
// [SECTION] ExportWAV
#include "export/ExportWAV.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "documents/PrintIdentity.h"
#include "dsp/Downmix.h"
#include "dsp/ReverbParams.h"
#include "export/BwfPrintStamp.h"
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportWriteFailures.h"
#include "export/LayoutRender.h"
#include "export/MasterLimiter.h"
#include "export/NeverClip.h"
#include "export/OfflineRender.h"
#include "export/ReverbStem.h"
#include "export/WavExportCall.h"
#include "model/ResultBlock.h"
#include "model/TrackLayout.h"
#include "platform/FileOps.h"
#include "platform/Files.h"

#include <cmath>
#include <cstdio>
#include <new>

// Turns the cached audio blocks of a timeline into 24-bit WAV files: one mix, one file per bus, or
// the output of the tracks and clips passes. ExportWAV checks folder, disk space, length and
// cache, fills one WavExportCall, and WavRunPass hands that shared object to the pass picked by
// params.kind. For a file written here the order is fixed: stamp a new identity, build the name
// from it, write, then record, which also clears the stamp. Written files are tracked by a single
// ExportCleanup, so a pass that returns before Commit has its files rolled back.
int g_wavExportAllocsLeft = -1;
// When true, the mixdown, the stems and the reverb stem are rendered into full-length buffers
// before writing; when false they go through the blocked writers. A change to the sound of one
// route has to be made in the other as well.
bool g_wavExportWholeBuffers = false;

// [SECTION] helpers of a call

PrintIdentity WavExportCall::StampNewPrint(const char* operation, int channels)
{
    // The flag is sticky: one invalid identity marks the whole call, even if later ones are valid,
    // and ExportWAV then reports zero files. The stamp has to be set before the file is written
    // and stays in force until RecordWrittenFile clears it.
    PrintIdentity id = MintPrintIdentity();
    noPrintIdentity = noPrintIdentity || !id.Valid();
    SetBwfPrintStamp(id, operation, params.version.c_str(), rate, channels);
    return id;
}

// Also called after a failed write, with an empty path, because clearing the stamp must happen
// either way; otherwise this file's stamp would still be set after its write is over. Adding to
// the job's list is optional and needs params.files, a path and a valid identity.
void WavExportCall::RecordWrittenFile(const PrintIdentity& id, const std::string& path, const char* kind,
                                      int channels, const char* channelLayout, double durationSec, double t0,
                                      int eventIndex)
{
    ClearBwfPrintStamp();
    // The job keys prints by identity: a file without one is not listed.
    if (!params.files || path.empty() || !id.Valid())
        return;
    ExportedFile f;
    f.path = path;
    f.identity = id;
    f.kind = kind;
    f.channelLayout = channelLayout;
    f.channels = channels;
    f.sampleRate = rate;
    f.bitDepth = 24;
    f.durationSec = durationSec;
    f.t0 = t0;
    f.eventIndex = eventIndex;
    params.files->push_back(std::move(f));
}

// The token goes on after UniqueFileName has picked the name, so the set of used names holds names
// without tokens.
std::string WavExportCall::WithPrintToken(const std::string& name, const PrintIdentity& id) const
{
    if (!params.tokenInNames || id.printToken.empty())
        return name;
    return name + " " + id.printToken;
}

// Folds only A to Z. Bytes of accented UTF-8 letters pass through unchanged, so names that differ
// only in the case of such a letter count as different.
static std::string WavLowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

// Compares without ASCII case, since on a case-insensitive disk "FX" and "fx" are the same file.
// With "Mix - FX" taken, "Mix - fx" becomes "Mix - fx 2" and a further one "Mix - fx 3". It knows
// only the names claimed through this call and does not look into the folder.
std::string WavExportCall::UniqueFileName(const std::string& name)
{
    std::string candidate = name;
    for (int n = 2; names.count(WavLowerAscii(candidate)); n++)
        candidate = name + " " + std::to_string(n);
    names.insert(WavLowerAscii(candidate));
    return candidate;
}

float WavExportCall::BusGain(int bus) const
{
    // Out-of-range buses are clamped rather than refused: -1 reads the gain of bus 0 and 20 reads
    // that of bus 15.
    const int b = bus < 0 ? 0 : (bus > 15 ? 15 : bus);
    return mixer.busGain[b];
}

// On success every channel holds count zeros, which the renderers rely on because they add into
// the buffers. On failure bufs is empty, the reason is noted and the caller only has to return.
// Negative sizes are treated as zero.
bool WavExportCall::AllocBuffers(std::vector<std::vector<float>>& bufs, int channels, int64_t count, const char* what)
{
    bool ok = true;
    // The counter makes a chosen allocation fail on purpose. It counts calls, not channels: at 2
    // the next two calls succeed and the third fails, which also sets it back to -1, the value
    // that switches it off.
    if (g_wavExportAllocsLeft == 0) {
        g_wavExportAllocsLeft = -1;
        ok = false;
    } else if (g_wavExportAllocsLeft > 0) {
        g_wavExportAllocsLeft--;
    }
    if (ok) {
        try {
            // Each channel zeroed in place: a filled pattern copied into every
            // channel touches the memory twice, and a long delivery's buffers are
            // hundreds of megabytes of fresh pages.
            bufs.clear();
            // The vector was cleared just before, so these channels are new and empty; resizing
            // channels that still held samples would keep the old audio instead of zeroing it.
            bufs.resize((size_t)(channels < 0 ? 0 : channels));
            for (std::vector<float>& b : bufs)
                b.resize((size_t)(count < 0 ? 0 : count));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (ok)
        return true;
    bufs.clear();
    bufs.shrink_to_fit();
    char text[160];
    // Four bytes per float sample: two channels of 28,800,000 frames (ten minutes at 48 kHz) are
    // reported as 220 MB.
    std::snprintf(text, sizeof(text), "not enough memory to render the %s (%.0f MB) - WAV export stopped", what,
                  (double)channels * (double)count * 4.0 / 1048576.0);
    NoteExportFailReason(text);
    return false;
}

void WavExportCall::ScaleToMixLoudness(std::vector<std::vector<float>>& bufs) const
{
    // Takes the gain from the parameters, so stems match the mix only if the caller passes on the
    // value an earlier mixdown reported. A non-finite gain, or one within the epsilon of 1, leaves
    // the samples untouched.
    const float g = params.mixLoudnessGain;
    if (!std::isfinite(g) || std::fabs(g - 1.0f) < kLoudnessGainEpsilon)
        return;
    for (std::vector<float>& b : bufs)
        for (float& v : b)
            v *= g;
}

// Moves a start time to the nearest whole frame. The frame rate is held as q/d so that fractional
// rates stay exact: 29.97 rounds to 30, differs from it by 0.03, and becomes 30000/1001. A start
// of 10.0 s is then 299.7 frames, rounds to 300 and returns 10.01 s.
double SnapTimecodeStart(double timecodeStart, double frameRate)
{
    // Written as a negated test so that a NaN rate is caught along with zero and negative ones;
    // the start is then returned unsnapped.
    if (!(frameRate > 0.0))
        return timecodeStart;
    double r = frameRate;
    // An infinite or subnormal rate gets past the test above but cannot be used in the division,
    // so 24 takes its place.
    if (!std::isnormal(r))
        r = 24.0;
    const double n = std::nearbyint(r);
    // Rates that round to 0 or 1 use a base of 1, which keeps q above zero for the division at the
    // end.
    const double base = n >= 2.0 ? n : 1.0;
    const bool fractional = std::fabs(r - base) > 0.01;
    const double q = fractional ? base * 1000.0 : base;
    const double d = fractional ? 1001.0 : 1.0;
    const double frames = std::isfinite(timecodeStart) ? std::round(timecodeStart * q / d) : 0.0;
    return frames * d / q;
}

bool WavWriteMultiInFileOrder(const std::string& path, std::vector<std::vector<float>>& seats, int targetIndex,
                              int rate, double start, const char* description, const char* ixml)
{
    // The renderers keep seats in the layout's memory order; a file with a
    // channel mask carries them by ascending mask bit (7.1 puts its rears
    // before its sides), so the seats are reordered for the write and back.
    const Downmix::TargetLayout& target = Downmix::TargetRef(targetIndex);
    std::vector<int> order;
    Downmix::FileChannelOrder(target, order);
    std::vector<std::vector<float>> file(seats.size());
    // order[i] is the seat that becomes file channel i: with an order of 0, 2, 1, file channel 1
    // takes seat 2. Swapping vectors exchanges their storage without copying samples, so seats is
    // emptied during the write.
    for (size_t i = 0; i < order.size() && i < seats.size(); i++)
        file[i].swap(seats[(size_t)order[i]]);
    const bool ok = WriteBWFMulti(path, file, target.channelMask, rate, start, description, target.ambisonic,
                                  target.stampChannelMask, ixml);
    // Repeating the same swaps puts each buffer back in its seat, on failure too, so the caller's
    // memory order holds again after the call.
    for (size_t i = 0; i < order.size() && i < seats.size(); i++)
        file[i].swap(seats[(size_t)order[i]]);
    return ok;
}

// The levels step of the mixdown: loudness on request, then the master
// limiter and the true-peak ceiling, always. The loudness gain given is
// reported for the stems and tracks.
static void WavMixdownLevels(const WavExportCall& call, std::vector<std::vector<float>>& bufs)
{
    const WavExportParams& p = call.params;
    float given = 1.0f;
    if (call.params.layoutIndex == Downmix::kTargetStereo) {
        float* left = bufs[0].data();
        float* right = bufs[1].data();
        if (p.normalizeLoudness) {
            const float g = LUFSNormalizeGain(left, right, call.frames, call.rate, p.loudnessTarget);
            // A gain this close to 1 is neither applied nor reported; given stays at exactly 1.
            if (std::fabs(g - 1.0f) >= kLoudnessGainEpsilon) {
                for (int64_t i = 0; i < call.frames; i++) {
                    left[i] *= g;
                    right[i] *= g;
                }
                given = g;
            }
        }
        ApplyMasterLimiter(call.mixer, left, right, call.frames, call.rate);
        ApplyTruePeakCeiling(left, right, call.frames);
    } else {
        if (p.normalizeLoudness)
            given = ApplyLUFSNormalizeMulti(bufs, call.frames, call.rate, p.loudnessTarget,
                                            &Downmix::TargetRef(p.layoutIndex));
        ApplyMasterLimiterMulti(call.mixer, bufs, call.frames, call.rate);
        ApplyTruePeakCeilingMulti(bufs, call.frames);
    }
    // Only the loudness gain is reported, not what the limiter or the ceiling took off. It is
    // written even when it is 1, so the caller never reads a stale value.
    if (p.appliedLoudnessGain)
        *p.appliedLoudnessGain = given;
}

// [SECTION] mixdown

static int WavMixdownStereo(WavExportCall& call)
{
    std::vector<std::vector<float>> lr;
    if (!call.AllocBuffers(lr, 2, call.frames, "mixdown"))
        return 0;
    float* out[2] = {lr[0].data(), lr[1].data()};
    const auto& blocks = call.mixer.blocks;
    for (size_t i = 0; i < blocks.size(); i++)
        RenderBlockToBufferN(blocks[i], (int)i, call.mixer, out, 2, call.frames, call.rate,
                             call.BusGain(blocks[i].bus) * call.masterGain, call.start, 0.0f, 0, 0.0f, false, false,
                             nullptr, nullptr, false);
    const ReverbParams* rv = call.params.reverb;
    // The reverb is added before the levels step so that loudness, limiter and ceiling see the
    // complete mix. If the reverb render returns false, the mixdown goes on dry and is not treated
    // as failed.
    if (rv && rv->enabled) {
        std::vector<float> rl, rr;
        if (RenderReverbStem(call.mixer, *rv, call.rate, call.duration, call.start, rl, rr, nullptr)) {
            // The reverb can be longer or shorter than the mix, so only the overlap is added: with
            // 480,000 mix frames and 600,000 reverb frames the last 120,000 are dropped.
            const size_t n = std::min(rl.size(), (size_t)call.frames);
            for (size_t i = 0; i < n; i++) {
                lr[0][i] += rl[i];
                lr[1][i] += i < rr.size() ? rr[i] : 0.0f;
            }
        }
    }
    WavMixdownLevels(call, lr);

    // The identity is made before the name because its token may be part of the name, which serves
    // both as file name and as description.
    const PrintIdentity id = call.StampNewPrint("mixdown", 2);
    const std::string name = call.WithPrintToken(call.base, id);
    const std::string path = call.outDir + "/" + name + ".wav";
    const bool ok = WriteBWFStereo(path, lr[0].data(), lr[1].data(), call.frames, call.rate, call.timeRef,
                                   name.c_str(), call.fileIXML);
    call.RecordWrittenFile(id, ok ? path : std::string(), "mixdown", 2, "stereo", (double)call.frames / call.rate,
                           call.timeRef, -1);
    if (!ok)
        return 0;
    // The file is tracked only once it has been written in full. From here until Commit succeeds,
    // the transaction will still remove it.
    call.cleanup->TrackFile(path);
    std::printf("[ExportWAV] Mixdown written to %s\n", path.c_str());
    if (!call.cleanup->Commit())
        return 0;
    return call.written + 1;
}

// Renders the blocks chosen by take into the seats of the call's target, with
// the halo bed when the diffuse amount asks for it.
template <class Take>
static bool WavRenderToTarget(WavExportCall& call, std::vector<std::vector<float>>& seats, const char* what,
                              Take&& take)
{
    const Downmix::TargetLayout& target = Downmix::TargetRef(call.params.layoutIndex);
    if (!call.AllocBuffers(seats, (int)target.roles.size(), call.frames, what))
        return false;
    std::vector<std::vector<float>> halo;
    // The halo is one stereo pair shared by all the chosen blocks. They add to it during the loop
    // and it is spread over the seats once, after the last block; below the threshold neither the
    // buffers nor the spreading are needed.
    const bool withHalo = call.params.spatialDiffuse > 0.001f;
    if (withHalo && !call.AllocBuffers(halo, 2, call.frames, what))
        return false;
    const auto& blocks = call.mixer.blocks;
    for (size_t i = 0; i < blocks.size(); i++) {
        if (!take(i))
            continue;
        AccumulateBlockToTarget(blocks[i], (int)i, call.mixer, call.results, target, seats, call.frames, call.rate,
                                call.BusGain(blocks[i].bus) * call.masterGain, call.start, Downmix::kTargetStereo,
                                call.params.spatialDiffuse, 0.0f, withHalo ? &halo[0] : nullptr,
                                withHalo ? &halo[1] : nullptr);
    }
    if (withHalo)
        AccumulateDiffuseBed(halo[0].data(), halo[1].data(), call.frames, call.rate, target, seats);
    return true;
}

static int WavMixdownMulti(WavExportCall& call)
{
    const Downmix::TargetLayout& target = Downmix::TargetRef(call.params.layoutIndex);
    const int channels = (int)target.roles.size();
    std::vector<std::vector<float>> seats;
    if (!WavRenderToTarget(call, seats, "mixdown", [](size_t) { return true; }))
        return 0;
    const ReverbParams* rv = call.params.reverb;
    if (rv && rv->enabled) {
        std::vector<float> rl, rr;
        // The bed is built from these lines, not from the stereo pair rl and rr, which the render
        // call fills as well. The length is cut to the mix, and no lines means zero frames to add.
        std::vector<std::vector<float>> lines;
        if (RenderReverbStem(call.mixer, *rv, call.rate, call.duration, call.start, rl, rr, &lines)) {
            const int64_t n = lines.empty() ? 0 : std::min((int64_t)lines[0].size(), call.frames);
            AccumulateReverbBed(lines, n, target, seats);
        }
    }
    WavMixdownLevels(call, seats);

    const PrintIdentity id = call.StampNewPrint("mixdown", channels);
    const std::string name = call.WithPrintToken(call.base, id);
    const std::string path = call.outDir + "/" + name + ".wav";
    const bool ok = WavWriteMultiInFileOrder(path, seats, call.params.layoutIndex, call.rate, call.timeRef,
                                             name.c_str(), call.fileIXML);
    call.RecordWrittenFile(id, ok ? path : std::string(), "mixdown", channels, target.name,
                           (double)call.frames / call.rate, call.timeRef, -1);
    if (!ok)
        return 0;
    call.cleanup->TrackFile(path);
    std::printf("[ExportWAV] %s mixdown written to %s\n", target.name, path.c_str());
    if (!call.cleanup->Commit())
        return 0;
    return call.written + 1;
}

// The mixdown rendered and written block by block.
static int WavMixdownInBlocks(WavExportCall& call)
{
    const bool stereo = call.params.layoutIndex == Downmix::kTargetStereo;
    const Downmix::TargetLayout& target = Downmix::TargetRef(call.params.layoutIndex);
    const int channels = stereo ? 2 : (int)target.roles.size();
    const PrintIdentity id = call.StampNewPrint("mixdown", channels);
    const std::string name = call.WithPrintToken(call.base, id);
    const std::string path = call.outDir + "/" + name + ".wav";
    float given = 1.0f;
    const bool ok = WavMixdownBlocked(call, path, name.c_str(), given);
    if (call.params.appliedLoudnessGain)
        *call.params.appliedLoudnessGain = given;
    call.RecordWrittenFile(id, ok ? path : std::string(), "mixdown", channels, stereo ? "stereo" : target.name,
                           (double)call.frames / call.rate, call.timeRef, -1);
    if (!ok)
        return 0;
    call.cleanup->TrackFile(path);
    if (stereo)
        std::printf("[ExportWAV] Mixdown written to %s\n", path.c_str());
    else
        std::printf("[ExportWAV] %s mixdown written to %s\n", target.name, path.c_str());
    if (!call.cleanup->Commit())
        return 0;
    return call.written + 1;
}

// [SECTION] stems

static int WavStems(WavExportCall& call)
{
    const auto& blocks = call.mixer.blocks;
    const auto& results = call.results;
    // Clamped at both ends because the loop below uses the number to index layout.buses.
    const int busCount = call.layout.busCount < 0 ? 0 : std::min(call.layout.busCount, TrackLayout::kMaxBuses);
    const bool multi = call.params.layoutIndex != Downmix::kTargetStereo;
    const Downmix::TargetLayout& target = Downmix::TargetRef(call.params.layoutIndex);
    const int channels = multi ? (int)target.roles.size() : 2;

    // Which stem a block belongs to (-1: none), by its result's bus when the
    // result is valid; blocks the fit could not place are left out.
    std::vector<int> stemOf(blocks.size(), -1);
    for (size_t i = 0; i < blocks.size(); i++) {
        const CachedAudio& b = blocks[i];
        const int ri = b.resultIndex;
        // A valid result's group overrides the bus stored in the block; b.bus counts only when
        // there is no such result. Blocks with fitRole 3 keep -1, which matches no bus, so they
        // are in no stem.
        if (ri >= 0 && ri < (int)results.size()) {
            if (results[(size_t)ri].fitRole == 3)
                continue;
            stemOf[i] = results[(size_t)ri].group;
        } else {
            stemOf[i] = b.bus;
        }
    }

    for (int bus = 0; bus < busCount; bus++) {
        // A bus whose blocks are all muted or empty gets no file, and skipping it here means that
        // no identity or name is used up for it.
        bool hasAudio = false;
        for (size_t i = 0; i < blocks.size() && !hasAudio; i++)
            hasAudio = stemOf[i] == bus && !blocks[i].muted && blocks[i].frames > 0;
        if (!hasAudio)
            continue;

        const PrintIdentity id = call.StampNewPrint("stem", channels);
        // The length is bounded by the array size, so a bus name that fills the whole array
        // without a terminating zero is still read correctly.
        const std::string busName(call.layout.buses[bus].name,
                                  strnlen(call.layout.buses[bus].name, sizeof(call.layout.buses[bus].name)));
        const std::string name =
            call.WithPrintToken(call.UniqueFileName(call.base + " - " + SanitizePathComponent(busName, 80)), id);
        const std::string path = call.outDir + "/" + name + ".wav";
        bool ok = false;
        std::vector<std::vector<float>> bufs;
        if (!g_wavExportWholeBuffers) {
            // The blocked writer gets the whole stemOf table and the bus, and makes the same
            // choice of blocks as the two routes below.
            ok = WavStemBlocked(call, stemOf, bus, path, name.c_str());
        } else if (multi) {
            if (WavRenderToTarget(call, bufs, "stem", [&](size_t i) { return stemOf[i] == bus; })) {
                call.ScaleToMixLoudness(bufs);
                ok = WavWriteMultiInFileOrder(path, bufs, call.params.layoutIndex, call.rate, call.timeRef,
                                              name.c_str(), call.fileIXML);
            }
        } else if (call.AllocBuffers(bufs, 2, call.frames, "stem")) {
            float* out[2] = {bufs[0].data(), bufs[1].data()};
            for (size_t i = 0; i < blocks.size(); i++)
                if (stemOf[i] == bus)
                    RenderBlockToBufferN(blocks[i], (int)i, call.mixer, out, 2, call.frames, call.rate,
                                         call.BusGain(blocks[i].bus) * call.masterGain, call.start, 0.0f, 0, 0.0f,
                                         false, false, nullptr, nullptr, false);
            call.ScaleToMixLoudness(bufs);
            ok = WriteBWFStereo(path, bufs[0].data(), bufs[1].data(), call.frames, call.rate, call.timeRef,
                                name.c_str(), call.fileIXML);
        }
        call.RecordWrittenFile(id, ok ? path : std::string(), "stem", channels, multi ? target.name : "stereo",
                               (double)call.frames / call.rate, call.timeRef, -1);
        // One failed stem ends the whole pass. Nothing has been committed yet, so the stems
        // already written, and a reverb stem written before them, go with the rollback.
        if (!ok) {
            call.failed = true;
            return 0;
        }
        call.cleanup->TrackFile(path);
        // The count starts from what WavRunPass stored, so four bus stems plus a reverb stem give
        // 5. The single Commit after the loop covers all of them.
        call.written++;
    }
    std::printf("[ExportWAV] %d stems written to %s/\n", call.written, call.outDir.c_str());
    if (!call.cleanup->Commit())
        return 0;
    return call.written;
}

// [SECTION] ExportWAV

// Restores what the call changed in thread and process state, whatever way
// the call ends; runs before the transaction ends (declared after it).
struct WavExportScope {
    bool* allowRF64 = nullptr;
    bool keptRF64 = false;
    int32_t keptRole = 0;
    // True only if this call opened the component set. If the thread already had one open, the set
    // belongs to the outer caller, and finishing it here would close it too early.
    bool openedSet = false;
    ~WavExportScope()
    {
        ClearBwfPrintStamp();
        g_exportClipRecipeIXML = nullptr;
        LiftRoleForThisThread() = keptRole;
        if (openedSet)
            FinishWavComponentSet();
        g_exportAllowRF64 = keptRF64;
    }
};

// Creates dir and its missing parents, each new folder tracked by the
// transaction so a rollback removes it.
static bool WavMakeDirs(const std::string& dir)
{
    if (dir.empty())
        return false;
    if (Files::IsDirectory(dir))
        return true;
    std::vector<std::string> missing;
    std::string p = dir;
    // Without this, "/a/b/" would be listed once with and once without its slash, as two folders
    // to create. A lone "/" is kept.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    while (!p.empty() && !Files::IsDirectory(p)) {
        missing.push_back(p);
        const size_t slash = p.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            break;
        p.resize(slash);
    }
    for (size_t i = missing.size(); i-- > 0;)
        if (!ExportMakeDir(missing[i]))
            return false;
    return true;
}

// Uses the given name, else the last part of the folder: /out/Trailer gives "Trailer". With a
// trailing slash that part is empty and the fixed name steps in, so the text to be cleaned is
// never empty.
static std::string WavBaseName(const WavExportParams& params, const std::string& outDir)
{
    std::string name = params.baseName;
    if (name.empty()) {
        const size_t slash = outDir.find_last_of('/');
        name = slash == std::string::npos ? outDir : outDir.substr(slash + 1);
    }
    if (name.empty())
        name = "Tarnwell";
    return SanitizePathComponent(name, 100);
}

// Whether the cache holds every block at the delivery rate; a reason noted
// when not. Blocks are taken frame for frame, so a cache built at another
// rate would deliver at the wrong speed.
static bool WavCacheUsable(const AudioMixerState& mixer, int rate)
{
    char text[160];
    // The acquire load has to stay first: it keeps the reads of the sample rate and the blocks
    // below from being moved ahead of the ready check.
    if (!mixer.cacheReady.load(std::memory_order_acquire)) {
        NoteExportFailReason("the audio cache is still being built - WAV export refused");
        return false;
    }
    const int cacheRate = mixer.sampleRate.load(std::memory_order_relaxed);
    if (cacheRate != rate) {
        std::snprintf(text, sizeof(text), "the audio cache was built at %d Hz, not %d Hz - WAV export refused",
                      cacheRate, rate);
        NoteExportFailReason(text);
        return false;
    }
    int evicted = 0;
    // Blocks whose source is missing do not count here, so they do not stop the export; only
    // evicted blocks that do have a source lead to a refusal.
    for (const CachedAudio& b : mixer.blocks)
        if (b.evicted && !b.sourceMissing)
            evicted++;
    if (evicted > 0) {
        std::snprintf(text, sizeof(text), "%d block%s not in memory - WAV export refused", evicted,
                      evicted == 1 ? " is" : "s are");
        NoteExportFailReason(text);
        return false;
    }
    return true;
}

// Bytes of the largest single file the call writes.
static double WavLargestFileBytes(const WavExportParams& params, const AudioMixerState& mixer, int64_t frames,
                                  int rate)
{
    const int c = params.layoutIndex == Downmix::kTargetStereo
                      ? 2
                      : (int)Downmix::TargetRef(params.layoutIndex).roles.size();
    double bytes = 0.0;
    switch (params.kind) {
    case 1:
    case 0: bytes = (double)(c < 2 ? 1 : c) * (double)frames * 3.0; break;
    case 2: bytes = (double)frames * 3.0; break;
    case 3: {
        // Clips are sized by their own length, not by the export range: the longest unmuted block
        // at two channels of 3 bytes.
        int64_t most = 0;
        for (const CachedAudio& b : mixer.blocks)
            if (!b.muted)
                most = std::max<int64_t>(most, b.frames);
        bytes = (double)most * 6.0;
        break;
    }
    default: bytes = c * (double)frames * 3.0; break; // treated as the mixdown
    }
    (void)rate;
    const bool reverbStem = params.kind >= 1 && params.kind <= 3 && params.writeReverbStem && params.reverb &&
                            params.reverb->enabled;
    // The reverb stem is always stereo, so it can be the largest file: next to a track estimated
    // at 3 bytes per frame it needs 6.
    if (reverbStem)
        bytes = std::max(bytes, (double)frames * 6.0);
    return bytes;
}

// Returns 1 for a delivered stem, 0 when there is nothing to deliver, which is no error, and -1
// when writing failed. The length n must be known before the identity is made, so an early 0
// leaves no stamp behind.
static int WavReverbStem(WavExportCall& call)
{
    std::vector<std::vector<float>> lr(2);
    std::vector<float>& left = lr[0];
    std::vector<float>& right = lr[1];
    int64_t n = 0;
    if (g_wavExportWholeBuffers) {
        if (!RenderReverbStem(call.mixer, *call.params.reverb, call.rate, call.duration, call.start, left, right,
                              nullptr))
            return 0;
        call.ScaleToMixLoudness(lr);
        n = (int64_t)left.size();
    } else if (!WavReverbStemPlan(call, n)) {
        return 0;
    }
    const PrintIdentity id = call.StampNewPrint("reverb", 2);
    // Kept apart from the final name because the set of used names holds it without the token, and
    // the silent case below has to erase exactly this entry.
    const std::string unique = call.UniqueFileName(call.base + " - Reverb");
    const std::string name = call.WithPrintToken(unique, id);
    const std::string path = call.outDir + "/" + name + ".wav";
    const int32_t role = LiftRoleForThisThread();
    LiftRoleForThisThread() = 1; // the reverb stem joins the component set whatever the pass
    // Only the blocked writer can set heard to false; on the whole-buffer route it stays true and
    // a written stem is always kept.
    bool ok, heard = true;
    if (g_wavExportWholeBuffers)
        ok = right.size() >= left.size() && WriteBWFStereo(path, left.data(), right.data(), n, call.rate,
                                                           call.timeRef, name.c_str(), call.fileIXML);
    else
        ok = WavReverbStemBlocked(call, path, name.c_str(), n, heard);
    LiftRoleForThisThread() = role;
    if (ok && !heard) {
        // Only silence reached the network: a stem of zeros is not
        // delivered, so the file goes again and its name is free. (The set
        // passes over the level it noted: the file is not there.)
        call.cleanup->Discard(path);
        call.names.erase(WavLowerAscii(unique));
        call.RecordWrittenFile(id, std::string(), "reverb", 2, "stereo", 0.0, call.timeRef, -1);
        return 0;
    }
    call.RecordWrittenFile(id, ok ? path : std::string(), "reverb", 2, "stereo", (double)n / call.rate, call.timeRef,
                           -1);
    if (!ok) {
        NoteExportFailReason("the reverb stem could not be written");
        return -1;
    }
    call.cleanup->TrackFile(path);
    std::printf("[ExportWAV] Reverb stem written to %s\n", path.c_str());
    return 1;
}

static int WavRunPass(WavExportCall& call)
{
    const WavExportParams& params = call.params;
    // Kinds 1 to 3 get the reverb as a file of its own, written first so that their pass counts
    // and commits it together with its own files. The mixdown blends the reverb in instead. A
    // failed stem stops the call before the pass starts.
    if (params.kind >= 1 && params.kind <= 3 && params.writeReverbStem && params.reverb && params.reverb->enabled) {
        const int r = WavReverbStem(call);
        if (r < 0)
            return 0;
        call.written = r;
    }
    switch (params.kind) {
    case 3: return WavExportClipsPass(call);
    case 2: return WavExportTracksPass(call);
    case 1: return WavStems(call);
    default:
        if (!g_wavExportWholeBuffers)
            return WavMixdownInBlocks(call);
        return params.layoutIndex == Downmix::kTargetStereo ? WavMixdownStereo(call) : WavMixdownMulti(call);
    }
}

// Returns the number of files written, or 0 after a refusal or failure. The checks run before any
// rendering, so an export that cannot succeed ends early.
int ExportWAV(const std::string& outDir, const LayerList& results, const AudioMixerState& mixer,
              int sampleRate, const TrackLayout& layout, float timelineLength, const WavExportParams& params,
              float rangeStart, float rangeEnd)
{
    // The transaction is declared first so it ends last: the scope puts the
    // thread's levelling and the RF64 permission back, then an uncommitted
    // transaction rolls back and restores the previous g_exportCleanup.
    ExportCleanup cleanup;
    WavExportScope scope;
    // The old values must be saved before the first return below, because the scope's destructor
    // writes them back on every way out.
    scope.keptRF64 = g_exportAllowRF64;
    g_exportAllowRF64 = true;
    if (!LiftRunForThisThread().open) {
        BeginWavComponentSet();
        scope.openedSet = true;
    }
    scope.keptRole = LiftRoleForThisThread();
    LiftRoleForThisThread() = params.kind == 3 ? 2 : (params.kind == 1 || params.kind == 2 ? 1 : 0);

    if (!WavMakeDirs(outDir)) {
        NoteExportFailReason(DescribeWriteFailure(outDir, "the export folder could not be created"));
        return 0;
    }
    if (!ExportPreflightDiskSpace(outDir, "WAV export"))
        return 0;

    WavExportCall call{outDir, results, mixer, layout, params};
    call.rate = sampleRate;
    call.cleanup = &cleanup;
    call.rangeStart = rangeStart;
    call.rangeEnd = rangeEnd;
    // A range that is empty, reversed or starts below zero is not an error: with -1 to 10, or 5 to
    // 5, the whole timeline is exported.
    call.restricted = rangeStart < rangeEnd && rangeStart >= 0.0f;
    const float from = call.restricted ? rangeStart : 0.0f;
    const float to = call.restricted ? rangeEnd : timelineLength;
    call.start = from;
    call.duration = to - from;
    // The negated form also refuses a NaN duration, which a plain "<= 0" test would let through.
    if (!(call.duration > 0.0f)) {
        NoteExportFailReason("nothing to export: the range or the timeline is empty");
        return 0;
    }
    if (!WavCacheUsable(mixer, sampleRate))
        return 0;
    const float frameCount = call.duration * (float)sampleRate;
    // Converting a float beyond the 64-bit range is undefined, so such a value becomes 0 and is
    // refused below. The conversion cuts off a partial last frame.
    call.frames = frameCount >= 9.0e18f ? 0 : (int64_t)frameCount;
    if (call.frames <= 0) {
        NoteExportFailReason("nothing to export: the range is shorter than one sample");
        return 0;
    }

    const double estimate = WavLargestFileBytes(params, mixer, call.frames, sampleRate);
    uint64_t avail = 0;
    // If the free space cannot be read, this check is skipped rather than refusing the export.
    if (FileOps::FreeBytes(outDir, &avail) && estimate > 0.0 && estimate > (double)avail) {
        char text[160];
        std::snprintf(text, sizeof(text),
                      "disk full (%.0f MB free, a single file needs %.0f MB) - WAV export refused before rendering",
                      (double)avail / 1048576.0, estimate / 1048576.0);
        NoteExportFailReason(text);
        return 0;
    }
    if (estimate >= 4293918721.0)
        std::printf("[ExportWAV] largest file ~%.2f GB - files past 4 GB are written as RF64\n",
                    estimate / 1073741824.0);

    call.masterGain = params.applyMasterVolume ? mixer.masterGain : 1.0f;
    call.timecode = SnapTimecodeStart(params.timecodeStart, params.frameRate);
    call.base = WavBaseName(params, outDir);
    // Only the timecode start is snapped to a frame; the range start is added as it is. A range
    // from 5 s with a timecode start of 3600 s at 25 fps gives 3605 s.
    call.timeRef = call.start + call.timecode;
    // Points into the caller's string, which must stay unchanged until the call ends. Missing and
    // empty text both become null.
    call.fileIXML = params.fileRecipeIXML && !params.fileRecipeIXML->empty() ? params.fileRecipeIXML->c_str() : nullptr;

    try {
        const int written = WavRunPass(call);
        // A file without its identity would go out unstamped and unrecorded.
        if (call.noPrintIdentity) {
            NoteExportFailReason(kNoPrintIdentity);
            return 0;
        }
        return written;
    } catch (const std::bad_alloc&) {
        NoteExportFailReason("not enough memory to render the delivery - WAV export stopped");
        return 0;
    }
}
