#pragma once
// Sessions and libraries for casting-pass tests: events set up by their
// casting inputs, made-up library records (no audio behind them: region
// choice falls back to the whole record) and lookups over the results.
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/support/SyntheticLibrary.h"

#include <string>
#include <vector>

namespace CastFixtures {

// A Spot event at time with flat intensity (peak) and weight curves.
inline SyncEvent Event(ShapeType shape, float time, float duration, float peak, float weight, const char* keywords = "")
{
    SyncEvent ev;
    ev.shape = shape;
    ev.time = time;
    ev.duration = duration;
    ev.syncOffset = 0.0f;
    ev.intensity.fill(peak);
    ev.weight.fill(weight);
    CopyText(ev.keywords, keywords);
    return ev;
}

// count records named <stem><i> with the keywords, at weights spread over 0..1.
inline void AddFiles(SyntheticLibrary::Builder& b, const std::string& stem, int count, const std::string& keywords,
                     float duration = 1.0f)
{
    for (int i = 0; i < count; i++) {
        AudioFileInfo& f = b.Add(stem + std::to_string(i), keywords);
        SyntheticLibrary::SetWeight(f, count > 1 ? (float)i / (float)(count - 1) : 0.5f);
        f.duration = duration;
        f.crestDb = 12.0f;
    }
}

inline std::vector<const ResultBlock*> LayersOf(const Engine& e, int eventIdx)
{
    std::vector<const ResultBlock*> out;
    for (const ResultBlock& r : e.results)
        if (r.eventIdx == eventIdx)
            out.push_back(&r);
    return out;
}

} // namespace CastFixtures
