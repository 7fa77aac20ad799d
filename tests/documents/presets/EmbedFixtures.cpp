/*
 * Takes embedded recipe and manifest elements apart and cuts the paths in events and layers to
 * file names, so that tests can compare what was written with what a reader returns. The document
 * functions cut out an element's text with Between and decode its Base64; a deflated manifest also
 * goes through the program's own InflateManifestPayload. Text that is not found gives an empty
 * string, so callers notice it by content. EmbedSetting changes a process-wide flag.
 */
#include "tests/documents/presets/EmbedFixtures.h"

#include "documents/ShareableFields.h"
#include "model/RecipeServices.h"
#include "model/TextCodecs.h"

#include <memory>

namespace EmbedFixtures {

static void BareInto(char (&field)[512])
{
    const std::string name = ExportFileName(field);
    CopyText(field, name.c_str());
}

ResultBlock BareNames(ResultBlock b)
{
    b.filepath = ExportFileName(b.filepath);
    ResultBlock::AlloySources& parts = b.alloySources.Edit();
    for (ResultBlock::AlloySource* s : {&parts.mid, &parts.high, &parts.env})
        s->filepath = ExportFileName(s->filepath);
    for (ScatterSource& s : b.scatterParts.Edit().sources)
        s.filepath = ExportFileName(s.filepath);
    return b;
}

SyncEvent BareNames(SyncEvent e)
{
    BareInto(e.pinnedFile);
    for (std::string& p : e.pinnedFiles)
        p = ExportFileName(p);
    e.alloyShapeFile = ExportFileName(e.alloyShapeFile);
    // The kept layers are shared and const, so a new list is built and put in place of the old
    // one.
    if (e.preAlloy) {
        LayerList kept;
        for (const ResultBlock& b : *e.preAlloy)
            kept.push_back(BareNames(b));
        e.preAlloy = std::make_shared<const LayerList>(std::move(kept));
    }
    for (SyncEvent& src : e.bounceSource)
        src = BareNames(src);
    return e;
}

static std::string Between(const std::string& text, const std::string& open, const std::string& close)
{
    // The opening text may be only the start of a tag: the content begins after the next '>', so
    // attributes are skipped.
    const size_t a = text.find(open);
    if (a == std::string::npos)
        return std::string();
    const size_t from = text.find('>', a) + 1;
    const size_t b = text.find(close, from);
    return b == std::string::npos ? std::string() : text.substr(from, b - from);
}

std::string RecipeDocument(const std::string& element)
{
    const std::vector<uint8_t> bytes = Base64Decode(Between(element, "<TARNWELL_RECIPE>", "</TARNWELL_RECIPE>"));
    return std::string(bytes.begin(), bytes.end());
}

std::string ManifestDocument(const std::string& element)
{
    const std::vector<uint8_t> bytes = Base64Decode(Between(element, "<TARNWELL_MANIFEST", "</TARNWELL_MANIFEST>"));
    // Without the deflate attribute the decoded bytes already are the document.
    if (element.find("enc=\"deflate\"") == std::string::npos)
        return std::string(bytes.begin(), bytes.end());
    std::string doc;
    return InflateManifestPayload(bytes, doc) ? doc : std::string();
}

std::string RawManifestElement(const std::string& document)
{
    return "<TARNWELL_MANIFEST enc=\"raw\">" + Base64Encode(document.data(), document.size()) +
           "</TARNWELL_MANIFEST>";
}

EmbedSetting::EmbedSetting(bool on) : was(g_embedSourceData.load()) { g_embedSourceData.store(on); }
// Puts back the value found at the start, not a fixed one, so scopes can be nested.
EmbedSetting::~EmbedSetting() { g_embedSourceData.store(was); }

} // namespace EmbedFixtures
