#pragma once
// A file reference as documents store it, beside the path of every audio file
// they mention, so the file can be found again after it moved.
#include <cstdint>
#include <string>

struct FileRef {
    std::string id;     // 16 lower-case hexadecimal digits; empty when the file was unreadable
    std::string path;   // path of the file when the reference was made
    uint64_t hash = 0;  // content hash; 0 = no content key
    uint64_t size = 0;  // size in bytes from the content key; 0 with hash 0 = no content key
};
