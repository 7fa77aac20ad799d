/*
 * Checks what each kind of document shows of an event and its layers: whether paths are cut to
 * file names, and whether the uid and the scatter hits are written. EventAndResult writes both
 * parts through the document writers; its text is compared with the golden files and then parsed
 * for the rules that matter. The project keeps uid and simulation, while the shared kinds drop the
 * uid. The last test runs the golden files through jq as a second parser.
 */
#include "documents/ShareableFields.h"
#include "tests/documents/DocFixtures.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

namespace {

// { "event": {...}, "result": {...} } as the document writes them.
std::string EventAndResult(const SyncEvent& e, const ResultBlock& b, ShareDoc doc, bool full)
{
    // The document writers add members to an object that is already open, so each part gets its
    // own braces here.
    JsonWriter w;
    w.BeginObject();
    w.Key("event");
    w.BeginObject();
    WriteDocumentEvent(w, e, doc);
    w.EndObject();
    w.Key("result");
    w.BeginObject();
    WriteDocumentResult(w, b, doc, full);
    w.EndObject();
    w.EndObject();
    return w.out;
}

SyncEvent AlloyEvent()
{
    SyncEvent e = DocFixtures::RichEvent();
    e.alloy = true;
    // A Windows path, so that shortening is also tested on backslashes, whatever platform runs the
    // test.
    e.alloyShapeFile = "C:\\Library\\Impacts\\shape.wav";
    e.alloyShapeId = "00000000000000b4";
    ResultBlock kept = DocFixtures::RichScatterBlock();
    // A nonzero uid makes its absence from the output a result of the document kind. It is set
    // before the layer goes into the list, which is const from then on.
    kept.uid = 5;
    e.preAlloy = std::make_shared<const LayerList>(LayerList{kept});
    return e;
}

} // namespace

TEST(ShareableFields, ExportFileName)
{
    struct Case { const char* path; const char* name; };
    const Case cases[] = {
        {"/sfx/Doors/Metal/door slam.wav", "door slam.wav"},
        {"C:\\sfx\\Doors\\door slam.wav", "door slam.wav"},
        {"/sfx/mixed\\sep/x.wav", "x.wav"},
        {"/sfx/mixed/sep\\x.wav", "x.wav"},
        {"door.wav", "door.wav"},
        {"/sfx/Doors/", ""},
        {"", ""},
        {"../../up.wav", "up.wav"},
    };
    // The name starts after the last separator of either kind, even in mixed paths; a path ending
    // in a separator gives an empty name.
    for (const Case& c : cases)
        EXPECT_EQ(ExportFileName(c.path), c.name) << c.path;
}

TEST(ShareableFields, GoldenDocuments)
{
    const SyncEvent e = AlloyEvent();
    ResultBlock scatter = DocFixtures::RichScatterBlock();
    scatter.uid = 42;
    struct Case { const char* golden; ShareDoc doc; bool full; };
    const Case cases[] = {
        {"share_recipe.json", ShareDoc::Recipe, false},
        {"share_manifest.json", ShareDoc::Manifest, false},
        {"share_manifest_full.json", ShareDoc::Manifest, true},
        {"share_print_shareable.json", ShareDoc::PrintShareable, true},
        {"share_print_full.json", ShareDoc::PrintFull, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        const std::string text = EventAndResult(e, scatter, c.doc, c.full);
        DocFixtures::ExpectGolden(c.golden, text);
        const JsonValue doc = ParseJsonDocument(text);
        const JsonValue& r = doc["result"];
        EXPECT_TRUE(r["uid"].IsNull());
        // Both print kinds are also called with full set, yet only the manifest may answer that
        // with hits.
        EXPECT_EQ(r["scatterHits"].IsArray(), c.doc == ShareDoc::Manifest && c.full);
        // Only the full print keeps whole paths. The fileId is written either way, so a shortened
        // source still carries its id.
        const bool bare = c.doc != ShareDoc::PrintFull;
        EXPECT_EQ(r["filepath"].text, bare ? "gravel 1.wav" : "/sfx/Gravel/gravel 1.wav");
        EXPECT_EQ(r["scatterSources"].items[1]["filepath"].text, bare ? "gravel 2.wav" : "/sfx/Gravel/gravel 2.wav");
        EXPECT_EQ(r["fileId"].text, "00000000000000c1");
        const JsonValue& ev = doc["event"];
        EXPECT_EQ(ev["alloyShapeFile"].text, bare ? "shape.wav" : "C:\\Library\\Impacts\\shape.wav");
        EXPECT_EQ(ev["pinnedFiles"].items[0].text, bare ? "door slam.wav" : "/sfx/Doors/door slam.wav");
        // Kept layers are never full, in every document.
        const JsonValue& kept = ev["preAlloy"].items[0];
        EXPECT_TRUE(kept["uid"].IsNull());
        EXPECT_TRUE(kept["scatterHits"].IsNull());
        EXPECT_EQ(kept["filepath"].text, bare ? "gravel 1.wav" : "/sfx/Gravel/gravel 1.wav");
    }
    // The project alone writes the uid and the simulation of its own layers.
    const JsonValue project = ParseJsonDocument(EventAndResult(e, scatter, ShareDoc::Project, true));
    EXPECT_EQ(project["result"]["uid"].number, 42.0);
    EXPECT_TRUE(project["result"]["scatterHits"].IsArray());
}

TEST(ShareableFields, AlloySourcesKeepTheirIdsAndNames)
{
    const ResultBlock alloy = DocFixtures::RichAlloyBlock();
    for (ShareDoc doc : {ShareDoc::Recipe, ShareDoc::Manifest, ShareDoc::PrintShareable, ShareDoc::PrintFull}) {
        JsonWriter w;
        w.BeginObject();
        // full is set for each kind, which must not affect how the alloy sources are written.
        WriteDocumentResult(w, alloy, doc, true);
        w.EndObject();
        const JsonValue r = ParseJsonDocument(w.out);
        EXPECT_TRUE(r["alloyHigh"]["fileId"].IsNull()); // no id: no key
        EXPECT_EQ(r["alloyMid"]["fileId"].text, "00000000000000b1");
        EXPECT_EQ(r["alloyMid"]["filepath"].text, doc == ShareDoc::PrintFull ? "/sfx/Impacts/mid.wav" : "mid.wav");
    }
}

TEST(ShareableFields, EveryGoldenDocumentParsesWithJq)
{
    int status = -1;
    const std::string dir = TW_GOLDEN_DIR;
    // jq -e fails on a file that does not parse or is no object, and the loop then prints its
    // name. That echo succeeds, so bad files show in the output rather than the status; the status
    // catches a directory that cannot be entered.
    const std::string out = TestShell::Run("cd '" + dir + "' && for f in *.json; do jq -e 'type == \"object\"' \"$f\" > /dev/null || echo \"$f\"; done 2>&1", &status);
    EXPECT_EQ(out, "");
    EXPECT_EQ(status, 0);
}
