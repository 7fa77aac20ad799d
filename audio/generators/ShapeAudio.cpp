// Moving an event's cached blocks out of the mixer into a shape memory and back.
#include "audio/generators/ShapeAudio.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"

#include <mutex>

// Takes one event's cached blocks out of the mixer with their fade lengths, and later puts copies
// back, shifted in time and optionally under new uids. Both functions change the mixer's lists
// under mixer.cacheMutex. In the stored audio, index k means the same block in all three lists.
std::shared_ptr<ShapeAudio> TakeEventAudio(int eventIndex)
{
    auto audio = std::make_shared<ShapeAudio>();
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    mixer.KeepBlocksLocked([&](CachedAudio& b, float in, float out) {
        if (b.eventIndex != eventIndex)
            return true;
        // The block is moved out here, so the callback has to return false or the mixer would keep
        // an emptied entry.
        audio->blocks.push_back(std::move(b));
        audio->fadeIn.push_back(in);
        audio->fadeOut.push_back(out);
        return false;
    });
    return audio;
}

void PutEventAudio(int eventIndex, const ShapeAudio& audio, float shift,
                   const std::unordered_map<int32_t, int32_t>* newUids)
{
    // Copy outside the lock: the audio thread only tries it.
    std::vector<CachedAudio> copies;
    std::vector<float> fadeIn, fadeOut;
    for (size_t k = 0; k < audio.blocks.size(); k++) {
        int32_t uid = audio.blocks[k].uid;
        if (newUids) {
            auto it = newUids->find(uid);
            // With a map given, a block whose uid is missing from it is not put back.
            if (it == newUids->end())
                continue;
            uid = it->second;
        }
        copies.push_back(audio.blocks[k]);
        copies.back().uid = uid;
        fadeIn.push_back(k < audio.fadeIn.size() ? audio.fadeIn[k] : 0.0f);
        fadeOut.push_back(k < audio.fadeOut.size() ? audio.fadeOut[k] : 0.0f);
    }
    const float* curve = (eventIndex >= 0 && (size_t)eventIndex < eng.events.size())
                             ? eng.events[(size_t)eventIndex].intensity.data()
                             : nullptr;
    for (CachedAudio& b : copies) {
        b.eventIndex = eventIndex;
        b.start += shift;
        b.nominalStart += shift;
        // The copied pointer may refer to another event's curve; a block without automation stays
        // without.
        if (b.automation)
            b.automation = curve;
    }
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    const size_t n = mixer.blocks.size();
    // Pads the fade lists to the block count first: with 5 blocks and 3 fades, a new fade would
    // otherwise land at index 3, not 5.
    mixer.blockFadeIn.resize(n, 0.0f);
    mixer.blockFadeOut.resize(n, 0.0f);
    for (size_t k = 0; k < copies.size(); k++) {
        mixer.blocks.push_back(std::move(copies[k]));
        mixer.blockFadeIn.push_back(fadeIn[k]);
        mixer.blockFadeOut.push_back(fadeOut[k]);
    }
    mixer.blockCount = (int32_t)mixer.blocks.size();
}

