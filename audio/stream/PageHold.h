#pragma once
// A small per-walk set of page references that turns page numbers into
// sample pointers for one thread (the paged fill walk, a played-window
// replay): through a pass reader when there is one, else private decodes
// straight from the source. No lock: a hold belongs to its thread.
#include "audio/cache/AudioMixerState.h"
#include "audio/stream/PagedSource.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Paged {
struct PassReader;
}

struct AudioMixerState::PageHold {
    std::shared_ptr<Paged::Source> source;
    Paged::PassReader* reader = nullptr; // not owned
    std::vector<int32_t> indices;
    std::vector<std::shared_ptr<const Paged::Page>> held;
    std::vector<uint64_t> used;
    uint64_t counter = 0;
    int32_t lastIndex = -1;
    const Paged::Page* lastPage = nullptr;

    PageHold() = default;
    PageHold(std::shared_ptr<Paged::Source> s, Paged::PassReader* r) : source(std::move(s)), reader(r) {}

    // Slots kept: few with a reader (its window already holds pages), more
    // without one.
    size_t MaxSlots() const { return reader ? 4 : 48; }
    // The page, or null when it could not be had; valid until its slot is
    // reused or the hold is destroyed.
    const Paged::Page* Get(int32_t page);
};

struct AudioMixerState::PagedL {
    mutable PageHold hold;
    int64_t frames = 0;

    int64_t Frames() const { return frames; }
    // Left channel; 0 past the end or on a page that cannot be had.
    float At(int64_t f) const
    {
        if (f < 0 || f >= frames)
            return 0.0f;
        const Paged::Page* p = hold.Get((int32_t)(f >> Paged::kPageShift));
        return p ? p->data[(size_t)(f & Paged::kPageMask)] : 0.0f;
    }
};
