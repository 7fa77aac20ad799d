// Bloom and Contour casting: layers that follow the event's intensity and
// weight curves.
#include "casting/CastPass.h"

#include "casting/SourceRegion.h"
#include "library/AudioFileInfo.h"
#include "model/Engine.h"

// Stand-in: casts one layer from the best file for the weight at the sync
// point, its region fitted to the intensity curve; lacks the layer plan, the
// palette per weight level, crossfades between layers and the used-region
// bookkeeping.
void CastBloomContour(Engine& e, CastPass& pass, CastEvent& ce)
{
    const SyncEvent& ev = *ce.event;
    ResultBlock b;
    const AudioFileInfo* f = BestFileLayer(e, ce, ev.shape, ProcMode::Plain, "[Sketch] Wash", b);
    if (!f)
        return;
    const SourceRegion r = ChooseSourceRegion(*f, ev.duration, ev.shape, ev.intensityScale, pass.seed, &ev.intensity,
                                              SyncFraction(ev), nullptr, nullptr);
    b.sourceOffset = r.offset;
    b.sourceDuration = r.length;
    b.audioSyncOffset = r.syncPoint;
    b.fadeIn = r.fadeIn;
    b.fadeOut = r.fadeOut;
    b.fmt = CastFormat(ev, b.filepath);
    Engine::ComputeIntensityGain(ev, b);
    AppendCastResult(e, std::move(b));
}
