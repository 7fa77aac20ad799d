// The two passes of the WAV delivery that hand the session to an editor in
// pieces: one file per delivery track the layout declares, and one stereo
// file per cached block (a clip) stamped with the block's own start.
//
// [SECTION] track numbering and names
// [SECTION] tracks pass
// [SECTION] clips pass
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "dsp/Downmix.h"
#include "export/DeliveryFit.h"
#include "export/DeliveryWav.h"
#include "export/ExportBlockStream.h"
#include "export/ExportCleanup.h"
#include "export/ExportWriteFailures.h"
#include "export/OfflineRender.h"
#include "export/WavExportCall.h"
#include "model/ResultBlock.h"
#include "model/TrackLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

// [SECTION] track numbering and names

void DeliveryTrackFirstNumbers(const TrackLayout& layout, int (&first)[16])
{
    // The count is held to 0..kMaxBuses because it bounds writes into the fixed arrays below.
    const int n = layout.busCount < 0 ? 0 : std::min(layout.busCount, TrackLayout::kMaxBuses);
    // Running sum of tracks in display order, with one extra entry for the total. With order 2, 0,
    // 1 and buses 0, 1, 2 holding 4, 2 and 3 tracks it becomes 0, 3, 7, 9, so bus 2 starts at 0,
    // bus 0 at 3 and bus 1 at 7.
    int atPosition[TrackLayout::kMaxBuses + 1] = {};
    int busAt[TrackLayout::kMaxBuses];
    for (int p = 0; p < n; p++) {
        int b = layout.busOrder[p];
        // An order entry outside the bus range falls back to the bus with the same number as the
        // position, so BusTracks gets a valid index.
        if (b < 0 || b >= n)
            b = p;
        busAt[p] = b;
        atPosition[p + 1] = atPosition[p] + layout.BusTracks(b);
    }
    for (int b = 0; b < TrackLayout::kMaxBuses; b++) {
        first[b] = atPosition[n]; // a bus missing from the order comes after all of them
        // The first position that names the bus wins if the order lists it twice.
        for (int p = 0; p < n; p++)
            if (busAt[p] == b) {
                first[b] = atPosition[p];
                break;
            }
    }
}

namespace {

// One row per track format: the text for the file record, the channel count of the file and the
// seat order for multichannel writing.
struct TrackFormatRow {
    const char* text;
    int channels;
    int targetIndex; // Downmix target for the mask and the seat order, -1 for none
};
// Indexed directly by a slot's fmt, 0 to 3, so the order of the rows is part of the format
// numbering.
constexpr TrackFormatRow kTrackFormats[] = {
    {"mono", 1, -1},
    {"stereo", 2, -1},
    {"5.1", 6, Downmix::kTarget51},
    {"7.1", 8, Downmix::kTarget71},
};

} // namespace

// The slot of bus b that holds track a: index into slots, -1 when none; s
// receives the tracks of the slots before it.
static int DeliveryTrackSlot(const TrackLayout::Bus& bus, int a, int& s)
{
    // With slots of 2, 0 and 3 tracks, track 3 skips the empty slot and lands in slot 2 with s =
    // 2, so it is the second track there (a - s + 1). When no slot holds the track, s ends as the
    // sum of them all.
    s = 0;
    const int count = std::clamp(bus.slotCount, 0, TrackLayout::kMaxSlots);
    for (int k = 0; k < count; k++) {
        const int n = bus.slots[k].n;
        if (n <= 0)
            continue;
        if (a < s + n)
            return k;
        s += n;
    }
    return -1;
}

// [SECTION] tracks pass

int WavExportTracksPass(WavExportCall& call)
{
    const std::string dir = call.outDir + "/Tracks";
    if (!ExportMakeDir(dir)) {
        NoteExportFailReason(DescribeWriteFailure(dir, "the Tracks folder could not be created"));
        return 0;
    }
    const auto& blocks = call.mixer.blocks;
    const auto& results = call.results;
    const TrackLayout& layout = call.layout;
    int first[16];
    DeliveryTrackFirstNumbers(layout, first);
    const int busCount = std::clamp(layout.busCount, 0, TrackLayout::kMaxBuses);

    // Null for a block whose result index is outside the session. Such a block belongs to no track
    // and is skipped by the loops below.
    auto resultOf = [&](size_t i) -> const ResultBlock* {
        const int ri = blocks[i].resultIndex;
        return ri >= 0 && ri < (int)results.size() ? &results[(size_t)ri] : nullptr;
    };

    for (int b = 0; b < busCount; b++) {
        const TrackLayout::Bus& bus = layout.buses[b];
        const std::string busName(bus.name, strnlen(bus.name, sizeof(bus.name)));
        const int tracks = layout.BusTracks(b);
        for (int a = 0; a < tracks; a++) {
            // T is the track number across the buses in their display order, the numbering that
            // ResultBlock::track is compared with.
            const int T = first[b] + a;
            bool hasAudio = false;
            for (size_t i = 0; i < blocks.size() && !hasAudio; i++) {
                const ResultBlock* r = resultOf(i);
                // Blocks with fitRole 3 count neither here nor in the render below, so a track
                // that holds nothing else is treated as empty.
                hasAudio = r && !blocks[i].muted && r->track == T && r->fitRole != 3;
            }
            // An empty track still gets a file when its bus declares slots and the caller asked
            // for silent tracks. On a bus without declarations empty tracks are skipped.
            if (!hasAudio && !(bus.slotCount > 0 && call.params.writeSilentTracks))
                continue;

            int s = 0;
            const int k = DeliveryTrackSlot(bus, a, s);
            char trackName[64];
            const std::string label = k >= 0 ? std::string(bus.slots[k].label, strnlen(bus.slots[k].label,
                                                                                         sizeof(bus.slots[k].label)))
                                             : std::string();
            // A labelled slot numbers its tracks from 1 within the slot: bus "FX", label "Wide", a
            // = 3 and s = 2 give "FX Wide 2". Otherwise the number runs over the whole bus with
            // two digits, here "FX 04".
            if (k >= 0 && !label.empty())
                std::snprintf(trackName, sizeof(trackName), "%s %s %d", busName.c_str(), label.c_str(), a - s + 1);
            else
                std::snprintf(trackName, sizeof(trackName), "%s %02d", busName.c_str(), a + 1);

            int fmt = 0;
            if (k >= 0) {
                fmt = std::clamp(bus.slots[k].fmt, 0, 3);
            } else {
                // A track outside any slot has no declared format. It is mono unless one of its
                // blocks has a nonzero fmt or a filled right plane, and then it becomes stereo;
                // this path does not pick 5.1 or 7.1.
                for (size_t i = 0; i < blocks.size() && fmt == 0; i++) {
                    const ResultBlock* r = resultOf(i);
                    if (r && r->track == T &&
                        (r->fmt != 0 || (blocks[i].stereo && !blocks[i].right.empty())))
                        fmt = 1;
                }
            }
            const TrackFormatRow& row = kTrackFormats[fmt];

            // Mono and stereo tracks render a stereo pair; a mono track is
            // its fold (L + R) x 0.7071, so a centred mono layer keeps its
            // level and a stereo layer keeps both sides.
            const int renderChannels = row.channels <= 2 ? 2 : row.channels;
            // Whole mode holds the full length of the track in memory. Otherwise nothing is
            // allocated here, ok starts true, and WavTrackBlocked does both the rendering and the
            // writing.
            const bool whole = g_wavExportWholeBuffers;
            std::vector<std::vector<float>> bufs;
            bool ok = !whole || call.AllocBuffers(bufs, renderChannels, call.frames, "track");
            if (ok && whole) {
                std::vector<float*> out(bufs.size());
                for (size_t c = 0; c < bufs.size(); c++)
                    out[c] = bufs[c].data();
                for (size_t i = 0; i < blocks.size(); i++) {
                    const ResultBlock* r = resultOf(i);
                    if (!r || r->track != T || r->fitRole == 3)
                        continue;
                    // Sub layers feed the LFE only on multichannel tracks, at 0.316, which is -10
                    // dB as an amplitude factor.
                    const float lfe = renderChannels > 2 && IsSubLayer(*r) ? 0.31622779f : 0.0f;
                    RenderBlockToBufferN(blocks[i], (int)i, call.mixer, out.data(), renderChannels, call.frames,
                                         call.rate, call.BusGain(blocks[i].bus), call.start, lfe, 0, 0.0f, false,
                                         false, nullptr, nullptr, false);
                }
                // Applied once to the finished sum of the blocks, before a mono track is folded
                // down.
                call.ScaleToMixLoudness(bufs);
            }

            // The identity is made before the path because its token becomes part of the file
            // name. The same id goes into the record after the write.
            const PrintIdentity id = call.StampNewPrint("track", row.channels);
            const std::string name =
                call.WithPrintToken(call.UniqueFileName(call.base + " - " + SanitizePathComponent(trackName, 80)), id);
            const std::string path = dir + "/" + name + ".wav";
            if (ok && !whole) {
                ok = WavTrackBlocked(call, T, row.channels, row.targetIndex, path, trackName);
            } else if (ok) {
                if (row.channels > 2) {
                    ok = WavWriteMultiInFileOrder(path, bufs, row.targetIndex, call.rate, call.timeRef, trackName,
                                                  call.fileIXML);
                } else if (row.channels == 2) {
                    ok = WriteBWFStereo(path, bufs[0].data(), bufs[1].data(), call.frames, call.rate, call.timeRef,
                                        trackName, call.fileIXML);
                } else {
                    float* mono = bufs[0].data();
                    const float* right = bufs[1].data();
                    // The fold works in place: mono is the left buffer, so bufs[0] no longer holds
                    // the left side afterwards. Sides of 0.7071 each sum to 1.4142 and come out as
                    // 1.0.
                    for (int64_t j = 0; j < call.frames; j++)
                        mono[j] = (mono[j] + right[j]) * 0.70710677f;
                    // This call has no iXML argument, so the text is handed over in a global. It
                    // is cleared right after the write so that it does not stay set for a later
                    // file.
                    g_exportClipRecipeIXML = call.fileIXML;
                    // The frame count is cast to int, so a track beyond 2^31 - 1 frames is failed
                    // before the cast could overflow.
                    ok = call.frames <= 0x7FFFFFFF &&
                         WriteBWFClipMono(path, mono, (int)call.frames, call.rate, call.timeRef, trackName);
                    g_exportClipRecipeIXML = nullptr;
                }
            }
            // A failed write is recorded too, with an empty path, before the pass gives up.
            call.RecordWrittenFile(id, ok ? path : std::string(), "track", row.channels, row.text,
                                   (double)call.frames / call.rate, call.timeRef, -1);
            if (!ok) {
                call.failed = true;
                return 0;
            }
            // A file is registered with the cleanup only after its write succeeded. A failure
            // above returns without reaching Commit.
            call.cleanup->TrackFile(path);
            call.written++;
        }
    }
    std::printf("[ExportWAV] %d tracks written to %s/Tracks/\n", call.written, call.outDir.c_str());
    // A failed commit returns 0 even though files were written, so callers see the pass as having
    // delivered nothing.
    if (!call.cleanup->Commit())
        return 0;
    return call.written;
}

// [SECTION] clips pass

// The clip fade curve: a smooth S for the fade-in (and for a crossfading
// fade-out), x^4 for an ordinary fade-out.
static float ClipFadeShape(float x) { const float y = (1.0f - x) * x; const float v = (1.4196f * y + 1.0f) * y + x; return v * v; }

// Gain at t seconds into a clip of d seconds, with fades of fi and fo seconds. Where the two fades
// overlap, their gains multiply. With d = 2, fo = 0.5 and t = 1.75, x is 0.5: an ordinary fade-out
// gives 0.0625, a crossfading one about 0.703, so two crossfading clips keep roughly constant
// power at the midpoint.
float ClipFadeGain(float t, float d, float fi, float fo, bool xfadeOut)
{
    float g = 1.0f;
    if (fi > t)
        g *= ClipFadeShape(t / fi);
    if (fo > d - t) {
        // A position past the end of the clip gives x = 0 and so silence, instead of a negative x
        // whose fourth power would rise again.
        const float x = std::max(0.0f, (d - t) / fo);
        g *= xfadeOut ? ClipFadeShape(x) : x * x * x * x;
    }
    return g;
}

// One curve of points at t / d of its span, linear between points.
static float ClipCurveAt(const float* curve, int points, float t, float d)
{
    // d must be above zero. Halfway through a 256-point curve u is 127.5, the mean of points 127
    // and 128. Holding k to points - 2 keeps curve[k + 1] inside the array: at t = d, k is 254 and
    // f is 1.
    const float u = t / d * (float)(points - 1);
    const int k = std::clamp((int)u, 0, points - 2);
    const float f = u - (float)k;
    return (1.0f - f) * curve[k] + f * curve[k + 1];
}

int WavExportClipsPass(WavExportCall& call)
{
    const std::string dir = call.outDir + "/Clips";
    if (!ExportMakeDir(dir)) {
        NoteExportFailReason(DescribeWriteFailure(dir, "the Clips folder could not be created"));
        return 0;
    }
    const auto& blocks = call.mixer.blocks;
    const auto& results = call.results;
    // asked counts how often a base name was wanted, given holds the names already handed out.
    // Both are needed because a clip's own name can look like a numbered one.
    std::map<std::string, int> asked;
    std::set<std::string> given;
    const bool withEQ = OfflineRenderWithEQ();

    for (size_t i = 0; i < blocks.size(); i++) {
        const CachedAudio& b = blocks[i];
        const int ri = b.resultIndex;
        if (b.muted || b.frames <= 0 || ri < 0 || ri >= (int)results.size())
            continue;
        // Any overlap with the range takes in the whole clip, uncut. A clip that ends exactly at
        // the range start or begins exactly at its end is left out.
        if (call.restricted && !(b.start < call.rangeEnd && b.start + b.duration > call.rangeStart))
            continue;
        const ResultBlock& r = results[(size_t)ri];

        ExportBlockStream stream(b, call.rate, withEQ);
        // The mixer's gains are multiplied into the samples. A bus number outside 0..15 counts as
        // unity instead of reading past busGain.
        const float gain = (b.bus >= 0 && b.bus <= 15 ? call.mixer.busGain[b.bus] : 1.0f) * b.gain * b.levelGain *
                           b.eventGain;
        std::vector<std::vector<float>> lr;
        if (!call.AllocBuffers(lr, 2, b.frames, "clip")) {
            call.failed = true;
            return 0;
        }
        const auto& fadeIns = call.mixer.blockFadeIn;
        const auto& fadeOuts = call.mixer.blockFadeOut;
        // Blocks beyond the end of the fade lists get default fades of 40 ms in and 50 ms out.
        const float fadeIn = i < fadeIns.size() ? fadeIns[i] : 0.04f;
        const float fadeOut = i < fadeOuts.size() ? fadeOuts[i] : 0.05f;
        // Even a clip with no fade ramps over 2 ms at each end, so its edges do not start or stop
        // abruptly.
        const float fi = std::max(0.002f, fadeIn);
        const float fo = std::max(0.002f, fadeOut);
        // The stream and the block can differ in length; the shorter one bounds the loop, which
        // keeps the writes inside the buffers of b.frames samples.
        const int64_t count = std::max<int64_t>(0, std::min<int64_t>(stream.frames, b.frames));
        const float invRate = 1.0f / (float)call.rate;
        const float D = b.duration;
        float* outL = lr[0].data();
        float* outR = lr[1].data();
        stream.Window(0);
        for (int64_t j = 0; j < count; j++) {
            // The stream holds one window of samples at a time. Leaving it asks for the window at
            // j, and a result of zero or less ends the copy early.
            if (!stream.Holds(j) && stream.Window(j) <= 0)
                break;
            const float t = (float)j * invRate;
            float env = ClipFadeGain(t, D, fi, fo, b.xfadeOut) * gain;
            // The curves are spread over the clip's duration, so a zero duration would divide by
            // zero.
            if (D > 0.0f) {
                if (b.hasIntensity) env *= ClipCurveAt(b.intensityCurve, 256, t, D);
                if (b.hasFillGain) env *= ClipCurveAt(b.fillGainCurve, 128, t, D);
                if (b.hasDeconGain) env *= ClipCurveAt(b.deconGainCurve, 32, t, D);
            }
            // The plane pointers start at the window, not at the clip, so the index is taken
            // relative to windowStart.
            const int64_t w = j - stream.windowStart;
            const float l = stream.left[w];
            outL[j] = l * env;
            // A mono block, or a right plane that ends before the left, repeats the left sample so
            // the file is still a filled stereo pair.
            outR[j] = b.stereo && j < stream.rightFrames && stream.right ? stream.right[w] * env : outL[j];
        }

        const std::string m = SanitizePathComponent(r.name.empty() ? std::string("clip") : r.name, 80);
        // Two clips called "Hit" become "Hit" and "Hit_2". If another clip was already named
        // "Hit_2", the loop moves on to "Hit_3", and c keeps that number so the next "Hit" tries
        // "Hit_4".
        int& c = asked[m];
        std::string candidate = c == 0 ? m : m + "_" + std::to_string(c + 1);
        c++;
        while (given.count(candidate)) {
            c++;
            candidate = m + "_" + std::to_string(c);
        }
        given.insert(candidate);

        // Stays null when the event has no recipe text. Otherwise it points into the caller's
        // list, which must stay unchanged until the file is written.
        const char* recipe = nullptr;
        const auto* recipes = call.params.eventRecipeIXML;
        if (recipes && r.eventIdx >= 0 && r.eventIdx < (int)recipes->size() && !(*recipes)[(size_t)r.eventIdx].empty())
            recipe = (*recipes)[(size_t)r.eventIdx].c_str();

        const PrintIdentity id = call.StampNewPrint("clip", 2);
        const std::string path = dir + "/" + call.WithPrintToken(call.base + " - " + candidate, id) + ".wav";
        // The file's time reference is the clip's own start plus the session timecode: a start of
        // 12.5 s at 3600 s gives 3612.5. The sum is made in double to keep sample precision at
        // large offsets.
        const double clipRef = (double)b.start + call.timecode;
        const bool ok = WriteBWFStereo(path, outL, outR, b.frames, call.rate, clipRef, candidate.c_str(), recipe);
        call.RecordWrittenFile(id, ok ? path : std::string(), "clip", 2, "stereo", (double)b.frames / call.rate,
                               clipRef, r.eventIdx);
        if (!ok) {
            call.failed = true;
            return 0;
        }
        call.cleanup->TrackFile(path);
        call.written++;
    }
    std::printf("[ExportWAV] %d clips written to %s/Clips/\n", call.written, call.outDir.c_str());
    if (!call.cleanup->Commit())
        return 0;
    return call.written;
}
