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
    ResultBlock b;
    const AudioFileInfo* f = BestFileLayer(e, ce, ShapeType::Fill, ProcMode::Fill, "[Sketch] Fill", b);
    if (!f)
        return;
    b.sourceDuration = f->duration;
    b.fmt = CastFormat(*ce.event, b.filepath);
    AppendCastResult(e, std::move(b));
}
