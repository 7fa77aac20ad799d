// Scatter casting: one scatter layer per source file of the event's cloud.
#include "casting/CastPass.h"

#include "model/Engine.h"

// Stand-in: gives the event a silent "[Sketch] Scatter" placeholder; lacks
// the sources (pinned files first, then library files around the mean
// weight), their slices, the new scatterSeed and the simulation of the hits.
void CastScatter(Engine& e, CastPass& pass, CastEvent& ce)
{
    (void)pass;
    AppendSketch(e, ce, "[Sketch] Scatter", ProcMode::Scatter, 0, WeightAtSync(*ce.event));
}
