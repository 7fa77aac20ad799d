// The EDL reader over any text, at a rate picked by the first byte. Whatever
// it keeps must be sorted, span its events and hold no empty event.
#include "conform/EdlConform.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const int kRates[] = {24, 25, 30, 60, 23, 1, 0, 120};
    const int fps = kRates[data[0] & 7];
    const std::string text((const char*)data + 1, size - 1);
    EdlConform::Edl edl;
    std::string error;
    if (EdlConform::Parse(text, fps, edl, error)) {
        for (size_t i = 0; i < edl.events.size(); ++i) {
            const EdlConform::Event& e = edl.events[i];
            if (e.recordIn >= e.recordOut || e.recordIn < edl.recordStart || e.recordOut > edl.recordEnd)
                std::abort();
            if (i && edl.events[i - 1].recordIn > e.recordIn)
                std::abort();
        }
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
