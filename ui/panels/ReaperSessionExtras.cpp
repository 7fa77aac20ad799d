/*
 * Builds one record by reading the live mixer, layout, results, events and movie in turn. The bus
 * lists share the bus index, blockColors follows the order of eng.results and eventNames that of
 * eng.events, so entries are matched by position and nothing may be skipped or reordered.
 */
#include "ui/panels/ReaperSessionExtras.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "ui/timeline/WaveformDraw.h"
#include "ui/widgets/WeightColors.h"

#include <algorithm>

RPPSessionExtras BuildRPPSessionExtras()
{
    RPPSessionExtras x;
    const TrackLayout& layout = eng.trackLayout;
    // The palette is already 0xRRGGBB.
    auto busColor = [&](int bus) { return Col::PickedBusColor(layout.buses[bus].colorIdx) & 0xFFFFFFu; };
    // This bound also decides below whether a block's group has a bus colour.
    const int buses = std::clamp((int)layout.busCount, 0, TrackLayout::kMaxBuses);
    for (int k = 0; k < buses; k++) {
        x.busGains.push_back(mixer.busGain[k]);
        x.busMutes.push_back(mixer.busMute[k] ? 1 : 0);
        x.busColors.push_back(busColor(k));
    }
    x.masterVolume = mixer.masterGain;

    const std::vector<SyncEvent>& events = eng.events.View();
    const LayerList& blocks = eng.results.View();
    // Blocks that get no colour in the loop keep 0: negative weight, clip, or group out of range.
    x.blockColors.assign(blocks.size(), 0);
    for (size_t i = 0; i < blocks.size(); i++) {
        const ResultBlock& b = blocks[i];
        // Weight colouring replaces bus colours entirely; even a block without a weight never
        // falls back to its bus.
        if (ui.colorByWeight) {
            const float w = BlockColorWeight(b);
            if (w >= 0.0f)
                x.blockColors[i] = RppColorFromPacked(RppWeightBlend(w, g_weightLow, g_weightMid, g_weightHigh));
            continue;
        }
        // A clip keeps its own sound's look, so it takes no bus colour.
        if (b.eventIdx >= 0 && (size_t)b.eventIdx < events.size() && events[(size_t)b.eventIdx].shape == ShapeType::Clip)
            continue;
        if (b.group >= 0 && b.group < buses)
            x.blockColors[i] = busColor(b.group);
    }

    x.eventNames.reserve(events.size());
    for (const SyncEvent& ev : events)
        x.eventNames.emplace_back(ev.presetName[0] ? ev.presetName : eng.DisplayName(ev));

    if (video.loaded && !ui.videoPath.empty()) {
        const size_t slash = ui.videoPath.find_last_of('/');
        // "/a/b.mov" gives "b.mov"; a path without a slash is used whole.
        x.videoName = slash == std::string::npos ? ui.videoPath : ui.videoPath.substr(slash + 1);
        x.videoPath = ui.videoPath;
        x.videoStart = video.offset;
        x.videoLength = video.duration;
        x.videoVolume = mixer.refGain;
        x.videoMute = mixer.refMuted;
    }
    return x;
}
