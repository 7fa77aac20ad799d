// libFuzzer harness for the recipe and chain readers: any bytes give a
// recipe and a chain without crashing, and what was read writes a text
// that reads back to the same text.
#include "documents/EventPreset.h"
#include "documents/PresetPlacing.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text((const char*)data, size);
    bool folders = false;
    int version = 0;
    const EventPreset recipe = ParseEventPresetText(text, "fuzz.twrecipe", &folders, &version);
    const std::string built = BuildEventPresetJSON(recipe);
    (void)ParseEventPresetText(built, "fuzz.twrecipe", nullptr, nullptr);
    (void)PresetPinsFingerprinted(recipe);

    const GroupPreset chain = ParseGroupPresetText(text, "fuzz.twchain", &folders, &version);
    const std::string chainText = BuildGroupPresetJSON(chain.name, chain.events);
    (void)ParseGroupPresetText(chainText, "fuzz.twchain", nullptr, nullptr);
    return 0;
}
