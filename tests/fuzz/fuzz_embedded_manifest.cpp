// The readers of the recipe and manifest embedded in delivered files, over
// arbitrary iXML text and, wrapped in well-formed elements, over arbitrary
// documents and zlib payloads.
#include "documents/presets/EmbeddedManifest.h"
#include "model/TextCodecs.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string body((const char*)data + 1, size - 1);
    std::string ixml;
    switch (data[0] % 4) {
    case 0: ixml = body; break;
    case 1: {
        const std::string b64 = Base64Encode(body.data(), body.size());
        ixml = "<BWFXML><TARNWELL_RECIPE>" + b64 + "</TARNWELL_RECIPE><TARNWELL_MANIFEST enc=\"raw\">" + b64 +
               "</TARNWELL_MANIFEST></BWFXML>";
        break;
    }
    case 2:
        ixml = "<TARNWELL_MANIFEST enc=\"deflate\">" + Base64Encode(body.data(), body.size()) + "</TARNWELL_MANIFEST>";
        break;
    default: {
        // A zlib stream whose content is the body, so the JSON is reached
        // through the inflate path too.
        std::vector<uint8_t> packed = {0x78, 0x01};
        size_t at = 0;
        do {
            const size_t n = std::min<size_t>(body.size() - at, 65535);
            packed.push_back(at + n == body.size() ? 1 : 0);
            packed.insert(packed.end(), {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)~n, (uint8_t)(~n >> 8)});
            packed.insert(packed.end(), body.begin() + (long)at, body.begin() + (long)(at + n));
            at += n;
        } while (at < body.size());
        uint32_t a = 1, b = 0;
        for (unsigned char c : body) {
            a = (a + c) % 65521;
            b = (b + a) % 65521;
        }
        const uint32_t adler = (b << 16) | a;
        packed.insert(packed.end(), {(uint8_t)(adler >> 24), (uint8_t)(adler >> 16), (uint8_t)(adler >> 8), (uint8_t)adler});
        ixml = "<TARNWELL_MANIFEST enc=\"deflate\">" + Base64Encode(packed.data(), packed.size()) + "</TARNWELL_MANIFEST>";
        break;
    }
    }
    std::vector<SyncEvent> events;
    (void)ParseRecipeFromIXML(ixml, events);
    RenderManifest manifest;
    (void)ParseManifestFromIXML(ixml, manifest);
    return 0;
}
