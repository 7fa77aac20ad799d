#pragma once
// The session templates the application ships in its resources: the writer
// never builds a session from nothing, it edits copies of these. Each is
// checked against the length and digest it had when it was built, so a
// damaged or foreign file is refused before any edit reads it.
#include "export/protools/PtxFile.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace Ptx {

inline constexpr const char* kSessionTemplate = "TW Session.ptx";
inline constexpr const char* kTracksTemplate = "TW Tracks.ptx";
inline constexpr const char* kPartsTemplate = "TW Parts.ptx";
inline constexpr const char* kMarkersTemplate = "TW Markers.ptx";

struct ShippedTemplate {
    const char* name = "";
    uint64_t length = 0; // bytes
    uint64_t digest = 0; // FNV-1a of the unscrambled bytes from the table's start value
};

// No template ships: real ones can only be made with the receiving
// application, and a session edited from any other would not open there.
// So the table is empty and every load is refused; rows are added with the
// templates themselves.
inline constexpr std::array<ShippedTemplate, 0> kShippedTemplates{};
inline constexpr uint64_t kShippedTemplatesDigestStart = 0xcbf29ce484222325ull;

struct TemplateTable {
    std::span<const ShippedTemplate> rows;
    uint64_t digestStart = 0;
};
// Test seam: the table the loads check against, when set; the shipped one
// otherwise.
extern const TemplateTable* g_templateTableSeam;

// Why no session was made from the templates in a folder: none is there at
// all (this build ships none), or what is there is not what shipped.
inline constexpr const char* kNoTemplatesNote =
    "this build has no Pro Tools session templates - the AAF beside it is complete, and Pro Tools imports it";
inline constexpr const char* kDamagedTemplatesNote =
    "the Pro Tools templates in the application are missing or damaged - reinstall it";
// Whether folder (ending with "/") holds any of the four templates' files.
bool AnyTemplatePresent(const std::string& folder);
// The note for templates that could not be loaded from folder (ending "/").
const char* TemplatesRefusal(const std::string& folder);

// 64-bit FNV-1a of bytes from start.
uint64_t TemplateDigest(const std::vector<uint8_t>& bytes, uint64_t start);

// Loads folder + name (folder ends with "/") into file and checks it against
// its row. False with file.error set.
bool LoadShippedTemplate(File& file, const std::string& folder, const std::string& name);

} // namespace Ptx
