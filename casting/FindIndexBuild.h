#pragma once
// The build of a library's word index: the copy of its records' texts taken
// on the UI thread, and the index built from it on the build thread.
#include "casting/FindIndexData.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace FindIndexBuild {

// The texts of a library's records as they were at one moment, for a build off
// the UI thread.
struct Snapshot {
    uint64_t listStamp = 0;
    size_t logPos = 0;
    uint32_t count = 0;
    // Name, path, keywords and description of every record, back to back in
    // chunks (one growing string would be copied whole as it grows).
    std::vector<std::string> chunks;
    std::vector<const char*> field;   // four per record
    std::vector<uint32_t> fieldLen;
    std::vector<uint64_t> mmGroup;
    size_t bytes = 0;

    std::string_view Field(uint32_t r, int f) const { return {field[(size_t)r * 4 + f], fieldLen[(size_t)r * 4 + f]}; }
};

// The index of the copied records; null when cancelled or when the library is
// past the index's 32-bit offsets (it is then searched by a plain scan).
std::shared_ptr<const FindIndex::Data> Build(const Snapshot& s, const std::atomic<bool>& cancel);

} // namespace FindIndexBuild
