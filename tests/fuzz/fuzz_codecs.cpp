// libFuzzer harness for the small text codecs that read outside input:
// Base64 and TSV fields from files, XML element text from iXML chunks and
// timecode labels typed by the user.
#include "model/TextCodecs.h"
#include "model/Timecode.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);

    std::vector<uint8_t> bytes = Base64Decode(text);
    std::string coded = Base64Encode(bytes.data(), bytes.size());
    if (Base64Decode(coded) != bytes)
        __builtin_trap();

    if (TsvUnescape(TsvEscape(text)) != text)
        __builtin_trap();
    (void)TsvUnescape(text);

    (void)XmlTagValue(text, "NOTE");
    size_t split = size ? data[0] % (size + 1) : 0;
    (void)XmlTagValue(text.substr(split), text.substr(0, split));

    int64_t frames = 0;
    bool semi = false;
    for (double fps : {24.0, 25.0, 29.97, 59.94}) {
        Timecode::Rate rate = Timecode::RateFromFps(fps, true);
        if (Timecode::Parse(text.c_str(), rate, frames, &semi) && (frames < 0 || frames >= rate.nominal * 86400LL))
            __builtin_trap();
    }
    return 0;
}
