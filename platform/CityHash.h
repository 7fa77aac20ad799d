#pragma once
// CityHash64 exactly as CityHash 1.0.3 defines it (1.1 and FarmHash give other
// values). Keys that derive seeds from it must stay at this version, or
// stored blocks would render differently.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace CityHash {

uint64_t Hash64(const char* s, size_t len);
inline uint64_t Hash64(std::string_view s) { return Hash64(s.data(), s.size()); }

} // namespace CityHash
