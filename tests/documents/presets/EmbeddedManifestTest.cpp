/*
 * Checks the recipe and manifest elements by building them from events and layers, reading them
 * back and comparing the two, or by feeding the readers handmade JSON. The builders store bare
 * file names, ids and, in the manifest, event times relative to t0; the readers find full paths
 * again through the file resolver and give layers new uids. That resolver is shared by the whole
 * process, so tests that register files use ids of their own. Where the stored form matters, the
 * element is decoded and inspected as JSON instead of going through the reader.
 */
#include "documents/presets/EmbeddedManifest.h"

#include "documents/ProjectFile.h"
#include "model/FileResolver.h"
#include "model/JsonValue.h"
#include "model/TextCodecs.h"
#include "tests/documents/DocFixtures.h"
#include "tests/documents/presets/EmbedFixtures.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

using EmbedFixtures::BareNames;

namespace {

std::string InBwfxml(const std::string& element) { return "<BWFXML>\n  " + element + "\n</BWFXML>\n"; }

std::vector<int32_t> Uids(const LayerList& results)
{
    std::vector<int32_t> uids;
    for (const ResultBlock& b : results)
        uids.push_back(b.uid);
    return uids;
}

// A manifest document of the given events and results (JSON texts of their
// objects), raw in its element.
std::string ManifestWith(const std::string& events, const std::string& results)
{
    // Both arguments are the inside of a JSON array, objects separated by commas; an empty text
    // gives an empty array.
    return EmbedFixtures::RawManifestElement("{ \"tw_manifest_version\": 1, \"events\": [" + events +
                                             "], \"results\": [" + results + "] }");
}

} // namespace

TEST(EmbeddedManifest, EverySessionShapeSurvivesBothElements)
{
    Engine e;
    DocFixtures::BuildRichSession(e);
    const std::vector<SyncEvent>& events = e.events;
    const LayerList& results = e.results;

    std::vector<SyncEvent> recipe;
    // The files of this session cannot be found, so the expected events carry file names in place
    // of their paths.
    ASSERT_TRUE(ParseRecipeFromIXML(InBwfxml(BuildRecipeElement(events)), recipe));
    ASSERT_EQ(recipe.size(), events.size());
    for (size_t i = 0; i < events.size(); i++)
        DocFixtures::ExpectEventsEqual(recipe[i], BareNames(events[i]), "recipe event " + std::to_string(i));

    const double t0 = 2.0;
    // With a start of 2.0 the event times change on the way, so a manifest that forgot to rebase
    // them could not pass.
    const std::string ixml = InBwfxml(BuildManifestElement(events, results, t0, "print-7", {}, true));
    RenderManifest m;
    ASSERT_TRUE(ParseManifestFromIXML(ixml, m));
    EXPECT_EQ(m.version, 1);
    EXPECT_EQ(m.appVersion, kAppVersionText);
    EXPECT_EQ(m.printId, "print-7");
    EXPECT_EQ(m.t0, 2.0);
    EXPECT_TRUE(m.hasResults);
    EXPECT_TRUE(m.operation.empty() && m.outputPath.empty() && m.deliveredClips.empty());
    // The expectation comes from the program's own RebaseEventsToT0, applied first, and only then
    // are the names cut.
    const std::vector<SyncEvent> rebased = RebaseEventsToT0(events, t0);
    ASSERT_EQ(m.events.size(), events.size());
    for (size_t i = 0; i < events.size(); i++)
        DocFixtures::ExpectEventsEqual(m.events[i], BareNames(rebased[i]), "manifest event " + std::to_string(i));
    // Nested bounce sources keep their own times.
    EXPECT_EQ(m.events[1].bounceSource[0].time, events[1].bounceSource[0].time);
    ASSERT_EQ(m.results.size(), results.size());
    for (size_t i = 0; i < results.size(); i++) {
        DocFixtures::ExpectBlocksEqual(m.results[i], BareNames(results[i]), false, "manifest");
        // The flag set in the build call keeps the scatter hits in, so their number must survive.
        EXPECT_EQ(m.results[i].scatterHits().size(), results[i].scatterHits().size());
        // Compared with the uids of all session layers, not just its own counterpart: a layer read
        // from a file can then stand beside the originals.
        for (const ResultBlock& b : results)
            EXPECT_NE(m.results[i].uid, b.uid);
    }
    // Reading again hands out fresh uids.
    RenderManifest again;
    ASSERT_TRUE(ParseManifestFromIXML(ixml, again));
    for (size_t i = 0; i < results.size(); i++)
        EXPECT_NE(again.results[i].uid, m.results[i].uid);
}

TEST(EmbeddedManifest, StoredNamesFindTheFileThroughItsId)
{
    const std::string dir = TestEnv::MakeScratchDir("embed");
    // A real file this time. The resolver gives it an id, and in the same process the readers can
    // go from the stored id back to the full path.
    const std::string path = WavFixture::WriteFloat(dir + "/door slam.wav", 1, 48000, 0.1, WavFixture::Sine(440, 48000));
    const FileRef ref = GetFileResolver().Acquire(path);
    ASSERT_FALSE(ref.id.empty());
    SyncEvent ev;
    ev.pinned = true;
    ev.pinnedFiles = {path};
    ev.pinnedFileIds = {ref.id};
    ResultBlock b;
    b.filepath = path;
    b.fileId = ref.id;

    const std::string recipeDoc = EmbedFixtures::RecipeDocument(BuildRecipeElement({ev}));
    EXPECT_EQ(recipeDoc.find(dir), std::string::npos) << "only the file name travels";
    std::vector<SyncEvent> read;
    ASSERT_TRUE(ParseRecipeFromIXML(InBwfxml(BuildRecipeElement({ev})), read));
    // The stored text holds only the name, so the full path can have come only from the id.
    EXPECT_EQ(read[0].pinnedFiles[0], path);

    RenderManifest m;
    ASSERT_TRUE(ParseManifestFromIXML(InBwfxml(BuildManifestElement({ev}, {b}, 0.0, "", {}, true)), m));
    // The manifest has two kinds of place to restore, the files pinned by its events and the file
    // of each layer.
    EXPECT_EQ(m.events[0].pinnedFiles[0], path);
    EXPECT_EQ(m.results[0].filepath, path);
}

TEST(EmbeddedManifest, RemapBlockEventIdx)
{
    LayerList results(4);
    // Session event numbers of the four layers. The list {7, 3, 7} below says which event stands
    // at which position: 3 is at 1, and 7 is at 0 and again at 2.
    const int32_t eventOf[4] = {3, 5, 7, 3};
    for (int i = 0; i < 4; i++) {
        results[(size_t)i].eventIdx = eventOf[i];
        results[(size_t)i].name = "r" + std::to_string(i);
    }
    // Layers r0 and r3 of event 3 get index 1, r2 of event 7 gets 2, and r1 is left out because
    // event 5 is not listed. The order of the layers stays as it was, whatever the order of the
    // list.
    const LayerList kept = RemapBlockEventIdx(results, {7, 3, 7});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].name, "r0");
    EXPECT_EQ(kept[0].eventIdx, 1);
    EXPECT_EQ(kept[1].name, "r2");
    EXPECT_EQ(kept[1].eventIdx, 2); // the later position wins
    EXPECT_EQ(kept[2].name, "r3");
    EXPECT_EQ(kept[2].eventIdx, 1);
    // Remapping keeps the uids, unlike reading, which hands out new ones.
    EXPECT_EQ(kept[0].uid, results[0].uid);

    // An empty list does not mean "none": all layers stay, with their indices untouched.
    const LayerList all = RemapBlockEventIdx(results, {});
    ASSERT_EQ(all.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(all[(size_t)i].eventIdx, eventOf[i]);

    // None of the results' events listed: no manifest at all.
    EXPECT_EQ(BuildManifestElement({SyncEvent()}, results, 0.0, "", {9}, true), "");
    // No layers means no manifest, even with an event present. The recipe is the same with its
    // events.
    EXPECT_EQ(BuildManifestElement({SyncEvent()}, {}, 0.0, "", {}, true), "");
    EXPECT_EQ(BuildRecipeElement({}), "");
}

TEST(EmbeddedManifest, ManifestTakesItsEventsFromTheListed)
{
    SyncEvent a, b;
    a.time = 10.0f;
    b.time = 12.5f;
    b.bounceSource = {a};
    ResultBlock r;
    r.eventIdx = 42;
    r.startTime = 12.5f;
    RenderManifest m;
    // The list tells that a and b are session events 17 and 42, so the layer of event 42 must
    // point to position 1. With a start of 10, the events at 10 and 12.5 are stored as 0 and 2.5.
    ASSERT_TRUE(ParseManifestFromIXML(BuildManifestElement({a, b}, {r}, 10.0, "", {17, 42}, true), m));
    EXPECT_EQ(m.events[0].time, 0.0f);
    EXPECT_EQ(m.events[1].time, 2.5f);
    EXPECT_EQ(m.events[1].bounceSource[0].time, 10.0f);
    EXPECT_EQ(m.results[0].eventIdx, 1);
    // Event times are relative and layer times are not, so a reader must take t0 off a layer's
    // start to compare them: 12.5 - 10 = 2.5, the time of its event.
    EXPECT_EQ(m.results[0].startTime, 12.5f); // layers keep session times
}

// A start that is not a number is written 0 and rebases nothing.
TEST(EmbeddedManifest, NonFiniteStartIsZero)
{
    SyncEvent ev;
    ev.time = 3.5f;
    ResultBlock r;
    // JSON has no way to write these values as numbers, and subtracting them from an event time
    // would spoil that as well.
    for (double t0 : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        const std::string element = BuildManifestElement({ev}, {r}, t0, "", {}, true);
        // Looks at the stored document itself, as the value in question is the one written, not
        // what the reader makes of it.
        const JsonValue doc = ParseJsonDocument(EmbedFixtures::ManifestDocument(element));
        ASSERT_TRUE(doc["t0"].IsNumber());
        EXPECT_EQ(doc["t0"].number, 0.0);
        EXPECT_EQ(doc["events"].items[0]["time"].number, 3.5);
    }
}

TEST(EmbeddedManifest, DocumentLayout)
{
    SyncEvent ev;
    ev.pinned = true;
    ev.pinnedFiles = {"/x/b.wav", "/x/a.wav"};
    // The ids are given in falling order, and the lowest one belongs to the nested event. The
    // references must come out sorted across all levels: e7, e8, e9.
    ev.pinnedFileIds = {"00000000000000e9", "00000000000000e8"};
    SyncEvent nested;
    CopyText(nested.pinnedFile, "/x/n.wav");
    nested.pinned = true;
    nested.pinnedFileId = "00000000000000e7";
    ev.bounceSource = {nested};
    // The one file of the three that is registered with a size and a hash. The hash is expected as
    // 16 hex digits with leading zeros and the size as text, not as a number.
    FileRef known{"00000000000000e8", "/Library/Metal/a.wav", 0xabcull, 4096};
    GetFileResolver().RegisterKnown(known);

    const std::string recipe = EmbedFixtures::RecipeDocument(BuildRecipeElement({ev}));
    // The two documents are framed differently: the recipe starts with a newline and ends on its
    // brace, while the manifest starts with the brace and ends with a newline.
    EXPECT_EQ(recipe.substr(0, 2), "\n{");
    EXPECT_EQ(recipe.back(), '}');
    const JsonValue r = ParseJsonDocument(recipe);
    EXPECT_EQ(r["tw_recipe_version"].number, 1.0);
    EXPECT_EQ(r["app"].text, "Tarnwell");
    const JsonValue& refs = r["fileRefs"];
    ASSERT_EQ(refs.items.size(), 3u);
    EXPECT_EQ(refs.items[0]["id"].text, "00000000000000e7");
    EXPECT_EQ(refs.items[1]["id"].text, "00000000000000e8");
    EXPECT_EQ(refs.items[1]["hash"].text, "0000000000000abc");
    EXPECT_EQ(refs.items[1]["size"].text, "4096");
    EXPECT_EQ(refs.items[1]["path"].text, "a.wav");
    // An id the resolver does not know: its id and an empty path only.
    EXPECT_EQ(refs.items[2]["id"].text, "00000000000000e9");
    // Counting the members shows that hash and size are absent, not merely empty.
    EXPECT_EQ(refs.items[2].members.size(), 2u);
    EXPECT_EQ(refs.items[2]["path"].text, "");

    ResultBlock b;
    const std::string manifest = EmbedFixtures::ManifestDocument(BuildManifestElement({SyncEvent()}, {b}, 1.0, "", {}, true));
    EXPECT_EQ(manifest.substr(0, 2), "{\n");
    EXPECT_EQ(manifest.substr(manifest.size() - 3), "\n}\n");
    const JsonValue m = ParseJsonDocument(manifest);
    // An empty print id and an empty list of references both read as null here, not as an empty
    // text or array.
    EXPECT_TRUE(m["printId"].IsNull());
    EXPECT_TRUE(m["fileRefs"].IsNull());
    EXPECT_EQ(m["tw_manifest_version"].number, 1.0);
}

TEST(EmbeddedManifest, FindingTheElements)
{
    // The version is 3 although the builder writes 1, so the cases also show that a higher number
    // does not stop the reader. These values are checked again after each successful read.
    const std::string doc = "{ \"tw_manifest_version\": 3, \"t0\": 1.5, \"results\": [ {} ] }";
    const std::string b64 = Base64Encode(doc.data(), doc.size());
    struct Case { std::string ixml; bool read; const char* line; };
    // Raw is assumed when the encoding is absent, empty or without its closing quote, and
    // whitespace around the Base64 is skipped. Tag names are matched by case. A missing or damaged
    // element is passed over in silence; just an unknown codec and a failed inflate print a line.
    const Case cases[] = {
        {"<TARNWELL_MANIFEST>" + b64 + "</TARNWELL_MANIFEST>", true, ""},
        {"<TARNWELL_MANIFEST enc=\"\">" + b64 + "</TARNWELL_MANIFEST>", true, ""},
        {"<TARNWELL_MANIFEST enc=\"raw\">\r\n \t" + b64 + "\n  </TARNWELL_MANIFEST>", true, ""},
        {"<TARNWELL_MANIFEST enc=\"raw>" + b64 + "</TARNWELL_MANIFEST>", true, ""}, // no closing quote: raw
        {"<TARNWELL_MANIFEST enc=\"lz4\">" + b64 + "</TARNWELL_MANIFEST>", false,
         "[Manifest] unknown payload codec \"lz4\" - cannot read\n"},
        {"<TARNWELL_MANIFEST enc=\"raw\"> \r\n\t </TARNWELL_MANIFEST>", false, ""},
        {"<TARNWELL_MANIFEST enc=\"raw\">" + b64, false, ""},
        {"<TARNWELL_MANIFEST enc=\"raw\">@@@@" + b64 + "</TARNWELL_MANIFEST>", false, ""},
        {EmbedFixtures::RawManifestElement("[ 1, 2 ]"), false, ""},
        {"<TARNWELL_MANIFEST enc=\"deflate\">" + b64 + "</TARNWELL_MANIFEST>", false,
         "[Manifest] inflate failed - payload unreadable\n"},
        {"<tarnwell_manifest>" + b64 + "</tarnwell_manifest>", false, ""},
        {"<TARNWELL_MANIFEST>", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ixml.substr(0, 40));
        RenderManifest m;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ParseManifestFromIXML(c.ixml, m), c.read);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        if (c.read) {
            EXPECT_EQ(m.version, 3);
            EXPECT_EQ(m.t0, 1.5);
            EXPECT_EQ(m.results.size(), 1u);
        }
    }

    // Events without results are read, and still count as no manifest.
    RenderManifest noResults;
    // The return value speaks for the layers, so a caller that gets false may still find events
    // filled in.
    EXPECT_FALSE(ParseManifestFromIXML(ManifestWith("{ \"time\": 2 }", ""), noResults));
    EXPECT_EQ(noResults.events.size(), 1u);
    EXPECT_FALSE(noResults.hasResults);

    std::vector<SyncEvent> events;
    EXPECT_FALSE(ParseRecipeFromIXML("<TARNWELL_RECIPE></TARNWELL_RECIPE>", events));
    EXPECT_FALSE(ParseRecipeFromIXML("<TARNWELL_RECIPE>  \n </TARNWELL_RECIPE>", events));
    const std::string noEvents = "{ \"events\": [] }";
    const std::string emptyRecipe = "<TARNWELL_RECIPE>" + Base64Encode(noEvents.data(), noEvents.size()) + "</TARNWELL_RECIPE>";
    EXPECT_FALSE(ParseRecipeFromIXML(emptyRecipe, events));
    // Here "events" is an object where an array is needed, which counts as having none.
    const std::string notArray = "{ \"events\": {} }";
    EXPECT_FALSE(ParseRecipeFromIXML("<TARNWELL_RECIPE>" + Base64Encode(notArray.data(), notArray.size()) +
                                         "</TARNWELL_RECIPE>",
                                     events));
    // The list passed in counts: a recipe without events adds nothing to it.
    events.push_back(SyncEvent());
    // The same empty recipe gave false above with an empty list. The return value tells whether
    // the list holds anything afterwards, so a caller who wants to know about this one recipe must
    // pass an empty list.
    EXPECT_TRUE(ParseRecipeFromIXML(emptyRecipe, events));
    // The opening tag has 17 characters. Cutting it off and writing it anew puts a line break and
    // a blank in front of the Base64.
    const std::string spaced = "<TARNWELL_RECIPE>\r\n " + BuildRecipeElement({SyncEvent()}).substr(17);
    EXPECT_TRUE(ParseRecipeFromIXML(spaced, events));
    // The event pushed above and the one just read: the reader adds to the list and does not clear
    // it.
    EXPECT_EQ(events.size(), 2u);
}

// Layers stored without "syncTransient" take it on for plain Spot events only.
TEST(EmbeddedManifest, SyncTransientDefault)
{
    // Event 0 is the plain one. Event 1 is an alloy, event 2 has pinned files and event 3 has
    // another shape, so each of these differs from event 0 in one respect that must keep the
    // default off.
    const std::string events = "{ \"shape\": 0 }, { \"shape\": 0, \"alloy\": true }, "
                               "{ \"shape\": 0, \"pinned\": true, \"pinnedFiles\": [ \"a.wav\" ] }, { \"shape\": 1 }";
    std::string results;
    // Indices 9 and -1 point to no event, and such layers must be read without the default and
    // without reaching outside the list.
    for (int idx : {0, 1, 2, 3, 9, -1})
        results += std::string(results.empty() ? "" : ", ") + "{ \"procMode\": 2, \"eventIdx\": " + std::to_string(idx) + " }";
    // Two more cases: a stored value holds even where the default would be off, and a layer with
    // procMode 0 gets no default even on the plain event.
    results += ", { \"procMode\": 2, \"eventIdx\": 1, \"syncTransient\": true }, { \"procMode\": 0, \"eventIdx\": 0 }";
    RenderManifest m;
    ASSERT_TRUE(ParseManifestFromIXML(ManifestWith(events, results), m));
    ASSERT_EQ(m.events.size(), 4u);
    ASSERT_EQ(m.results.size(), 8u);
    const bool expected[8] = {true, false, false, false, false, false, true, false};
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(m.results[i].syncTransient, expected[i]) << i;
        // The mark for a layer still waiting for its default must be gone from every layer,
        // including those whose event does not exist.
        EXPECT_FALSE(m.results[i].legacyTransient) << i;
    }
}

// A delivered file may come from anyone: what it names is registered and
// read as a bare file name, never as a place.
TEST(EmbeddedManifest, ForeignPathsStayBareNames)
{
    // Three kinds of reference: a complete one with an absolute path, one without an id, under
    // which nothing could be registered, and one with Windows separators and a number where the
    // size's text belongs.
    const std::string refs = "[ { \"id\": \"feedface00000001\", \"path\": \"/etc/passwd\", \"hash\": \"00000000000000ff\", "
                             "\"size\": \"1234\" }, { \"path\": \"/etc/group\" }, "
                             "{ \"id\": \"feedface00000002\", \"path\": \"..\\\\..\\\\secret.wav\", \"size\": 77 } ]";
    const std::string doc = "{ \"events\": [ { \"pinnedFile\": \"/etc/shadow\", \"pinnedFileId\": \"feedface00000003\", "
                            "\"pinned\": true } ], \"results\": [ { \"filepath\": \"/root/x.wav\", \"fileId\": "
                            "\"feedface00000004\" } ], \"fileRefs\": " + refs + " }";
    RenderManifest m;
    ASSERT_TRUE(ParseManifestFromIXML(EmbedFixtures::RawManifestElement(doc), m));
    // Both stored forms are cut to the name, the event's fixed text field here and the layer's
    // string below.
    EXPECT_STREQ(m.events[0].pinnedFile, "shadow");
    EXPECT_EQ(m.results[0].filepath, "x.wav");

    FileResolver& resolver = GetFileResolver();
    FileRef ref;
    ASSERT_TRUE(resolver.Lookup("feedface00000001", ref));
    EXPECT_EQ(ref.path, "passwd");
    // The hash is read as hexadecimal text and the size as decimal text.
    EXPECT_EQ(ref.hash, 0xffu);
    EXPECT_EQ(ref.size, 1234u);
    ASSERT_TRUE(resolver.Lookup("feedface00000002", ref));
    EXPECT_EQ(ref.path, "secret.wav");
    EXPECT_EQ(ref.size, 0u); // a number is not the size's text
    EXPECT_EQ(ref.hash, 0u);
    // Unknown ids of the events and layers are not entered with their paths.
    for (const char* id : {"feedface00000003", "feedface00000004"})
        EXPECT_FALSE(resolver.Lookup(id, ref) && FileResolver::IsLocation(ref.path)) << id;
    // A bare name is not a location, so the id is known and yet resolves to nothing. No file of
    // that name is opened because of it.
    EXPECT_EQ(resolver.Resolve("feedface00000001"), "");

    // The recipe reader registers the same way.
    const std::string recipe = "{ \"events\": [ {} ], \"fileRefs\": [ { \"id\": \"feedface00000005\", \"path\": \"/etc/hosts\" } ] }";
    std::vector<SyncEvent> events;
    ASSERT_TRUE(ParseRecipeFromIXML("<TARNWELL_RECIPE>" + Base64Encode(recipe.data(), recipe.size()) + "</TARNWELL_RECIPE>", events));
    ASSERT_TRUE(resolver.Lookup("feedface00000005", ref));
    EXPECT_EQ(ref.path, "hosts");
}

TEST(EmbeddedManifest, SettingOffBuildsNothingAndStillReads)
{
    SyncEvent ev;
    ResultBlock r;
    // Built while the setting is still on, as the checks at the end need elements to read.
    const std::string recipe = BuildRecipeElement({ev});
    const std::string manifest = BuildManifestElement({ev}, {r}, 0.0, "", {}, true);
    ASSERT_FALSE(recipe.empty());
    ASSERT_FALSE(manifest.empty());
    // Lasts to the end of the test and is undone even when an ASSERT leaves early, so the tests
    // after it find the setting as it was.
    EmbedFixtures::EmbedSetting off(false);
    EXPECT_EQ(BuildRecipeElement({ev}), "");
    EXPECT_EQ(BuildManifestElement({ev}, {r}, 0.0, "", {}, true), "");
    const std::string host = "<BWFXML>\n  " + recipe + "\n</BWFXML>\n";
    EXPECT_EQ(InjectManifestIntoIXML(host, {ev}, {r}, 0.0, "", {}), host);
    // With nothing to add, an empty host stays empty and is not replaced by the minimal iXML.
    EXPECT_EQ(InjectManifestIntoIXML("", {ev}, {r}, 0.0, "", {}), "");
    std::vector<SyncEvent> events;
    // The setting governs writing only; a file that already carries the elements is still read.
    EXPECT_TRUE(ParseRecipeFromIXML(host, events));
    RenderManifest m;
    EXPECT_TRUE(ParseManifestFromIXML(InBwfxml(manifest), m));
}

// Seeds stored without their top bit get it back from the stored hits.
TEST(EmbeddedManifest, LegacyScatterSeedsAreResolved)
{
    // The top bit is set on purpose, as it is the one under test. If it were lost, the seed would
    // come back as plain 4242.
    const uint32_t seed = 0x80000000u | 4242u;
    SyncEvent ev;
    ev.shape = ShapeType::Scatter;
    ev.time = 4.0f;
    ev.syncOffset = 0.5f;
    ev.duration = 2.0f;
    ev.intensity.fill(0.5f);
    ev.weight.fill(0.5f);
    ev.scatterSeed = seed;
    ev.scatterThrow = 0.7f;
    ev.scatterBounce = 0.5f;
    ev.scatterLength = 0.25f;
    LayerList layers(2);
    // Two lanes, each with two sources of four slices, give the simulation real choices to make.
    // The hits then depend on the seed, which the reader needs to tell the two possible seeds
    // apart.
    for (int lane = 0; lane < 2; lane++) {
        ResultBlock& b = layers[(size_t)lane];
        b.procMode = ProcMode::Scatter;
        b.scatterParts.Edit().lane = lane;
        b.scatterParts.Edit().sliceLen = 0.25f;
        for (int s = 0; s < 2; s++) {
            const std::string n = "lane" + std::to_string(lane) + "_" + std::to_string(s);
            b.scatterParts.Edit().sources.push_back({"/none/" + n + ".wav", "", n});
            for (int k = 0; k < 4; k++)
                b.scatterParts.Edit().slices.push_back({s, 0.5f * (float)k, 0.25f, 0.3f + 0.1f * (float)s});
        }
    }
    std::vector<ResultBlock*> ptrs = {&layers[0], &layers[1]};
    // The hits must be the ones this very seed produces, with the event's own settings. Any others
    // would match neither seed.
    ASSERT_TRUE(Engine::ReSimulateScatterBlocks(ev, ptrs));

    std::string doc = EmbedFixtures::ManifestDocument(BuildManifestElement({ev}, layers, 0.0, "", {}, true));
    const size_t hi = doc.find("\"scatterSeedHi\": true");
    ASSERT_NE(hi, std::string::npos);
    // The key with its quotes is 15 characters long. Renaming it hides it from the reader and
    // leaves the JSON valid, so the document looks like one stored without the top bit.
    doc.replace(hi, 15, "\"olderKey\"");
    RenderManifest m;
    ASSERT_TRUE(ParseManifestFromIXML(EmbedFixtures::RawManifestElement(doc), m));
    EXPECT_EQ(m.events[0].scatterSeed, seed);
    // The seed counts as settled once the hits have confirmed it, so the mark must not stay on the
    // event.
    EXPECT_FALSE(m.events[0].legacyScatterSeed);
}

// Readers on two threads (a clip placed on the UI thread, a reconform job)
// never hand out the same uid.
TEST(EmbeddedManifest, ReadersOnTwoThreadsTakeDistinctUids)
{
    // Fifty default layers are enough, since each one read takes a uid of its own.
    LayerList results(50);
    SyncEvent ev;
    ev.pinned = true;
    ev.pinnedFiles = {"/sfx/a.wav"};
    ev.pinnedFileIds = {"6e00000000000001"};
    const std::string element = BuildManifestElement({ev}, results, 0.0, "", {}, true);
    std::vector<int32_t> uids[2];
    std::vector<std::thread> readers;
    // t is captured by value because the loop changes it while the thread runs. Each thread writes
    // only to its own list, so the lists need no lock.
    for (int t = 0; t < 2; t++)
        readers.emplace_back([&, t] {
            for (int i = 0; i < 20; i++) {
                RenderManifest m;
                ParseManifestFromIXML(element, m);
                for (int32_t uid : Uids(m.results))
                    uids[t].push_back(uid);
            }
        });
    // The lists may be read only after both threads have ended.
    for (std::thread& r : readers)
        r.join();
    std::set<int32_t> all(uids[0].begin(), uids[0].end());
    all.insert(uids[1].begin(), uids[1].end());
    // 20 reads of 50 layers make 1000. The result of each read is not checked in the thread, so a
    // failed one would show up here.
    EXPECT_EQ(uids[0].size(), 1000u);
    // All 2000 are different, so no uid was repeated within a thread or between the two.
    EXPECT_EQ(all.size(), 2000u);
}

// A clip's manifest written before it held its event's own time carries the
// event at 0 (stored as -t0) while its layers begin after the event would
// have ended: read so, the event starts at its first layer. A manifest of
// an event that truly sits at 0, or of the event's own time, stays as
// stored.
TEST(EmbeddedManifest, ClipManifestsOfEarlierExportsKeepTheirEventWithItsLayers)
{
    // In each row the start passed to the writer is the layer's start, so the layer begins at 0
    // relative to it. The event is stored at eventTime - layerStart and lasts one second.
    struct Row {
        const char* what;
        float eventTime;  // as the writer had it
        float layerStart; // session seconds
        float syncOffset;
        float readTime;   // relative to t0, as read
    } rows[] = {
        {"an earlier export's clip: event written at 0", 0.0f, 5.0f, 0.25f, 0.25f},
        {"today's clip: the event's own time", 5.25f, 5.0f, 0.25f, 0.25f},
        {"an event at 0 whose layer starts with it", 0.0f, 0.0f, 0.0f, 0.0f},
        {"an event at 0 whose layer starts inside its span", 0.0f, 0.4f, 0.0f, -0.4f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SyncEvent e;
        e.time = row.eventTime;
        e.duration = 1.0f;
        e.syncOffset = row.syncOffset;
        ResultBlock r;
        r.eventIdx = 0;
        r.startTime = row.layerStart;
        r.duration = 1.0f;
        r.filepath = "/lib/door.wav";
        const std::string ixml = InBwfxml(BuildManifestElement({e}, {r}, row.layerStart, std::string(), {0}, true));
        RenderManifest m;
        ASSERT_TRUE(ParseManifestFromIXML(ixml, m));
        ASSERT_EQ(m.events.size(), 1u);
        // Compared as floats, since the row's values are floats and 0.4 has no exact binary form.
        EXPECT_FLOAT_EQ((float)m.t0, row.layerStart);
        EXPECT_FLOAT_EQ(m.events[0].time, row.readTime);
    }
}
