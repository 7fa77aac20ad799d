/*
 * Turns the open project into its JSON document and puts that either on the disk or into a
 * caller's string, and holds the start timecode conversion for both directions. SaveProject first
 * settles how audio and video paths are stored, then BuildDocument walks the engine and the save
 * parameters in a fixed key order through one JsonWriter. For a file save the text leaves in
 * pieces through ProjectTextSink, whose writer thread takes one piece while the next is being
 * built. The writer thread must be joined before the file is closed or the sink's failure fields
 * are read. The temporary file takes the project's name only after the write, the close and the
 * size check have all succeeded.
 */
#include "documents/ProjectFile.h"

#include "documents/CollectAudio.h"
#include "documents/JsonRead.h"
#include "documents/ProjectLocks.h"
#include "documents/ProjectReader.h"
#include "documents/ProjectSpatial.h"
#include "model/AtomicWriteFile.h"
#include "model/FileResolver.h"
#include "model/Timecode.h"
#include "platform/Files.h"
#include "platform/Memory.h"
#include "platform/NumText.h"
#include "platform/Worker.h"

#include <cerrno>
#include <condition_variable>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace fs = std::filesystem;
using JsonRead::FieldText;

// Gathers the file ids that results, events and the extra list refer to. Empty ids are skipped,
// and the set folds duplicates and sorts, so the same project lists its ids in the same order on
// each save.
std::set<std::string> CollectFileIds(const LayerList& results, const std::vector<SyncEvent>& events,
                                     const std::vector<std::string>& extraIds)
{
    std::set<std::string> ids;
    auto add = [&](const std::string& id) {
        if (!id.empty())
            ids.insert(id);
    };
    auto addBlock = [&](const ResultBlock& b) {
        add(b.fileId);
        for (const ResultBlock::AlloySource* s : {&b.alloyMid(), &b.alloyHigh(), &b.alloyEnv()})
            add(s->fileId);
        for (const ScatterSource& s : b.scatterSources())
            add(s.fileId);
    };
    for (const ResultBlock& b : results)
        addBlock(b);
    for (const SyncEvent& e : events) {
        add(e.pinnedFileId);
        for (const std::string& id : e.pinnedFileIds)
            add(id);
        // preAlloy may be null, so it is tested before its blocks are walked.
        if (e.preAlloy)
            for (const ResultBlock& b : *e.preAlloy) {
                add(b.fileId);
                for (const ScatterSource& s : b.scatterSources())
                    add(s.fileId);
            }
    }
    for (const std::string& id : extraIds)
        add(id);
    return ids;
}

// Gives the start time in two forms: a frame count, which StartTCFromDocument prefers, and the
// seconds read off the timecode label. At 24 fps a start labelled 01:00:00:12 is stored as 3600 +
// 12/24 = 3600.5 label seconds. A start that is not finite is stored as zero.
StoredStartTC StartTCForDocument(double startSeconds, double fps, bool dropFrame)
{
    // isnormal turns away zero, NaN and infinity, so an unset frame rate counts as 24 here.
    const Timecode::Rate rate = Timecode::RateFromFps(std::isnormal(fps) ? fps : 24.0, dropFrame);
    StoredStartTC s;
    s.frames = std::isfinite(startSeconds) ? Timecode::SecondsToFrames(startSeconds, rate) : 0;
    const Timecode::Label l = Timecode::LabelOfSeconds(std::isfinite(startSeconds) ? startSeconds : 0.0, rate);
    // Must be the divisor StartTCFromDocument multiplies by, or the label's frame number would not
    // come back. An unusable fps falls back to the nominal rate, which also keeps the division
    // away from zero.
    const double divisor = fps > 0.0 && std::isfinite(fps) ? fps : (double)rate.nominal;
    s.labelSeconds = l.hours * 3600.0 + l.minutes * 60.0 + l.seconds + l.frames / divisor;
    return s;
}

// Restores the start time in seconds from a document. The frame count wins whenever its key is
// there; otherwise the label seconds are taken apart into hours, minutes, seconds and frames.
// Anything outside one day of frames gives a start of zero.
double StartTCFromDocument(const JsonValue& root, double fps, bool dropFrame)
{
    const Timecode::Rate rate = Timecode::RateFromFps(fps, dropFrame);
    const int64_t nominal = rate.nominal;
    // Frames in 24 hours. Drop frame leaves out nominal/15 labels in 54 minutes of each hour,
    // which is 1296 minutes a day: at a nominal 30 that is 2592000 - 2 * 1296 = 2589408.
    const int64_t perDay = nominal * 86400 - (rate.dropFrame ? (nominal / 15) * 1296 : 0);
    int64_t frames = 0;
    bool hasFramesKey = false;
    // Looks for the key itself rather than its value, so a stored 0 is not mistaken for a document
    // without the key.
    for (const auto& m : root.members)
        if (m.first == "startTCFrames")
            hasFramesKey = true;
    if (hasFramesKey) {
        const JsonValue& v = root["startTCFrames"];
        // A frame count that is present but not a number gives 0; the label seconds are not
        // consulted in that case.
        frames = v.IsNumber() ? Num::ToInt<int64_t>(v.number) : 0;
    } else {
        // Older documents kept only the label's seconds.
        const double tc = JsonRead::Number(root, "startTC", 0.0);
        if (std::isfinite(tc)) {
            const double fpsValue = std::isfinite(fps) && fps > 0.0 ? fps : (double)nominal;
            // Half a frame is added before rounding down so that a label stored a hair under a
            // whole second is not read as the second before. At 24 fps 3599.99999 + 0.0208 gives
            // 3600, and the frame number below then rounds to 0.
            const int64_t whole = Num::FloorToInt<int64_t>(tc + 0.5 / fpsValue);
            // The clamp keeps the frame number within the second, since rounding may land on -1 or
            // on nominal.
            const int64_t f = Num::ClampToInt<int64_t>(std::round((tc - (double)whole) * fpsValue), 0, nominal - 1);
            // The seconds are a label: under drop frame its frame count
            // leaves out the dropped labels.
            Timecode::Label label;
            // Hours wrap at a day, so a label of 25 hours reads as 1 hour.
            label.hours = (int)((whole / 3600) % 24);
            label.minutes = (int)((whole / 60) % 60);
            label.seconds = (int)(whole % 60);
            label.frames = (int)f;
            // A negative label has no timecode; -1 sends it to the range check below, which makes
            // it 0.
            frames = whole < 0 ? -1 : Timecode::FramesOfLabel(label, rate);
        }
    }
    if (frames < 0 || frames >= perDay)
        frames = 0;
    return Timecode::FramesToSeconds(frames, rate);
}

// "key": [ then one string per line indented two spaces, "]" at the start of a line.
static void WriteFlatStrings(JsonWriter& w, const char* key, const std::vector<std::string>& list)
{
    // Writes the brackets and line breaks straight into the text, past the writer's own layout.
    // That is why needComma has to be set by hand at the end: without it the next key would follow
    // the bracket with no comma.
    w.Key(key);
    w.out += '[';
    for (size_t i = 0; i < list.size(); i++) {
        if (i)
            w.out += ',';
        w.out += "\n  ";
        w.ValStr(list[i]);
    }
    w.out += "\n]";
    w.needComma = true;
}


// Writes the buses as one object each, keyed group0, group1 and so on by position, beside the
// arrays for bus order and shape homes.
static void WriteTrackLayout(JsonWriter& w, const TrackLayout& t)
{
    // Bounds the loops below to between 1 and kMaxBuses, so a damaged count cannot read past the
    // fixed arrays.
    const int buses = t.busCount < 1 ? 1 : (t.busCount > TrackLayout::kMaxBuses ? TrackLayout::kMaxBuses : t.busCount);
    w.Key("trackLayout");
    w.BeginObject();
    w.Key("busCount");
    w.ValInt(t.busCount);
    w.Key("nextBusId");
    w.ValInt(t.nextBusId);
    w.Key("busOrder");
    w.BeginArray();
    for (int i = 0; i < buses; i++)
        w.ArrFloat(t.busOrder[i]);
    w.EndArray();
    w.Key("shapeHome");
    w.BeginArray();
    for (int s = 0; s < kShapeCount; s++)
        w.ArrFloat(t.shapeHome[s]);
    w.EndArray();
    for (int i = 0; i < buses; i++) {
        const TrackLayout::Bus& b = t.buses[i];
        const std::string key = Num::CFormat("group%d", i);
        w.Key(key);
        w.BeginObject();
        w.Key("name");
        w.ValStr(FieldText(b.name));
        w.Key("busId");
        w.ValInt(b.busId);
        w.Key("colorIdx");
        w.ValInt(b.colorIdx);
        w.Key("targetLUFS");
        w.ValFloat(b.targetLUFS);
        w.Key("slots");
        w.BeginArray();
        // Same guard for the slots: a negative count writes an empty list, and one that is too
        // large stops at kMaxSlots.
        const int slots = b.slotCount < 0 ? 0 : (b.slotCount > TrackLayout::kMaxSlots ? TrackLayout::kMaxSlots : b.slotCount);
        for (int s = 0; s < slots; s++) {
            const TrackLayout::Slot& slot = b.slots[s];
            w.BeginInlineObject();
            w.Key("n");
            w.ValInt(slot.n);
            w.Key("fmt");
            w.ValInt(slot.fmt);
            // The label key is left out when the slot has no label.
            if (slot.label[0]) {
                w.Key("label");
                w.ValStr(FieldText(slot.label));
            }
            w.EndInlineObject();
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndObject();
}

static void WriteUserShape(JsonWriter& w, const UserShape& s)
{
    w.BeginObject();
    w.Key("name");
    w.ValStr(FieldText(s.name));
    w.Key("keywords");
    w.ValStr(FieldText(s.keywords));
    w.Key("defaultDuration");
    w.ValFloat(s.defaultDuration);
    w.Key("spread");
    w.ValFloat(s.spread);
    w.Key("weightCenter");
    w.ValFloat(s.weightCenter);
    w.Key("intensityScale");
    w.ValFloat(s.intensityScale);
    w.Key("weightOffset");
    w.ValFloat(s.weightOffset);
    w.Key("syncOffset");
    w.ValFloat(s.syncOffset);
    WriteCurve(w, "weight", s.weight, false);
    WriteCurve(w, "intensity", s.intensity, false);
    w.EndObject();
}


// The features documents store, in stored order: the time, then ten measures.
static const int kStoredFeatures[11] = {0, 1, 2, 3, 4, 5, 14, 15, 16, 17, 18};

// Where a save's text goes while it is built. A save to a file hands it on
// a piece at a time: a film's document runs to hundreds of megabytes, and a
// fresh buffer of that size costs more in page faults than the writing.
// The pieces go to the disk on a thread of their own, so the kernel's
// copying and flushing overlap the building of the next piece instead of
// adding to the time the window stands still.
struct ProjectTextSink {
    FILE* file = nullptr;   // null: the whole text stays in the writer
    uint64_t total = 0;     // bytes handed on so far (building thread only)
    // Told the end offset after each flushed piece; its descriptor is set in SaveProject before
    // the writer starts.
    Files::WriteBehind behind;

    // Finishes whatever it was handed, even when asked to stop, so the
    // building thread never waits on it for ever.
    Worker writer{"project writer"};
    bool threaded = false;  // false: the building thread writes itself
    std::mutex mutex;       // guards the fields below
    std::condition_variable cv;
    std::string piece;      // handed over, not yet taken by the writer
    bool hasPiece = false;
    bool done = false;      // no more pieces come
    int err = 0;            // errno of the first failed write
    bool failed = false;
};

// The size at which text is handed on. It is tested between elements, so a piece can be larger
// than this by up to the element that crossed the mark.
static constexpr size_t kProjectChunkBytes = 1u << 20;

// Writes one piece and hands it to the disk; false with errno on failure.
static bool WriteProjectPiece(ProjectTextSink& sink, const std::string& piece, uint64_t endOffset)
{
    // Cleared first so that a short write that sets no error code is not reported with a stale one
    // from an earlier call.
    errno = 0;
    // The flush pushes the piece out of the stdio buffer, so a failure shows up with the piece
    // that caused it and the offset passed on below counts only bytes the system has accepted.
    if (std::fwrite(piece.data(), 1, piece.size(), sink.file) != piece.size() || std::fflush(sink.file) != 0)
        return false;
    sink.behind.Advance(endOffset);
    return true;
}

// Body of the writer thread: take the waiting piece under the lock, write it without the lock,
// repeat. After a failed write it goes on taking pieces and drops them, because FlushProjectText
// waits for the slot to empty and would otherwise hang.
static void ProjectWriterLoop(ProjectTextSink& sink)
{
    std::string writing;
    uint64_t offset = 0;
    bool failed = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(sink.mutex);
            sink.cv.wait(lock, [&] { return sink.hasPiece || sink.done; });
            // The piece is tested before done, so a last piece handed over just before the end is
            // still written. The loop ends only when the slot is empty and no more will come.
            if (!sink.hasPiece)
                return;
            // Swapping moves no text and leaves this thread's emptied buffer in the slot, where
            // the building thread picks it up for its next piece.
            writing.swap(sink.piece);
            sink.hasPiece = false;
        }
        // The slot is free from here on, so the builder is woken before the slow write and not
        // after it.
        sink.cv.notify_all();
        offset += writing.size();
        if (!failed && !WriteProjectPiece(sink, writing, offset)) {
            failed = true;
            // Saved before taking the lock, since a later call may change errno.
            const int err = errno;
            std::lock_guard<std::mutex> lock(sink.mutex);
            sink.failed = true;
            sink.err = err;
        }
        writing.clear();
    }
}

// Hands what the writer holds to the file and empties the writer. Past the
// reading cap nothing more is written: the save fails before the rename.
static void FlushProjectText(JsonWriter& w, ProjectTextSink& sink)
{
    // Counted before the cap test, so the total goes on growing for dropped text as well.
    // SaveProject reads it afterwards to detect and report a document that is too large.
    sink.total += w.out.size();
    if (w.out.empty() || sink.total > kMaxProjectBytes) {
        w.out.clear();
        return;
    }
    // With no writer thread the sink's fields are touched by this thread alone, so no lock is
    // taken.
    if (!sink.threaded) {
        if (!sink.failed && !WriteProjectPiece(sink, w.out, sink.total)) {
            sink.failed = true;
            sink.err = errno;
        }
        w.out.clear();
        return;
    }
    {
        std::unique_lock<std::mutex> lock(sink.mutex);
        // Waits until the previous piece has been taken. At most one piece is being written and
        // one waiting while a third is built, which bounds the memory however long the document
        // gets.
        sink.cv.wait(lock, [&] { return !sink.hasPiece; });
        if (!sink.failed) {
            // The writer's emptied buffer comes back for the next piece.
            sink.piece.swap(w.out);
            sink.hasPiece = true;
        }
    }
    sink.cv.notify_all();
    // After a failure the piece was not swapped out, so this drops its text; otherwise it makes
    // sure the buffer that came back starts empty.
    w.out.clear();
}

// Lets the writer finish what it was handed; the sink's failure fields are
// final afterwards.
static void FinishProjectText(ProjectTextSink& sink)
{
    // Without a thread the pieces were already written in FlushProjectText, and there is nothing
    // to join.
    if (!sink.threaded)
        return;
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        sink.done = true;
    }
    sink.cv.notify_all();
    sink.writer.Join();
}

// Called between elements, where nothing refers back into the text.
static inline void DrainProjectText(JsonWriter& w, ProjectTextSink* sink)
{
    // A null sink means the text is wanted whole, so it is left to grow in the writer.
    if (sink && w.out.size() >= kProjectChunkBytes)
        FlushProjectText(w, *sink);
}

// Writes the picture analysis: its totals, the frames as one flat run of numbers, then the
// detected events. The text is drained after each frame and each event, as a long picture has many
// of both.
static void WriteOptical(JsonWriter& w, const PictureTrace& t, const ProjectSaveParams& p, ProjectTextSink* sink)
{
    w.Key("optical");
    w.BeginObject();
    w.Key("duration");
    w.ValFloat(t.duration);
    w.Key("fps");
    w.ValFloat(t.fps);
    w.Key("numFrames");
    w.ValInt(t.numFrames);
    w.Key("maxCompositeEnergy");
    w.ValFloat(t.maxCompositeEnergy);
    // This and the next three settings come from the save parameters and not from the trace.
    w.Key("opticalDetail");
    w.ValFloat(p.opticalDetail);
    w.Key("traceKeepAbove");
    w.ValBool(p.traceKeepAbove);
    w.Key("spatialAmount");
    w.ValFloat(p.spatialAmount);
    w.Key("spatialDiffuse");
    w.ValFloat(p.spatialDiffuse);
    w.Key("frameStride");
    // Frames are stored without brackets of their own, so a reader needs this stride to part them:
    // value k of frame i is at i * 11 + k, which puts the time of frame 2 at index 22. It must
    // match the length of kStoredFeatures and the loop below.
    w.ValInt(11);
    w.Key("frames");
    w.BeginArray();
    for (const FrameAnalysis& f : t.frames) {
        w.Prefix();
        for (int k = 0; k < 11; k++) {
            if (k)
                w.out += ',';
            // The time gets nine significant digits, enough to restore any float; with four,
            // 5025.04 seconds would become 5025. The measures keep four to hold the text down.
            w.RawNumber(k == 0 ? "%.9g" : "%.4g", f.features[kStoredFeatures[k]]);
        }
        DrainProjectText(w, sink);
    }
    w.EndArray();
    w.Key("events");
    w.BeginArray();
    for (const VideoDetectedEvent& e : t.events) {
        w.BeginObject();
        w.Key("time");
        w.ValFloat(e.time);
        w.Key("type");
        w.ValInt(e.type);
        w.Key("confidence");
        w.ValFloat(e.confidence);
        w.Key("tier");
        w.ValInt(e.tier);
        w.Key("suggestedDuration");
        w.ValFloat(e.suggestedDuration);
        w.Key("suggestedShape");
        w.ValInt(e.suggestedShape);
        w.Key("intensity");
        w.ValFloat(e.intensity);
        w.Key("suggestedGain");
        w.ValFloat(e.suggestedGain);
        w.Key("suggestedSyncOffset");
        w.ValFloat(e.suggestedSyncOffset);
        w.Key("suggestedWeightCenter");
        w.ValFloat(e.suggestedWeightCenter);
        w.Key("suggestedSpread");
        w.ValFloat(e.suggestedSpread);
        // The curve, the keywords and the preset name are written only when the event has them.
        if (e.hasIntensityCurve) {
            w.Key("intensityCurve");
            w.BeginArray();
            for (float v : e.intensityCurve)
                w.ArrFloat(v);
            w.EndArray();
        }
        if (e.keywords[0]) {
            w.Key("keywords");
            w.ValStr(FieldText(e.keywords));
        }
        if (e.presetName[0]) {
            w.Key("presetName");
            w.ValStr(FieldText(e.presetName));
        }
        w.Key("accepted");
        w.ValBool(e.accepted);
        w.Key("peelLayer");
        w.ValInt(e.peelLayer);
        w.Key("traceLayer");
        w.ValInt(e.traceLayer ? 1 : 0);
        w.Key("shotIndex");
        w.ValInt(e.shotIndex);
        const std::pair<const char*, float> tail[] = {
            {"depthSalience", e.depthSalience}, {"sliceHeight", e.sliceHeight},
            {"visForeground", e.visForeground}, {"visPanX", e.visPanX},
            {"visSpread", e.visSpread},         {"visCameraMotion", e.visCameraMotion},
            {"visBrightness", e.visBrightness},
        };
        for (const auto& kv : tail) {
            w.Key(kv.first);
            w.ValFloat(kv.second);
        }
        w.EndObject();
        DrainProjectText(w, sink);
    }
    w.EndArray();
    w.EndObject();
}

// Roughly the document's size, erring high, so the text is held in one
// buffer reserved once instead of being copied as it grows.
static size_t EstimateProjectBytes(const ProjectSaveParams& p)
{
    // Used when the whole text is kept in memory. One event with a trace gain and nothing else
    // adds 2048 + 6144 + 2048 = 10240 bytes to the base 65536, and the final eighth brings 75776
    // to 85248. A guess that is too low costs a regrowth of the buffer, not a wrong document.
    size_t n = 64 * 1024;
    for (const SyncEvent& e : p.engine.events) {
        n += 2048 + 2 * 256 * 12 + (e.hasTraceGain ? 256 * 8 : 0);
        if (e.preAlloy)
            n += e.preAlloy->size() * 6144;
        n += e.bounceSource.size() * 8192;
        for (const std::string& f : e.pinnedFiles)
            n += 2 * f.size() + 64;
    }
    for (const ResultBlock& b : p.engine.results) {
        n += 1536 + 2 * (b.name.size() + b.filepath.size());
        n += (b.hasIntGain ? 256 * 12 : 0) + (b.hasFillGain ? 128 * 12 : 0) + (b.hasDeconGain ? 32 * 12 : 0);
        n += 1536 + 32 * 12; // alloy sources and weights
        n += b.fillChunks.size() * 32 + b.scatterSources().size() * 512;
        n += b.scatterSlices().size() * 4 * 16 + b.scatterHits().size() * kScatterHitStride * 16;
    }
    if (p.optical)
        n += p.optical->frames.size() * 11 * 16 + p.optical->events.size() * 8192;
    return n + n / 8;
}

// Writes the whole document in its fixed order. Stored audio paths pass through map, while
// videoText arrives already settled. With a sink the text is drained after each event, result and
// picture element, so w.out may hold just the tail on return and the caller must flush it.
static void BuildDocument(JsonWriter& w, const ProjectSaveParams& p, const std::string& videoText,
                          const PathMap& map, ProjectTextSink* sink)
{
    const Engine& eng = p.engine;
    const std::vector<SyncEvent>& events = eng.events;
    const LayerList& results = eng.results;
    const int buses = eng.trackLayout.busCount < 1 ? 1
                      : (eng.trackLayout.busCount > TrackLayout::kMaxBuses ? TrackLayout::kMaxBuses
                                                                           : eng.trackLayout.busCount);
    // The root opens on the first line.
    w.out += '{';
    // The brace above bypassed the writer, so its depth and comma state are set to what they would
    // be inside an opened object.
    w.depth = 1;
    w.needComma = false;

    w.Key("format");
    w.ValStr(kProjectFormat);
    w.Key("version");
    w.ValInt(kProjectVersion);
    w.Key("minReaderVersion");
    w.ValInt(kProjectMinReaderVersion);
    w.Key("savedBy");
    w.ValStr(kAppVersionText);
    w.Key("videoPath");
    w.ValStr(videoText);
    w.Key("videoStartTime");
    w.ValFloat(p.videoStartTime);
    w.Key("totalDuration");
    w.ValFloat(eng.totalDuration);
    w.Key("fps");
    w.ValFloat(eng.fps);
    w.Key("projectSampleRate");
    w.ValInt(p.projectSampleRate);
    w.Key("spatialAmount");
    w.ValFloat(p.spatialAmount);
    w.Key("spatialDiffuse");
    w.ValFloat(p.spatialDiffuse);
    // Both forms are written: the label seconds under startTC and the exact count under
    // startTCFrames.
    const StoredStartTC tc = StartTCForDocument(eng.startTC, eng.fps, eng.dropFrame);
    w.Key("startTC");
    w.ValFloat(tc.labelSeconds);
    w.Key("startTCFrames");
    w.ValInt(tc.frames);
    w.Key("dropFrame");
    w.ValBool(eng.dropFrame);
    w.Key("masterGain");
    w.ValFloat(p.masterGain);
    w.Key("refGain");
    w.ValFloat(p.refGain);
    for (int i = 0; i < buses; i++) {
        w.Key(Num::CFormat("groupGain%d", i));
        w.ValFloat(p.groupGain[i]);
    }
    if (!p.projectDescription.empty()) {
        w.Key("projectDescription");
        w.ValStr(p.projectDescription);
    }
    w.Key("maxEventDuration");
    w.ValFloat(eng.maxEventDuration);
    w.Key("scaleType");
    w.ValInt(eng.scaleType);
    w.Key("scaleRoot");
    w.ValInt(eng.scaleRoot);
    w.Key("pitchShiftProb");
    w.ValInt(eng.pitchShiftProb);
    w.Key("freqShiftIntensity");
    w.ValInt(eng.freqShiftIntensity);
    w.Key("reverseProb");
    w.ValInt(eng.reverseProb);
    w.Key("normalizeLUFS");
    w.ValBool(eng.normalizeLUFS);
    // The choice is stored only once it has been made; until then both keys are absent, which
    // keeps undecided apart from a decided false.
    if (eng.exportEQDecided) {
        w.Key("exportEQ");
        w.ValBool(eng.exportEQ);
        w.Key("exportEQDecided");
        w.ValBool(true);
    }
    w.Key("alloyAlgorithm");
    w.ValInt(eng.alloyAlgorithm);
    w.Key("alloyTransferDepth");
    w.ValFloat(eng.alloyTransferDepth);
    w.Key("alloyAttackGraft");
    w.ValFloat(eng.alloyAttackGraft);
    w.Key("alloyMicroPitch");
    w.ValFloat(eng.alloyMicroPitch);
    w.Key("alloyFilterBands");
    w.ValInt(eng.alloyFilterBands);
    WriteFlatStrings(w, "libraryPaths", p.libraryPaths);
    WriteTrackLayout(w, eng.trackLayout);
    WriteFlatStrings(w, "bannedFiles", eng.bannedFiles);
    if (!eng.bannedFileIds.empty())
        WriteFlatStrings(w, "bannedFileIds", eng.bannedFileIds);

    // Collected from the whole engine before events and results are written, because the file
    // references come ahead of them in the document.
    const std::set<std::string> ids = CollectFileIds(results, events, eng.bannedFileIds);
    WriteFileRefs(w, ids, [&](const std::string& path) { return MapPath(map, path); });
    if (!p.linkedGroups.empty())
        WriteFlatStrings(w, "linkedGroups", std::vector<std::string>(p.linkedGroups.begin(), p.linkedGroups.end()));

    w.Key("userShapes");
    w.BeginArray();
    for (const UserShape& s : eng.userShapes)
        WriteUserShape(w, s);
    w.EndArray();
    w.Key("events");
    w.BeginArray();
    for (const SyncEvent& e : events) {
        w.BeginObject();
        WriteEventFields(w, e, map);
        w.EndObject();
        DrainProjectText(w, sink);
    }
    w.EndArray();
    w.Key("results");
    w.BeginArray();
    for (const ResultBlock& b : results) {
        w.BeginObject();
        WriteResultFields(w, b, map, true, true);
        w.EndObject();
        DrainProjectText(w, sink);
    }
    w.EndArray();

    w.Key("exportWithHandles");
    w.ValBool(p.exportWithHandles);
    w.Key("handleDuration");
    w.ValFloat(p.handleDuration);
    w.Key("handleFullSource");
    w.ValBool(p.handleFullSource);
    w.Key("fadeInDuration");
    w.ValFloat(p.fadeInDuration);
    w.Key("fadeOutDuration");
    w.ValFloat(p.fadeOutDuration);
    const std::pair<const char*, bool> flags[] = {
        {"snapToFrames", p.snapToFrames},         {"exportAAFMarkers", p.exportAAFMarkers},
        {"exportAAFVolAuto", p.exportAAFVolAuto}, {"exportFillVirtual", p.exportFillVirtual},
        {"exportFormatAAF", p.exportFormatAAF},   {"exportFormatWAV", p.exportFormatWAV},
        {"exportWavMixdown", p.exportWavMixdown}, {"exportWavStems", p.exportWavStems},
        {"exportWavTracks", p.exportWavTracks},   {"exportWavClips", p.exportWavClips},
        {"exportReverbStem", p.exportReverbStem}, {"exportAAFSourceChannels", p.exportAAFSourceChannels},
    };
    for (const auto& f : flags) {
        w.Key(f.first);
        w.ValBool(f.second);
    }
    w.Key("workAreaIn");
    w.ValFloat(p.workAreaIn);
    w.Key("workAreaOut");
    w.ValFloat(p.workAreaOut);
    if (!eng.pictureEdl.empty()) {
        w.Key("pictureEdl");
        w.ValStr(eng.pictureEdl);
    }
    if (!eng.conformHistory.empty()) {
        w.Key("conformHistory");
        w.BeginArray();
        for (const std::string& entry : eng.conformHistory) {
            w.BeginInlineObject();
            w.Key("entry");
            w.ValStr(entry);
            w.EndInlineObject();
        }
        w.EndArray();
    }
    w.Key("scenes");
    w.BeginArray();
    for (const Scene& s : eng.scenes) {
        w.BeginObject();
        w.Key("name");
        w.ValStr(FieldText(s.name));
        w.Key("inTime");
        w.ValFloat(s.inTime);
        w.Key("outTime");
        w.ValFloat(s.outTime);
        w.Key("keywords");
        w.ValStr(FieldText(s.keywords));
        w.EndObject();
    }
    w.EndArray();
    WriteReverbObject(w, p.reverb, p.groupSends);
    // A trace without frames is left out altogether, together with any events it holds.
    if (p.optical && !p.optical->frames.empty())
        WriteOptical(w, *p.optical, p, sink);
    w.EndObject();
}

// Turns an errno into a phrase for the user. Codes without a phrase of their own use the system's
// text, and 0, a failure that set no code, gets a general sentence.
std::string SaveFailureCause(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT: return "the disk is full";
    case EACCES:
    case EPERM:
    case EROFS: return "the folder is not writable";
    case ENAMETOOLONG: return "the file name is too long";
    case ENOENT:
    case ENOTDIR: return "the folder could not be created";
    default: return err ? std::string(std::strerror(err)) : std::string("the file could not be written");
    }
}

// Saves to path, or, when outText is given, builds the text there and writes no project file.
// False means a failed or oversized save; error, when given, then receives the cause for file
// saves and for text that is too large.
bool SaveProject(const std::string& path, const ProjectSaveParams& p, std::string* outText, std::string* error)
{
    const std::string folder = fs::path(path).parent_path().string();
    if (!folder.empty())
        Files::MakeDirs(folder); // a failure here shows as a failed write below

    std::map<std::string, std::string> collected;
    if (p.collectAudio)
        collected = CollectAudioFiles(p.engine, folder, p.collectInBackground);
    PathMap map;
    // Gives the collected location for a stored path and leaves other paths as they are. It refers
    // to collected without copying it, so that map has to outlive BuildDocument.
    if (!collected.empty())
        map = [&collected](const std::string& stored) {
            auto it = collected.find(stored);
            return it == collected.end() ? stored : it->second;
        };

    // When audio is collected, a movie inside the project's folder is stored relative to it, so
    // the folder can be moved as a whole: /films/a/media/cut.mov beside a project in /films/a
    // becomes media/cut.mov. A movie elsewhere keeps its stored path.
    std::string videoText = p.videoPath;
    if (!p.videoPath.empty() && p.collectAudio && !folder.empty()) {
        std::error_code ec;
        const fs::path movie = fs::weakly_canonical(fs::path(p.videoPath), ec);
        // A second error code, since a successful second call would clear the error left by the
        // first.
        std::error_code ec2;
        const fs::path base = fs::weakly_canonical(fs::path(folder), ec2);
        if (!ec && !ec2 && Files::PathIsInside(movie.string(), base.string()))
            videoText = movie.lexically_relative(base).string();
    }

    auto tooLarge = [&](uint64_t bytes) {
        // Never write what the reader would refuse: the old file stays.
        const std::string cause = Num::CFormat("the project is too large to open again (%llu MB, at most %llu MB)",
                                               (unsigned long long)(bytes >> 20),
                                               (unsigned long long)(kMaxProjectBytes >> 20));
        if (error)
            *error = cause;
        std::printf("[Project] Could not save %s: %s\n", path.c_str(), cause.c_str());
        std::fflush(stdout);
        return false;
    };

    JsonWriter w;
    if (outText) {
        // The caller's string lends its buffer (the autosave hands back the
        // previous run's), so a repeated save touches no fresh memory.
        w.out.swap(*outText);
        w.out.clear();
        w.out.reserve(EstimateProjectBytes(p));
        Memory::PreferLargePages(w.out.data(), w.out.capacity());
        BuildDocument(w, p, videoText, map, nullptr);
        if (w.out.size() > kMaxProjectBytes) {
            const uint64_t bytes = w.out.size();
            // The caller gets its buffer back empty, so an oversized text cannot be mistaken for a
            // finished one.
            w.out.clear();
            outText->swap(w.out);
            return tooLarge(bytes);
        }
        outText->swap(w.out);
        return true;
    }

    // A fresh temporary file beside the project, renamed over it once it is
    // complete and on the disk: a crash leaves the old or the new project,
    // and its temporary file, which the next save or open removes.
    RemoveStaleProjectTemps(path);
    auto fail = [&](int err) {
        if (error)
            *error = SaveFailureCause(err);
        std::printf("[Project] Could not save %s: %s\n", path.c_str(), SaveFailureCause(err).c_str());
        std::fflush(stdout);
        return false;
    };
    const std::string temp = UniqueTempPath(path);
    errno = 0;
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f)
        return fail(errno);
    // Room for a full piece plus 256 KB for the element that crosses the mark, so the buffer
    // seldom has to grow.
    w.out.reserve(kProjectChunkBytes + 256 * 1024);
    ProjectTextSink sink;
    sink.file = f;
    sink.behind.fd = fileno(f);
    // No thread to be had: this thread writes the pieces itself.
    sink.threaded = sink.writer.Start([&sink] { ProjectWriterLoop(sink); });
    BuildDocument(w, p, videoText, map, &sink);
    // Hands over what is left after the last drain; a small project goes out entirely here.
    FlushProjectText(w, sink);
    FinishProjectText(sink);
    // The error code can be 0 although a write failed, so the test further down looks at
    // sink.failed and not at err.
    int err = sink.failed ? sink.err : 0;
    errno = 0;
    // Closing can report a write error of its own, so it counts as part of the save. An earlier
    // write error keeps precedence as the cause.
    const bool closed = std::fclose(f) == 0;
    if (!closed && err == 0)
        err = errno;
    // Tested ahead of write failures: past the cap the text was dropped, so the temporary file is
    // incomplete even if each write went well.
    if (sink.total > kMaxProjectBytes) {
        std::remove(temp.c_str());
        return tooLarge(sink.total);
    }
    if (sink.failed || !closed) {
        std::remove(temp.c_str());
        return fail(err);
    }
    errno = 0;
    if (!AtomicFinalize(temp, path))
        return fail(errno);
    int copies = 0;
    // Counts just the entries whose new path starts with Audio/, since the map may hold others.
    for (const auto& kv : collected)
        if (kv.second.rfind("Audio/", 0) == 0)
            copies++;
    std::printf("[Project] Saved %s - %d audio files collected\n", path.c_str(), copies);
    std::fflush(stdout);
    return true;
}
