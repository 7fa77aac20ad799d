// Fill casting: parallel loop-fill layers over the event's span.
#include "casting/CastPass.h"

#include "library/AudioFileInfo.h"
#include "model/Engine.h"

// Stand-in: one loop-fill layer of the whole best file for the weight at the
// sync point; lacks the layers spread over the weight range, their gain
// curves, scene crossfades, pitch variation and the draw among candidates.
void CastFill(Engine& e, CastPass& pass, CastEvent& ce)
{
    (void)pass;
    const SyncEvent& ev = *ce.event;
    const float w = WeightAtSync(ev);
    if (ce.pool->empty()) {
        AppendSketch(e, ce, "[Sketch] Fill", ProcMode::Fill, ce.pinnedCount, w);
        return;
    }
    const std::vector<FileCandidate> c =
        e.FindCandidates(*ce.pool, w, ev.duration, ShapeType::Fill, ce.tokens, 1, ce.peak, nullptr, -1.0f, 0);
    if (c.empty())
        return;
    const AudioFileInfo& f = *c[0].file;
    ResultBlock b = NewCastResult(ce, ProcMode::Fill);
    b.startTime = ce.start;
    b.duration = ev.duration;
    b.weight = w;
    b.track = ce.pinnedCount;
    b.name = f.name;
    b.filepath = f.path;
    b.fileId = f.fileId;
    b.srcW = CastClamp01(f.weight);
    b.sourceDuration = f.duration;
    b.fmt = CastFormat(ev, b.filepath);
    AppendCastResult(e, std::move(b));
}
