#pragma once
// UTF-8 checks for text that comes from outside (file names, stored names)
// before it is shown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Utf8Text {

// True when every sequence is well formed (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool IsValid(std::string_view s);

// Appends one code point as UTF-8; the caller has already replaced what
// UTF-8 cannot carry (surrogates, values past U+10FFFF).
void Append(std::string& out, uint32_t codePoint);

} // namespace Utf8Text
