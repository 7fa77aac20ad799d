/*
 * Loads a session template from a folder and accepts it only if its name has a row in the table
 * and its length and digest match that row.
 */
#include "export/protools/PtxTemplates.h"

#include "platform/Files.h"

namespace Ptx {

const TemplateTable* g_templateTableSeam = nullptr;

bool AnyTemplatePresent(const std::string& folder)
{
    for (const char* name : {kSessionTemplate, kTracksTemplate, kPartsTemplate, kMarkersTemplate})
        if (::Files::Exists(folder + name))
            return true;
    return false;
}

// Judged by which files exist, not by why a load failed: a single one of the four is enough for
// the damaged note.
const char* TemplatesRefusal(const std::string& folder)
{
    return AnyTemplatePresent(folder) ? kDamagedTemplatesNote : kNoTemplatesNote;
}

uint64_t TemplateDigest(const std::vector<uint8_t>& bytes, uint64_t start)
{
    uint64_t h = start;
    for (uint8_t b : bytes)
        h = (h ^ b) * 0x100000001b3ull;
    return h;
}

bool LoadShippedTemplate(File& file, const std::string& folder, const std::string& name)
{
    const TemplateTable shipped{kShippedTemplates, kShippedTemplatesDigestStart};
    const TemplateTable& table = g_templateTableSeam ? *g_templateTableSeam : shipped;
    const ShippedTemplate* row = nullptr;
    for (const ShippedTemplate& r : table.rows)
        if (name == r.name)
            row = &r;
    if (!row) {
        file.error = "no template named " + name;
        return false;
    }
    if (!file.Load(folder + name))
        return false;
    // On a mismatch the loaded content stays in file, so a caller must not use it after false.
    if (file.bytes.size() != row->length || TemplateDigest(file.bytes, table.digestStart) != row->digest) {
        file.error = "the template " + name + " is not the one the application shipped";
        return false;
    }
    return true;
}

} // namespace Ptx
