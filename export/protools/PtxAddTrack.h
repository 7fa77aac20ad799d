#pragma once
// Adding a track to a session by copying a donor track (an audio track or a
// basic folder) out of a template session: new name, new object IDs, an
// optional colour, and one more entry in every per-track structure. Each
// structure is found by content type and checked against its known layout
// before anything changes, so a template the writer does not understand gives
// a clear refusal, never a damaged session.
#include "export/protools/PtxFile.h"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace Ptx {

constexpr uint16_t kTrackList = 0x2519;
constexpr uint16_t kTrackListRow = 0x251A;
constexpr uint16_t kKindAudio = 0;
constexpr uint16_t kKindFolderHolder = 2; // may hold tracks, never a donor
constexpr uint16_t kKindBasicFolder = 11;
constexpr uint32_t kObjectMarker = 42; // u32 before every 8-byte object ID
constexpr int kIdAttempts = 1001;

// One parsed track entry of the track list.
struct Entry {
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t idPos = 0; // of the u32 42; the ID follows it
    uint16_t kind = 0;
    std::string name;
};

struct TrackList {
    const Block* block = nullptr;
    uint32_t countPos = 0; // of the u32 track count
    std::vector<Entry> entries;
};

// The first top-level block of a content type, or nullptr.
const Block* FirstTopOf(const File& f, uint16_t contentType);
// False when the track list is missing or not in its layout.
bool ReadTrackList(const File& f, TrackList& out);

using ObjectId = std::array<uint8_t, 8>;
// A track's second object ID: bytes 4 to 7 as a u32, plus one (wrapping).
ObjectId SecondId(const ObjectId& id);
// The ID an attempt forms from two generator outputs.
ObjectId MakeObjectId(uint32_t stamp, uint32_t t1, uint32_t t2);
bool BytesContain(const std::vector<uint8_t>& bytes, const uint8_t* seq, size_t n);

// Content types of the blocks that carry a track's name.
const std::set<uint16_t>& TrackNameBlocks();
// Offsets of every u32 length followed by name that lies wholly in the
// block's own bytes (outside its children), ascending.
std::vector<uint32_t> FindNameInOwnBytes(const File& file, const Block& block, const std::string& name);

// All or nothing (under Atomically). The generator advances by two outputs
// per ID attempt; stamp becomes the first four bytes of the new ID. The
// copies are renamed when name differs from donorName, and the session's index
// gains the records the donor's index held for the donor track.
bool AddTrack(File& session, const File& donor, const std::string& donorName, const std::string& name,
              const std::string& folder, std::optional<int16_t> colour, std::mt19937& rng, uint32_t stamp,
              std::string* note = nullptr, bool keepId = false);
bool AddTrackImpl(File& session, const File& donor, const std::string& donorName, const std::string& name,
                  const std::string& folder, bool hasColour, int16_t colour, std::mt19937& rng, uint32_t stamp,
                  bool keepId, std::string* note);

} // namespace Ptx
