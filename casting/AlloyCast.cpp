// Alloy casting: one layer of low, mid, high and shape parts for a Spot,
// Bloom or Contour event with alloy set.
#include "casting/CastPass.h"

#include "model/Engine.h"

// Stand-in: gives the event a silent "[Sketch] Alloy" placeholder; lacks the
// choice of the four parts and their regions, the alloy name, tilt, seed,
// fades and alloy curve.
void CastAlloy(Engine& e, CastPass& pass, CastEvent& ce)
{
    (void)pass;
    AppendSketch(e, ce, "[Sketch] Alloy", ProcMode::Alloy, ce.pinnedCount, WeightAtSync(*ce.event));
}
