#pragma once
// The identity every delivered file gets when it is written: one random
// 128-bit value in three forms (ledger key, BWF originator reference, short
// token for file names and the coding history).
#include <cstddef>
#include <cstdint>
#include <string>

// 32 hex digits, "TW" + 26 base-32 digits, and the short token "~TW" + 8
// base-32 digits. Default: all empty (invalid).
struct PrintIdentity {
    std::string printId;
    std::string printRef;
    std::string printToken;
    bool Valid() const { return printId.size() == 32; }
};

// Crockford's base-32 alphabet: digits, then letters without I, L, O and U.
inline constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// charCount characters of the bytes read as one bit string, most significant
// bit first; bits past byteCount read 0, so the padding is at the end.
std::string Crockford32(const uint8_t* bytes, size_t byteCount, size_t charCount);

// A new identity from 16 bytes of the system's random source, asked up to
// kPrintIdentityTries times. When the source cannot give all 16 bytes the
// identity is left empty (invalid), so no two prints share an identity made
// of unfilled bytes; the writer then fails with kNoPrintIdentity.
constexpr int kPrintIdentityTries = 3;
inline constexpr const char* kNoPrintIdentity = "the system's random source failed; no print identity can be made";
PrintIdentity MintPrintIdentity();
