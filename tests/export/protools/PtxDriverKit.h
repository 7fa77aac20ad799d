#pragma once
// Shared by the session writer driver's tests and bench: the builder's four
// templates written into a scratch folder (never the application's
// resources) and the table that lets the writer load them, held in place for
// one scope; mono 24-bit essence written as the export writes it.
#include "export/DeliveryWav.h"
#include "export/protools/PtxTemplates.h"
#include "tests/support/PtxBuilder.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace PtxTest {

// An arbitrary start value, so a digest from the plain FNV-1a start would not match.
constexpr uint64_t kKitDigestStart = 0x5eed0f7a11b0c0deull;

struct KitTemplate {
    const char* name;
    PtxBuild::Session session;
};

inline std::vector<KitTemplate> KitTemplates()
{
    return {{"TW Session.ptx", PtxBuild::SessionTemplate()},
            {"TW Tracks.ptx", PtxBuild::TracksTemplateFile()},
            {"TW Parts.ptx", PtxBuild::PartsTemplateFile()},
            {"TW Markers.ptx", PtxBuild::MarkersTemplate()}};
}

// Writes the templates into folder and, while it lives, makes the writer
// check against their rows.
struct TemplateKit {
    std::string folder;
    std::vector<Ptx::ShippedTemplate> rows;
    Ptx::TemplateTable table;
    const Ptx::TemplateTable* saved = nullptr;

    explicit TemplateKit(const std::string& dir) : folder(dir)
    {
        for (const KitTemplate& t : KitTemplates()) {
            const PtxBuild::Built b = PtxBuild::Build(t.session);
            std::ofstream out(folder + "/" + t.name, std::ios::binary | std::ios::trunc);
            out.write((const char*)b.scrambled.data(), (std::streamsize)b.scrambled.size());
            rows.push_back(Ptx::ShippedTemplate{t.name, b.plain.size(), PtxBuild::Fnv1a(b.plain, kKitDigestStart)});
        }
        table.rows = rows;
        table.digestStart = kKitDigestStart;
        saved = Ptx::g_templateTableSeam;
        Ptx::g_templateTableSeam = &table;
    }
    ~TemplateKit() { Ptx::g_templateTableSeam = saved; }
    TemplateKit(const TemplateKit&) = delete;
    TemplateKit& operator=(const TemplateKit&) = delete;
};

// A mono 24-bit BWF of frames samples at rate, a quiet ramp so no two
// files are alike.
inline bool KitEssence(const std::string& path, int frames, int rate = 48000, float level = 0.25f)
{
    std::vector<float> s((size_t)frames);
    for (int i = 0; i < frames; i++)
        s[(size_t)i] = level * (float)std::sin(0.01 * i) * (float)(i % 97) / 97.0f;
    return WriteBWFClipMono(path, s.data(), frames, rate, 0.0, nullptr);
}

} // namespace PtxTest
