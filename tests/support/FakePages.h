#pragma once
// A paged source with no file behind it: each page is decoded from a value
// per frame and channel, so a test knows every sample a reader should see.
// Part of the session library: it runs the program's page source.
#include "audio/stream/PagedSource.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace FakePages {

using Value = std::function<float(int64_t frame, int channel)>;

enum class LastPage {
    Full,  // every page holds kPageFrames frames, past the source's end too
    Short, // the last page holds only the frames the source has, the rest 0
};

// Opened, not adopted by any cache. A test that counts or fails decodes
// wraps the source's fakeDecode.
std::shared_ptr<Paged::Source> Open(int64_t frames, int channels, int rate, Value value,
                                    LastPage last = LastPage::Full);

} // namespace FakePages
