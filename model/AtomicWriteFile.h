#pragma once
// Stores a file so a reader never sees it half-written and a crash leaves the
// old or the new content: a fresh temporary file beside the target, flushed to
// the disk, renamed over the target, then the folder flushed. A failed write
// leaves the earlier file untouched and no temporary file behind. Failures are
// returned as false without a message; callers report in their own words.
#include <cstdint>
#include <string>
#include <string_view>

// Writes text unchanged to path. Parent folders are not created.
bool AtomicWriteFile(const std::string& path, std::string_view text);

// For writers that stream a large temporary file themselves: flushes tempPath,
// renames it over path and flushes the folder. On failure tempPath is removed.
bool AtomicFinalize(const std::string& tempPath, const std::string& path);

// A temporary name beside path, unique across threads, calls and processes:
// path + ".tmp" + process id + "_" + thread number + "_" + call counter.
std::string UniqueTempPath(const std::string& path);

// Every step goes through platform/FileOps.h, whose fault hook is the test
// seam for these writers too.
