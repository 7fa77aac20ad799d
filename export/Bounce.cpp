/*
 * Renders selected events into one stereo WAV and puts a single clip event in their place.
 * MakeBounceJob copies the events and results, BounceRenderStep renders and writes from those
 * copies, and BounceFinishStep changes the live events only after a successful write. The
 * BounceJob carries the path, start time, length and print identity from one step to the next. The
 * selection is a list of event indices, so both steps need the same one, and it is valid only
 * while the events keep their positions.
 */
#include "export/BounceJob.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "casting/NamingTokens.h"
#include "documents/EventPreset.h"
#include "documents/PrintLedger.h"
#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/PrintServices.h"
#include "export/BwfPrintStamp.h"
#include "export/DeliveryWav.h"
#include "export/ExportBlockStream.h"
#include "export/ExportWriteFailures.h"
#include "export/MasterLimiter.h"
#include "export/OfflineRender.h"
#include "library/UCS.h"

#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/MainWindowHooks.h"
#include "model/RecipeServices.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Files.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

std::shared_ptr<BounceJob> MakeBounceJob()
{
    auto job = std::make_shared<BounceJob>();
    for (const SyncEvent& ev : eng.events)
        job->events.push_back(ev);
    job->sampleRate = mixer.sampleRate.load();
    job->tokenInName = ui.embedPrintToken && !ui.confidentialDelivery;
    job->version = ui.appVersion.empty() ? "1.0" : ui.appVersion;
    // Held until the return, so the blocks are copied as one consistent list.
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    job->blocks = eng.results;
    return job;
}

// The name of the shape the first bounced event uses.
static std::string BounceShapeName(const SyncEvent& ev)
{
    // A negative index or one past the user shapes falls back to the name of the event's own shape
    // type.
    if (ev.userShapeIdx >= 0 && ev.userShapeIdx < (int)eng.userShapes.size())
        return eng.userShapes[(size_t)ev.userShapeIdx].name;
    return ShapeName(ev.shape);
}

std::string BounceBaseName(const std::set<int32_t>& bounced, const std::vector<SyncEvent>& events)
{
    std::vector<std::string> tokens, extra;
    CollectSelectionNamingTokens(bounced, tokens, extra);
    std::string name = UCS::recipeNameFrom(tokens, extra);
    // The set is ordered, so this is the lowest selected index, whatever order the events were
    // selected in.
    const int first = bounced.empty() ? -1 : *bounced.begin();
    const bool haveFirst = first >= 0 && first < (int)events.size();
    if (name.empty() && haveFirst)
        name = BounceShapeName(events[(size_t)first]);
    auto recipeNamed = [](const std::string& n) {
        for (const EventPreset& p : g_eventPresets)
            if (n == p.name)
                return true;
        return false;
    };
    if (!name.empty() && recipeNamed(name)) {
        // With recipes "Hit" and "Hit 2" stored, the name "Hit" becomes "Hit 3". If every number
        // up to 999 is taken, the name stays unnumbered.
        for (int n = 2; n <= 999; n++) {
            const std::string candidate = name + " " + std::to_string(n);
            if (!recipeNamed(candidate)) {
                name = candidate;
                break;
            }
        }
    }
    if (name.size() > 63)
        name.resize(63);
    if (name.empty() && haveFirst)
        name = BounceShapeName(events[(size_t)first]);
    return name;
}

std::string BounceStem(const std::string& name)
{
    std::string stem;
    for (char c : name)
        if (!std::strchr("\"*/:<>?\\|", c))
            stem += c;
    // Done after the filter, because removing a character can expose a space: "Hit ?" becomes "Hit
    // " and then "Hit".
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    return stem.empty() ? std::string("bounce") : stem;
}

bool BounceFreeName(const std::string& folder, const std::string& stem, std::string& name, std::string& path)
{
    for (int n = 1; n <= 9999; n++) {
        const std::string candidate = n == 1 ? stem : stem + " " + std::to_string(n);
        const std::string p = folder + "/" + SanitizePathComponent(candidate, 150) + ".wav";
        // The test uses the sanitized path, the one that gets written, while name keeps the
        // candidate's own spelling for the metadata.
        if (!Files::Exists(p)) {
            name = candidate;
            path = p;
            return true;
        }
    }
    return false;
}

void BounceRenderStep(BounceJob& job, const std::vector<int>& selected, const std::string& folder)
{
    job.folder = folder;
    // Results of an earlier run are cleared first, since the finish step decides by them and each
    // early return below must read as a failure.
    job.success = false;
    job.writtenPath.clear();
    job.error.clear();
    std::set<int32_t> bounced;
    for (int i : selected)
        if (i >= 0 && i < (int)job.events.size())
            bounced.insert(i);
    if (bounced.empty()) {
        job.error = "nothing selected";
        return;
    }
    // Comes before the span and the render, which both walk mixer.blocks.
    mixer.RestoreBlocksWhere(job.blocks, &bounced, nullptr);
    ui.busyProgress.store(0.35f);

    const std::string name = BounceBaseName(bounced, job.events);
    std::string stem = BounceStem(name);
    job.identity = MintPrintIdentity();
    if (!job.identity.Valid()) {
        job.error = kNoPrintIdentity;
        return;
    }
    // The token joins the stem before the search for a free name, so a number, when one is needed,
    // follows the token.
    if (job.tokenInName && job.identity.Valid())
        stem += " " + job.identity.printToken;
    std::string finalName, path;
    if (!BounceFreeName(folder, stem, finalName, path)) {
        // Every name up to 9999 is taken: refuse rather than replace a file.
        job.error = "no free file name for " + stem + " in Bounces";
        return;
    }
    job.baseName = finalName;

    // The span of the audible blocks of the bounced events.
    auto plays = [&](const CachedAudio& b) { return bounced.count(b.eventIndex) && !b.muted && b.frames > 0; };
    // Blocks at 2.0 s lasting 1.5 s and at 3.0 s lasting 2.0 s give t0 = 2 and t1 = 5. At 48000
    // Hz, f is 144000 and the file gets 144001 frames.
    double t0 = 0.0, t1 = 0.0;
    bool any = false;
    for (const CachedAudio& b : mixer.blocks) {
        if (!plays(b))
            continue;
        t0 = any ? std::min(t0, (double)b.start) : (double)b.start;
        t1 = any ? std::max(t1, (double)b.start + b.duration) : (double)b.start + b.duration;
        any = true;
    }
    const int rate = job.sampleRate > 0 ? job.sampleRate : mixer.sampleRate.load();
    const double f = any ? std::ceil((double)rate * (t1 - t0)) : -1.0;
    // Writing the test as !(f >= 0.0) also catches NaN, and the one-hour bound limits f before it
    // is cast and used to size the buffers.
    if (!any || t1 <= t0 || !(f >= 0.0) || f >= (double)rate * 3600.0) {
        job.error = "nothing audible to bounce";
        return;
    }
    const int64_t frames = (int64_t)f + 1;

    // Filled in ascending index order, the same order as the index list given to
    // InjectManifestIntoIXML, so the two lists line up.
    std::vector<SyncEvent> events;
    for (int32_t i : bounced)
        events.push_back(job.events[(size_t)i]);
    std::string ixml = BuildRecipeIXML(RebaseEventsToT0(events, t0), finalName);
    LayerList results;
    for (const ResultBlock& r : job.blocks)
        if (bounced.count(r.eventIdx))
            results.push_back(r);
    ixml = InjectManifestIntoIXML(ixml, events, results, t0, std::string(),
                                  std::vector<int32_t>(bounced.begin(), bounced.end()));

    // Emptied first so that a reason left by an earlier export is not reported for this one.
    g_exportFailReason.clear();
    SetBwfPrintStamp(job.identity, "bounce", job.version.c_str(), rate, 2);
    // The thread's own setting is saved and put back after the loop, so later renders on this
    // thread are not switched to EQ by a bounce.
    const bool withEQ = RenderWithEQForThisThread();
    RenderWithEQForThisThread() = true;
    std::vector<float> left((size_t)frames, 0.0f), right((size_t)frames, 0.0f);
    float* lr[2] = {left.data(), right.data()};
    for (size_t i = 0; i < mixer.blocks.size(); i++) {
        const CachedAudio& b = mixer.blocks[i];
        if (!bounced.count(b.eventIndex))
            continue;
        // i is the block's position in mixer.blocks, not its event index. Passing t0 as the render
        // start puts the earliest audible block at frame 0, and the bus number is clamped to 0..15
        // before it picks a gain.
        RenderBlockToBufferN(b, (int)i, mixer, lr, 2, frames, rate, mixer.busGain[std::clamp(b.bus, 0, 15)], t0,
                             0.0f, 0, 0.0f, false, false, nullptr, nullptr, false);
    }
    RenderWithEQForThisThread() = withEQ;
    // The safety limit keeps every sample under 0.891; the ceiling then
    // holds the peaks between samples under -1 dBTP as a delivery does.
    ApplyMasterLimiter(mixer, left.data(), right.data(), frames, rate);
    ApplyTruePeakCeiling(left.data(), right.data(), frames);
    const bool ok = WriteBWFStereo(path, left.data(), right.data(), frames, rate, t0, finalName.c_str(),
                                   ixml.empty() ? nullptr : ixml.c_str());
    ClearBwfPrintStamp();
    if (!ok) {
        job.error = g_exportFailReason.empty() ? "the file could not be written" : g_exportFailReason;
        return;
    }
    job.t0 = (float)t0;
    job.durationSec = (double)frames / rate;
    // The path and success are set only after the write has succeeded, because the finish step
    // checks both before it touches an event.
    job.writtenPath = path;
    job.success = true;
}

void BounceFinishStep(BounceJob& job, const std::vector<int>& selected)
{
    ClearBwfPrintStamp();
    // The file itself is checked too, since it may have disappeared between the two steps.
    if (!job.success || job.writtenPath.empty() || !Files::IsRegularFile(job.writtenPath)) {
        StatusAttention("Bounce failed - " + (job.error.empty() ? std::string("no file was written") : job.error));
        return;
    }
    const std::set<int> bounced(selected.begin(), selected.end());
    if (bounced.empty())
        return;
    // An event that went away meanwhile (or an index that moved) means the
    // file no longer matches the events: change nothing, keep the file.
    for (int i : bounced)
        if (i < 0 || i >= (int)eng.events.size()) {
            StatusAttention("Bounce not placed - its events changed meanwhile; the file stays in Bounces");
            return;
        }
    const float t0 = job.t0;

    std::vector<SyncEvent> events;
    for (int i : bounced)
        events.push_back(eng.events[(size_t)i]);
    LayerList results;
    {
        // Locked only for the copy; the lock is released before the print is recorded and the
        // events are changed.
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        for (const ResultBlock& r : eng.results)
            if (bounced.count(r.eventIdx))
                results.push_back(r);
    }
    // Recorded from copies while their times are still timeline times; further down they are
    // shifted and moved into the clip.
    RecordSinglePrint(job.identity, job.writtenPath, "bounce", events, results, mixer.sampleRate, 2, 24,
                      job.durationSec, std::string(), t0, bounced);

    // Comes before the first change to the live events, so the undo state still holds the bounced
    // ones.
    PushUndo("Bounce to Clip");
    // The bounced events, kept in the clip with times relative to its start.
    for (SyncEvent& ev : events)
        ev.time -= t0;
    // Deleting before adding matters: removal shifts later indices, so an index obtained earlier
    // could point at another event.
    DeleteEventsAndSync(std::vector<int>(bounced.begin(), bounced.end()));
    int ei;
    {
        EventsPushGuard guard;
        ei = eng.AddEvent(t0, ShapeType::Clip, 0.5f);
    }
    // Taken only after AddEvent, since growing the list can move its elements and leave an older
    // reference dangling.
    SyncEvent& ev = eng.events[(size_t)ei];
    CopyText(ev.pinnedFile, job.writtenPath.c_str());
    ev.pinnedFileId = GetFileResolver().Acquire(job.writtenPath).id;
    ev.pinned = true;
    ev.locked = true;
    // Zero fades leave the start and end as they were rendered into the file.
    ev.clipFadeIn = 0.0f;
    ev.clipFadeOut = 0.0f;
    // The move empties the local list, so nothing after this may read it.
    ev.bounceSource = std::move(events);
    eng.GrowTimelineForClip(ei);
    eng.UpdateClipResult(ei);
    eng.TakeClipLayerDuration(ei);
    CacheClipWaveform(job.writtenPath);
    eng.RepackAllTracks();
    IncrementalCacheEvent(ei);
    ValidateAndRepairCache();
    ReseatMixerPlayhead(ui.playhead);
    ui.SelectOnly(ei);
    ui.needsAudioUpdate = true;
    ui.projectModified = true;
    StatusDone("Bounced to " + Files::BaseName(job.writtenPath));
}
