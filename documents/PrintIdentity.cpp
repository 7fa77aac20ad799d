/*
 * Draws 16 random bytes and spells the same value as hex and as base-32 text, so the three forms
 * of one identity can be matched with each other.
 */
#include "documents/PrintIdentity.h"

#include "platform/Seams.h"

#include <cstdio>

static_assert(sizeof(kCrockford) == 33, "32 characters and the terminator");

std::string Crockford32(const uint8_t* bytes, size_t byteCount, size_t charCount)
{
    std::string out(charCount, '0');
    for (size_t i = 0; i < charCount; i++) {
        unsigned v = 0;
        for (size_t b = 0; b < 5; b++) {
            const size_t bit = i * 5 + b;
            // Character 1 takes bits 5 to 9: the last three of byte 0, then the first two of byte
            // 1.
            const size_t byte = bit / 8;
            unsigned on = 0;
            if (byte < byteCount && bytes)
                on = (bytes[byte] >> (7 - bit % 8)) & 1u;
            v = (v << 1) | on;
        }
        out[i] = kCrockford[v];
    }
    return out;
}

PrintIdentity MintPrintIdentity()
{
    uint8_t bytes[16] = {};
    PrintIdentity id;
    // A source that gave too few bytes may give them on the next asking.
    int tries = 0;
    while (Seams::RandomBytes(bytes, sizeof(bytes)) != sizeof(bytes))
        if (++tries == kPrintIdentityTries)
            return id;
    char hex[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + i * 2, 3, "%02x", bytes[i]);
    id.printId.assign(hex, 32);
    // 26 characters hold 130 bits, so the last two bits are padding zeros; the token below uses
    // exactly the first 40 bits.
    id.printRef = "TW" + Crockford32(bytes, 16, 26);
    id.printToken = "~TW" + Crockford32(bytes, 5, 8);
    return id;
}
