#pragma once
// Where a session lives: its volume, mount path and folder chain, as the
// session's volume entry, file node list and path records give it. A template
// still records the place it was made; Relocate points every one of these at
// the new session's real place and checks that no name of the old one is left.
//
// The user's real place (volume name, mount path, the folders, the home
// folder's name among them) goes into the delivered session: the receiving
// application relinks its files by it.
#include "export/protools/PtxFile.h"

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace Ptx {

struct Location {
    bool backslash = false;   // '\' in the relative bounce path and the note
    std::string volume;       // the first component of every path
    std::string volumeName;   // as the volume entry gives it
    std::string mountPath;    // "/" for the startup disk
    std::vector<std::string> folders; // mount point down to the session's folder, outermost first
    std::string fileName;     // ends ".ptx"
    uint32_t volumeDate = 0;  // seconds since 1904, also the volume's tag
};

// Fills location for the full path of a new session file on this machine
// (the name keeps the Mac's; on Linux the volume is the mount that holds the
// folder, named by its label). False with error set when it cannot.
bool MacLocation(const std::string& path, Location& location, std::string& error);

// All or nothing (under Atomically). keep lists names that may stay in the
// file (track, folder, clip and marker names).
bool Relocate(File& session, const Location& location, std::mt19937& rng, uint32_t stamp, std::string* note = nullptr,
              const std::set<std::string>* keep = nullptr);
bool RelocateImpl(File& session, const Location& location, std::mt19937& rng, uint32_t stamp, std::string* note,
                  const std::set<std::string>* keep);

// Cut to at most limit bytes without splitting a UTF-8 character.
std::string Utf8Cut(std::string text, size_t limit);

} // namespace Ptx
