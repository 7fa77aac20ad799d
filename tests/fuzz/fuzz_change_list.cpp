// The change-list reader over any text, then the two EDLs its changes make:
// every change read has a length of at least 1, and the EDLs' events are
// never reversed.
#include "conform/EdlConform.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static const int kRates[] = {24, 25, 30, 60};
    const int fps = kRates[data[0] & 3];
    const bool countEnd = data[0] & 4;
    const int64_t oldLength = (int64_t)data[1] * 97;
    const std::string text((const char*)data + 2, size - 2);
    (void)EdlConform::LooksLikeChangeList(text);
    std::vector<EdlConform::ChangeEvent> changes;
    std::string error;
    const bool ok = EdlConform::ParseChangeList(text, fps, countEnd, changes, error);
    if (ok == changes.empty() || (!ok && error.empty()))
        std::abort();
    for (const EdlConform::ChangeEvent& c : changes)
        if (c.length < 1)
            std::abort();
    const int64_t base = changes.empty() ? 0 : changes.front().recordIn - (data[1] & 15);
    EdlConform::Edl oldEdl, newEdl;
    EdlConform::ChangeListToEdls(changes, base, oldLength, oldEdl, newEdl);
    for (const EdlConform::Edl* edl : {&oldEdl, &newEdl})
        for (const EdlConform::Event& e : edl->events)
            if (e.recordOut < e.recordIn || e.sourceOut < e.sourceIn)
                std::abort();
    return 0;
}
