#pragma once
// Small sessions for the delivery fit tests: layers, events and layouts made
// in code.
#include "audio/cache/AudioMixerState.h"
#include "export/DeliveryFit.h"
#include "model/SyncEvent.h"
#include "tests/support/TestLayout.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace FitFixture {

// A sustained stereo layer with a file, balanced mid-band (not a sub layer).
inline ResultBlock Layer(float start, float duration, int32_t eventIdx, int32_t bus = 0, int32_t fmt = 1,
                         const char* name = "layer")
{
    ResultBlock r;
    r.name = name;
    r.filepath = "/sounds/layer.wav";
    r.startTime = start;
    r.duration = duration;
    r.eventIdx = eventIdx;
    r.group = bus;
    r.fmt = fmt;
    r.weight = 0.5f;
    return r;
}

inline void Bands(ResultBlock& r, std::initializer_list<float> b)
{
    int k = 0;
    for (float v : b)
        r.bandWeights[k++] = v;
}

// A layout of `buses` buses named "Bus 0".. with their session rows; each
// bus's declared groups are given as {n, fmt} pairs (none: the bus is free).
struct BusSpec {
    int32_t rows = 2;
    std::vector<TestSlot> groups;
};
inline TrackLayout Layout(std::initializer_list<BusSpec> buses)
{
    TrackLayout l;
    l.busCount = (int32_t)buses.size();
    int j = 0;
    for (const BusSpec& b : buses) {
        SetTestBus(l.buses[j], ("Bus " + std::to_string(j)).c_str(), b.rows, b.groups);
        j++;
    }
    return l;
}

inline std::vector<SyncEvent> Events(int count, std::initializer_list<int> heroes = {})
{
    std::vector<SyncEvent> ev((size_t)count);
    for (int h : heroes)
        ev[(size_t)h].hero = true;
    return ev;
}

inline FitPlan Fit(const LayerList& results, const std::vector<SyncEvent>& events,
                   const TrackLayout& layout, bool keepSourceChannels = false)
{
    return FitForDelivery(results, events, layout, mixer, 48000, keepSourceChannels, false, false);
}

// The fold groups that kept members, as lists of member indices.
inline std::vector<std::vector<int32_t>> LiveGroups(const FitPlan& plan)
{
    std::vector<std::vector<int32_t>> out;
    for (const FoldGroup& g : plan.foldGroups)
        if (!g.members.empty())
            out.push_back(g.members);
    return out;
}

} // namespace FitFixture
