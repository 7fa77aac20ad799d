#pragma once
// The casting benchmarks' mixed reel: mostly Spot with some Bloom, Contour and
// Fill, curves and spreads cycling, one event every 0.8 s. Each benchmark
// gives the keywords of event i, so passes over different libraries cast the
// same session shape.
#include "model/Engine.h"

template <typename KeywordsFn>
void FillCastSession(Engine& e, int events, KeywordsFn&& keywords)
{
    const ShapeType shapes[8] = {ShapeType::Spot, ShapeType::Spot, ShapeType::Spot, ShapeType::Spot,
                                 ShapeType::Spot, ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill};
    e.totalDuration = 0.8f * (float)events + 10.0f;
    for (int i = 0; i < events; i++) {
        SyncEvent ev;
        ev.shape = shapes[i % 8];
        ev.time = 0.8f * (float)i;
        ev.duration = ev.shape == ShapeType::Spot ? 1.5f : 4.0f;
        ev.spread = (float)(i % 3) / 2.0f;
        ev.intensity.fill(0.3f + 0.7f * (float)(i % 7) / 6.0f);
        ev.weight.fill((float)(i % 11) / 10.0f);
        ev.pitchVariation = i % 4 == 0 ? 0.2f : 0.0f;
        keywords(ev, i);
        e.events.push_back(ev);
    }
}
