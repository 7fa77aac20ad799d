// libFuzzer harness for the preferences file: any bytes load without
// crashing, and the file written afterwards is still one "key=value" per line.
#include "app/Preferences.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Prefs::LoadText(std::string((const char*)data, size));
    const std::string out = Prefs::BuildText();
    size_t start = 0;
    while (start < out.size()) {
        const size_t nl = out.find('\n', start);
        if (nl == std::string::npos || out.find('=', start) > nl)
            __builtin_trap();
        start = nl + 1;
    }
    return 0;
}
