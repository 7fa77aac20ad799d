#pragma once
// UTF-8 checks for text that comes from outside (file names, stored names)
// before it is shown.
#include <cstddef>
#include <string_view>

namespace Utf8Text {

// True when every sequence is well formed (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool IsValid(std::string_view s);

} // namespace Utf8Text
