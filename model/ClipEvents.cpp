/*
 * Keeps a Clip event and its single layer in step: the event names an audio file and how to play
 * it, and UpdateClipResult derives the layer from that and the file's header. Headers come from a
 * cache shared under its own mutex, so repeated updates need not open the file. AddClipForFile
 * runs the steps in the order they depend on: add the event, grow the timeline, build the layer,
 * then take the layer's length back into the event. The two commands at the end place a chosen
 * file at the playhead and hand a bounce of the selection to the blocking job.
 */
#include "model/EditCommands.h"
#include "model/SoundFile.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/BounceServices.h"
#include "model/MainWindowHooks.h"
#include "model/RecipeServices.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

// ---------------------------------------------------------------------------
// Clip header cache

namespace {

// A header with the file size and modification time it was read under; it counts as current only
// while both still match the file on disk.
struct ClipHeaderEntry {
    int64_t size = 0;
    int64_t mtimeNs = 0;
    Engine::ClipHeader header;
};

struct ClipHeaderCache {
    std::mutex mutex;
    std::unordered_map<std::string, ClipHeaderEntry> map;
};

ClipHeaderCache& HeaderCache()
{
    static ClipHeaderCache s_cache;
    return s_cache;
}

// Playback rate limited to two octaves either way (0.25 to 4). Infinite and NaN rates become 1, so
// the divisions by the result stay finite.
float ClipRate(float r)
{
    if (!std::isfinite(r))
        return 1.0f;
    return std::clamp(r, 0.25f, 4.0f);
}

float FileSeconds(const Engine::ClipHeader& h)
{
    return h.sampleRate >= 1 ? (float)((double)h.frames / h.sampleRate) : 0.0f;
}

// The clip's source offset inside its file: a negative or NaN offset would
// start the layer before the file, an infinite one past any file.
float SourceOffset(const SyncEvent& ev, const Engine::ClipHeader& h)
{
    const float v = ev.clipSourceOffset;
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, FileSeconds(h));
}

// Length of the file after the clip's source offset, in seconds.
float AvailableSeconds(const Engine::ClipHeader& h, float offset)
{
    return std::max(0.0f, FileSeconds(h) - offset);
}

// Compares the values UpdateClipResult derives from the event and its file. What it carries over
// from the old layer, such as uid, muted and userVolume, is left out, since a fresh block does not
// have it yet at this point.
bool SameBlock(const ResultBlock& a, const ResultBlock& b)
{
    if (a.weight != b.weight || a.procMode != b.procMode || a.group != b.group || a.fmt != b.fmt ||
        a.sourceMissing != b.sourceMissing || a.name != b.name || a.filepath != b.filepath ||
        a.fileId != b.fileId || a.sourceOffset != b.sourceOffset || a.sourceDuration != b.sourceDuration ||
        a.startTime != b.startTime || a.duration != b.duration || a.fadeIn != b.fadeIn ||
        a.fadeOut != b.fadeOut || a.reversed != b.reversed || a.pitchVarShift != b.pitchVarShift ||
        a.hasIntGain != b.hasIntGain)
        return false;
    return std::equal(std::begin(a.intGain), std::end(a.intGain), std::begin(b.intGain));
}

} // namespace

// Fills header and returns true for a readable sound file; on failure header is left untouched.
// The mutex is released while the file is opened, so a slow disk does not hold up other lookups;
// two threads may then read the same file, and the later one stores its entry over the other's.
bool Engine::ReadClipHeaderCached(const std::string& path, ClipHeader& header)
{
    int64_t size = 0, mtime = 0;
    const bool stat = Files::StatFile(path, &size, &mtime);
    ClipHeaderCache& cache = HeaderCache();
    if (stat) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.map.find(path);
        if (it != cache.map.end() && it->second.size == size && it->second.mtimeNs == mtime) {
            header = it->second.header;
            return true;
        }
    }
    // Only regular files are opened: a FIFO would block the caller.
    if (!stat)
        return false;
    ClipHeader h;
    {
        SoundFileReader f(path);
        if (!f.sf)
            return false;
        h.channels = f.info.channels;
        h.sampleRate = f.info.samplerate;
        h.frames = f.info.frames;
    }
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        // The whole map is dropped once it has grown past the limit; entries still needed are read
        // from disk again.
        if (cache.map.size() > kClipHeaderCacheMax)
            cache.map.clear();
        cache.map[path] = ClipHeaderEntry{size, mtime, h};
    }
    header = h;
    return true;
}

// ---------------------------------------------------------------------------
// Clip layers

void Engine::TakeClipLayerDuration(int eventIndex)
{
    // Looks for the event's first layer and copies its length; without one, the event keeps the
    // duration it has.
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    for (const ResultBlock& r : results.View())
        if (r.eventIdx == eventIndex) {
            events[(size_t)eventIndex].duration = r.duration;
            break;
        }
}

// Builds a complete new block from the event, compares it with the event's present layer, and
// replaces or appends only on a difference. True means the layer list was changed; false covers
// both "nothing to do" and "not a clip with a file".
bool Engine::UpdateClipResult(int i)
{
    if (i < 0 || i >= (int)events.size())
        return false;
    SyncEvent& ev = events[i];
    if (ev.shape != ShapeType::Clip || !ev.pinnedFile[0])
        return false;
    // The file id can lead to another path than the stored one; the event then takes that path
    // before the layer is built from it.
    if (!ev.pinnedFileId.empty()) {
        const std::string p = GetFileResolver().ResolveWithHint(ev.pinnedFileId, ev.pinnedFile);
        if (!p.empty() && p != ev.pinnedFile)
            CopyText(ev.pinnedFile, p.c_str());
    }
    const std::string path = ev.pinnedFile;
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);

    int old = -1;
    for (int k = 0; k < (int)results.size(); k++)
        if (results[k].eventIdx == i) {
            old = k;
            break;
        }

    ResultBlock nb;
    nb.eventIdx = i;
    nb.weight = ev.clipWeight >= 0.0f ? ev.clipWeight : 0.5f;
    nb.procMode = ProcMode::TransientAligned;
    nb.group = BusForEvent(ev);
    const std::string fileName = Files::BaseName(path);
    nb.name = fileName;
    nb.filepath = path;
    nb.fileId = ev.pinnedFileId;
    // The sync point inside the clip lands on the event's time: time 5.0 with syncOffset 0.5
    // starts the layer at 4.5.
    const float start = ev.time - ev.syncOffset;

    ClipHeader h;
    if (ReadClipHeaderCached(path, h)) {
        nb.fmt = ev.fmtOverride == 0 ? 0 : ev.fmtOverride == 1 ? 1 : (h.channels >= 2 ? 1 : 0);
        nb.sourceOffset = SourceOffset(ev, h);
        const float available = AvailableSeconds(h, nb.sourceOffset);
        // A requested length counts only if it is positive and fits; 3 s asked of a file with 2 s
        // left gives the 2 s.
        nb.sourceDuration = ev.clipSourceDuration > 0.0f && ev.clipSourceDuration <= available
                                ? ev.clipSourceDuration
                                : available;
        const float rate = ClipRate(ev.clipPitchRate);
        nb.startTime = start;
        nb.duration = nb.sourceDuration / rate;
        // Cuts the clip at the end of the timeline. With totalDuration 10, start 9 and 4 s of
        // source at rate 2, the layer would last 2 s but has room for 1; the excess is (2 - 1) * 2
        // = 2 s of source, leaving 2 s. A start past the end still keeps 0.01 s.
        const float room = std::max(0.01f, totalDuration - start);
        if (nb.duration > room) {
            const float excess = (nb.duration - room) * rate;
            nb.duration = room;
            nb.sourceDuration = std::max(0.0f, nb.sourceDuration - excess);
            // Played backwards, the end of the timeline cuts the source's start.
            if (ev.clipReverse)
                nb.sourceOffset += excess;
        }
        nb.reversed = ev.clipReverse;
        // Rate as semitones: 2 gives +12, 0.5 gives -12. A rate within 0.0001 of 1 gives exactly
        // 0.
        const float shift = std::fabs(rate - 1.0f) > 0.0001f ? 12.0f * std::log2(rate) : 0.0f;
        nb.pitchShift = shift;
        nb.pitchVarShift = shift;
        // A negative fade means automatic: 2% of the layer up to 10 ms in, 5% up to 50 ms out.
        // Each is then capped at 45% of the layer, so the two can't overlap.
        const float fin = ev.clipFadeIn >= 0.0f ? ev.clipFadeIn : std::min(0.02f * nb.duration, 0.01f);
        const float fout = ev.clipFadeOut >= 0.0f ? ev.clipFadeOut : std::min(0.05f * nb.duration, 0.05f);
        nb.fadeIn = std::min(0.45f * nb.duration, fin);
        nb.fadeOut = std::min(0.45f * nb.duration, fout);
    } else {
        nb.startTime = start;
        nb.duration = ev.duration;
        nb.sourceDuration = ev.duration;
        nb.sourceOffset = 0.0f;
        nb.fadeIn = 0.01f;
        nb.fadeOut = 0.05f;
        nb.sourceMissing = true;
        nb.name = "[Missing] " + fileName;
    }

    nb.hasIntGain = true;
    const float evDur = std::max(0.001f, ev.duration);
    // The gain points are spread over the layer, but the curves over the event, so each point is
    // converted through time. A 2 s layer in a 4 s event ends at t = 0.5, x = 127.5, midway
    // through the curve; past the event's end the last curve value holds.
    for (int k = 0; k < 256; k++) {
        const float t = ((float)k / 255.0f * nb.duration) / evDur;
        const float x = std::clamp(t, 0.0f, 1.0f) * 255.0f;
        float v = CurveAt(ev.intensity, x) * ev.intensityScale;
        if (ev.hasTraceGain)
            v *= CurveAt(ev.traceGain, x);
        nb.intGain[k] = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    }

    if (old >= 0 && SameBlock(results[old], nb)) {
        built = true;
        return false;
    }
    if (old >= 0) {
        const ResultBlock& ob = results[old];
        // The region pitch values carry over only while the layer plays the same piece of the same
        // file at the same pitch and direction; otherwise the new block's own defaults stay.
        if (ob.pitchVarShift == nb.pitchVarShift && ob.filepath == nb.filepath &&
            ob.sourceOffset == nb.sourceOffset && ob.sourceDuration == nb.sourceDuration &&
            ob.reversed == nb.reversed) {
            nb.regionPitchHz = ob.regionPitchHz;
            nb.regionPitchNote = ob.regionPitchNote;
            nb.regionPitchCents = ob.regionPitchCents;
            nb.regionPitchConfidence = ob.regionPitchConfidence;
        }
        nb.uid = ob.uid;
        nb.muted = ob.muted;
        nb.layerGain = ob.layerGain;
        nb.userVolume = ob.userVolume;
        nb.foldPin = ob.foldPin;
        nb.foldTarget = ob.foldTarget;
        nb.srcFmt = ob.srcFmt;
        nb.history = ob.history;
        nb.historyPos = ob.historyPos;
        // Written into the old slot, so the indices of other layers do not move.
        results[old] = std::move(nb);
    } else {
        results.push_back(std::move(nb));
    }
    RepackAllTracks();
    resultsGen++;
    built = true;
    return true;
}

// Has to run before UpdateClipResult, which cuts the layer at totalDuration. It works out the same
// source length and rate; a clip ending at 12.5 on a 10 s timeline extends it to 13.5, and one
// that fits changes nothing.
void Engine::GrowTimelineForClip(int i)
{
    if (i < 0 || i >= (int)events.size())
        return;
    const SyncEvent& ev = events[i];
    if (ev.shape != ShapeType::Clip || !ev.pinnedFile[0])
        return;
    ClipHeader h;
    if (!ReadClipHeaderCached(ev.pinnedFile, h) || h.sampleRate <= 0)
        return;
    const float available = AvailableSeconds(h, SourceOffset(ev, h));
    const float length =
        ev.clipSourceDuration > 0.0f && ev.clipSourceDuration <= available ? ev.clipSourceDuration : available;
    const float rate = ClipRate(ev.clipPitchRate);
    const float end = ev.time - ev.syncOffset + length / std::max(rate, 0.01f);
    if (std::isfinite(end) && end > totalDuration)
        totalDuration = end + 1.0f;
}

// ---------------------------------------------------------------------------
// Commands

int AddClipForFile(const std::string& path, float time)
{
    Engine::ClipHeader header;
    if (!Engine::ReadClipHeaderCached(path, header))
        return -1;
    int ei;
    {
        // The guard covers just the push, which may move the events in memory; the reference below
        // is taken after it for the same reason.
        EventsPushGuard guard;
        ei = eng.AddEvent(time, ShapeType::Clip, 0.5f);
    }
    SyncEvent& ev = eng.events[ei];
    CopyText(ev.pinnedFile, path.c_str());
    ev.pinnedFileId = GetFileResolver().Acquire(path).id;
    ev.pinned = true;
    ev.locked = true;
    TryAttachEmbeddedRecipe(ev, path);
    eng.GrowTimelineForClip(ei);
    eng.UpdateClipResult(ei);
    CacheClipWaveform(path);
    eng.events[ei].duration = std::max(eng.events.View()[ei].duration, 0.1f);
    // Comes last, so the layer's length after rate and timeline cut replaces the value set above.
    eng.TakeClipLayerDuration(ei);
    return ei;
}

void PlaceClipAtPlayhead()
{
    if (EditBlockedByWorker())
        return;
    const std::string path = ui.openFileDialog ? ui.openFileDialog("Place Audio File", "wav") : std::string();
    if (path.empty())
        return;
    // The panel offers sound files, but a chosen file that is not one (or is
    // no longer there) would become a silent "[Missing]" clip: say so instead.
    Engine::ClipHeader header;
    if (!Engine::ReadClipHeaderCached(path, header)) {
        StatusAttention("Can't place " + Files::BaseName(path) + " - not a readable audio file");
        return;
    }
    // Pushed after the file was checked, so a cancelled panel or an unreadable file leaves no undo
    // step behind.
    PushUndo("Place Clip");
    const int ei = AddClipForFile(path, ui.playhead);
    if (ei < 0)
        return;
    eng.RepackAllTracks();
    ui.SelectOnly(ei);
    ui.selectionAnchor = ei;
    ui.selectionChanged = true;
    ui.panelFocus = 0;
    ui.needsAudioUpdate = true;
    ui.projectModified = true;
}

void BounceSelectionToClip()
{
    if (ui.busyRunning || ui.exportRunning || ui.selectedEvents.empty() || !eng.built)
        return;
    std::vector<int> sel;
    for (int32_t i : ui.selectedEvents)
        if (i >= 0 && i < (int)eng.events.size())
            sel.push_back(i);
    if (sel.empty())
        return;
    const std::string content = GetUserContentDir();
    if (content.empty())
        return;
    const std::string folder = content + "/Bounces";
    Files::MakeDirs(folder);
    // Both lambdas hold the job, which keeps it alive from the render on the worker until the
    // finish step has run on the UI thread.
    std::shared_ptr<BounceJob> job = MakeBounceJob();
    // The job owns the session until it ends (it reads events, layers and the
    // cache on its thread; the window reads none of them and edits refuse);
    // what it needs of ui, the selection, is copied here.
    StartBusyWork("Bouncing\xE2\x80\xA6", [job, sel, folder]() { BounceRenderStep(*job, sel, folder); }, false, -1.0f);
    if (ui.busyRunning)
        ui.busyCompletion = [job, sel]() { BounceFinishStep(*job, sel); };
}
