/*
 * Pins down how a ResultBlock is read from and written to JSON: defaults, clamps, mode-dependent
 * keys, list caps and the exact text of scatter hits. Read and Written wrap the two directions, so
 * a test can feed hand-written JSON to the reader, inspect the writer's text, or chain both for a
 * round trip. A scatter hit is a row of numbers in a flat array, and scatterHitStride says how
 * many make one row. The end pan -9 marks a hit that does not move; the writer replaces it with
 * the start pan and the reader restores it.
 */
#include "documents/EventFields.h"
#include "tests/documents/DocFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

// Starts from a default block, so a key missing from the JSON shows up as the field's default. The
// empty PathMap carries no path replacements.
ResultBlock Read(const std::string& json)
{
    ResultBlock b;
    ReadResultFields(b, ParseJsonDocument(json), PathMap());
    return b;
}

// WriteResultFields writes members without the braces around them, so the object is opened and
// closed here; the result parses as a document of its own.
std::string Written(const ResultBlock& b, bool withUid, bool withSimulation, const PathMap& map = PathMap())
{
    JsonWriter w;
    w.BeginObject();
    WriteResultFields(w, b, map, withUid, withSimulation);
    w.EndObject();
    return w.out;
}

// A flat JSON array of count copies of the values.
std::string Repeat(const std::string& values, int count)
{
    // The text may hold several values or a quoted one: Repeat("0.2", 3) gives [0.2,0.2,0.2]. The
    // opening bracket is at index 0, so a caller can insert a different first value at index 1.
    std::string s = "[";
    for (int i = 0; i < count; i++)
        s += (i ? "," : "") + values;
    return s + "]";
}

} // namespace

TEST(ResultFields, ReaderRules)
{
    // One input document with the checks for the block read from it. A lambda lets each case look
    // at just the fields it is about.
    struct Case {
        std::string json;
        std::function<void(const ResultBlock&)> check;
    };
    const Case cases[] = {
        {R"({})",
         [](const ResultBlock& b) {
             EXPECT_EQ(b.fadeIn, 0.01f);
             EXPECT_EQ(b.fadeOut, 0.05f);
             EXPECT_EQ(b.weight, 0.0f);
             EXPECT_EQ(b.packRow, -1);
             EXPECT_EQ(b.srcFmt, -1);
             EXPECT_EQ(b.srcW, -1.0f);
             EXPECT_FALSE(b.legacyTransient);
             // A plain layer keeps no storage for alloy or scatter parts.
             EXPECT_FALSE(b.alloySources.Stored());
             EXPECT_FALSE(b.scatterParts.Stored());
         }},
        {R"({"procMode": 2})", [](const ResultBlock& b) { EXPECT_TRUE(b.legacyTransient); EXPECT_FALSE(b.syncTransient); }},
        {R"({"procMode": 2, "syncTransient": false})", [](const ResultBlock& b) { EXPECT_FALSE(b.legacyTransient); }},
        {R"({"procMode": 9})", [](const ResultBlock& b) { EXPECT_EQ(b.procMode, ProcMode::Scatter); }},
        // Channel formats and the older "stereo".
        {R"({"stereo": true})", [](const ResultBlock& b) { EXPECT_EQ(b.fmt, 1); }},
        {R"({"fmt": 7})", [](const ResultBlock& b) { EXPECT_EQ(b.fmt, 3); }},
        {R"({"fmt": -1, "stereo": true})", [](const ResultBlock& b) { EXPECT_EQ(b.fmt, 1); }},
        {R"({"fmt": 0, "stereo": true})", [](const ResultBlock& b) { EXPECT_EQ(b.fmt, 0); }},
        {R"({"srcFmt": 7})", [](const ResultBlock& b) { EXPECT_EQ(b.srcFmt, -1); }},
        // Clamps.
        {R"({"userVolume": 5, "normGain": 0, "pitchShift": -99, "pitchVarShift": 30, "packRow": -7, "foldPin": 9})",
         [](const ResultBlock& b) {
             // Values beyond a limit land on the nearest one: 5 becomes 2, -99 becomes -24. The
             // floor of normGain is 0.001, so a stored 0 does not come back as zero.
             EXPECT_EQ(b.userVolume, 2.0f);
             EXPECT_EQ(b.normGain, 0.001f);
             EXPECT_EQ(b.pitchShift, -24.0f);
             EXPECT_EQ(b.pitchVarShift, 24.0f);
             EXPECT_EQ(b.packRow, -1);
             EXPECT_EQ(b.foldPin, 2);
         }},
        {R"({"packRow": 5000, "layerGain": 7})", [](const ResultBlock& b) { EXPECT_EQ(b.packRow, 1023); EXPECT_EQ(b.layerGain, 7.0f); }},
        // Intensity gain: short curves are stretched, long ones cut.
        {R"({"intGain": [0, 1]})",
         [](const ResultBlock& b) {
             // The curve always has 256 points, and n stored values are spread evenly over them:
             // point i takes position i * (n - 1) / 255. For [0, 1] that is i / 255; for [0, 1, 0]
             // point 127 falls at 127 / 127.5, about 0.996, just before the peak.
             ASSERT_TRUE(b.hasIntGain);
             for (int i = 0; i < 256; i++)
                 ASSERT_NEAR(b.intGain[i], i / 255.0f, 1e-6f) << i;
         }},
        {R"({"intGain": [0.4]})",
         [](const ResultBlock& b) { EXPECT_EQ(b.intGain[0], 0.4f); EXPECT_EQ(b.intGain[255], 0.4f); }},
        {R"({"intGain": [0, 1, 0]})", [](const ResultBlock& b) { EXPECT_NEAR(b.intGain[127], 127 / 127.5f, 1e-5f); EXPECT_EQ(b.intGain[255], 0.0f); }},
        {"{\"intGain\": " + Repeat("0.25", 255) + "}", [](const ResultBlock& b) { EXPECT_EQ(b.intGain[255], 0.25f); }},
        {"{\"intGain\": " + Repeat("0.5", 299).insert(1, "0.75,") + "}",
         [](const ResultBlock& b) { EXPECT_EQ(b.intGain[0], 0.75f); EXPECT_EQ(b.intGain[255], 0.5f); }},
        {R"({"intGain": []})", [](const ResultBlock& b) { EXPECT_FALSE(b.hasIntGain); }},
        // Fixed-size curves of the wrong length are ignored.
        {"{\"fillGain\": " + Repeat("2", 100) + "}", [](const ResultBlock& b) { EXPECT_FALSE(b.hasFillGain); }},
        {"{\"fillGain\": " + Repeat("9", 128) + "}",
         [](const ResultBlock& b) { EXPECT_TRUE(b.hasFillGain); EXPECT_EQ(b.fillGain[127], 2.8f); }},
        {"{\"deconGain\": " + Repeat("\"x\"", 40) + "}",
         [](const ResultBlock& b) { EXPECT_TRUE(b.hasDeconGain); EXPECT_EQ(b.deconGain[31], 1.0f); }},
        {"{\"procMode\": 3, \"alloyW\": " + Repeat("0.2", 31) + "}", [](const ResultBlock& b) { EXPECT_FALSE(b.hasAlloyW); }},
        {"{\"procMode\": 3, \"alloyW\": " + Repeat("0.2", 33) + "}", [](const ResultBlock& b) { EXPECT_FALSE(b.hasAlloyW); }},
        {"{\"procMode\": 3, \"alloyW\": " + Repeat("\"x\"", 32) + "}",
         [](const ResultBlock& b) { EXPECT_TRUE(b.hasAlloyW); EXPECT_EQ(b.alloyW[0], 0.5f); }},
        {"{\"procMode\": 0, \"alloyW\": " + Repeat("0.2", 32) + ", \"alloyTilt\": 0.5}",
         [](const ResultBlock& b) { EXPECT_FALSE(b.hasAlloyW); EXPECT_EQ(b.alloyTilt, 0.0f); }},
        // Fill chunks are read in fill mode only, clamped.
        {R"({"procMode": 1, "fillChunks": [{"s": -5, "l": 100, "x": 300}, {"s": 1e12, "l": "x"}]})",
         [](const ResultBlock& b) {
             // The start -5 rises to 0 and 1e12 drops to 1 << 28. x may not exceed the chunk's own
             // length, so 300 becomes 100, and a length that is no number reads as 0.
             ASSERT_EQ(b.fillChunks.size(), 2u);
             EXPECT_EQ(b.fillChunks[0].s, 0);
             EXPECT_EQ(b.fillChunks[0].l, 100);
             EXPECT_EQ(b.fillChunks[0].x, 100);
             EXPECT_EQ(b.fillChunks[1].s, 1 << 28);
             EXPECT_EQ(b.fillChunks[1].l, 0);
         }},
        {R"({"procMode": 0, "fillChunks": [{"s": 1, "l": 2, "x": 0}]})", [](const ResultBlock& b) { EXPECT_TRUE(b.fillChunks.empty()); }},
        // Scatter: hit strides, sources out of range, slices.
        {R"({"procMode": 4, "scatterSources": [{"filepath": "/a"}, {"filepath": "/b"}, {"filepath": "/c"}],
             "scatterHitStride": 9, "scatterHits": [0.1,0,0.2,1,1,0.5,1, 0.2,0,0.2,1,1,0.5,5, 0.3]})",
         [](const ResultBlock& b) {
             // A row of seven is time, slice start, slice length, gain, rate, pan and source.
             // Fifteen numbers make two rows with one left over. A row this short has no end pan
             // or density value, so the hit keeps -9 and 1.
             ASSERT_EQ(b.scatterHits().size(), 1u); // stride 9 reads as 7; the second hit's source 5 is out of range
             EXPECT_EQ(b.scatterHits()[0].source, 1);
             EXPECT_EQ(b.scatterHits()[0].panEnd, -9.0f);
             EXPECT_EQ(b.scatterHits()[0].densityDuck, 1.0f);
         }},
        {R"({"procMode": 4, "scatterSources": [{"filepath": "/a"}], "scatterHitStride": 13,
             "scatterHits": [1,2,3,2,2,0.5,0,0.50005,5,6,7,8,0.5, -1,-1,99,9,9,-9,0,-9,9999,-9999,9999,999,0, 7]})",
         [](const ResultBlock& b) {
             // Stride 13 adds end pan, depth, lateral, end lateral, height and density duck after
             // the source. The 27th number starts no full row and is dropped.
             ASSERT_EQ(b.scatterHits().size(), 2u); // 27 numbers: two hits
             const ScatterHit& h = b.scatterHits()[0];
             EXPECT_EQ(h.panEnd, -9.0f); // within 1e-4 of the start pan: not moving
             EXPECT_EQ(h.depth, 5.0f);
             EXPECT_EQ(h.height, 8.0f);
             EXPECT_EQ(h.densityDuck, 0.5f);
             const ScatterHit& c = b.scatterHits()[1];
             // The second row is out of range in every column but the source, so each field shows
             // one of its limits: time -1 rises to 0, slice length 99 drops to 10, density duck 0
             // rises to 0.25.
             EXPECT_EQ(c.time, 0.0f);
             EXPECT_EQ(c.sliceStart, 0.0f);
             EXPECT_EQ(c.sliceLen, 10.0f);
             EXPECT_EQ(c.gain, 4.0f);
             EXPECT_EQ(c.rate, 4.0f);
             EXPECT_EQ(c.pan, -1.0f);
             EXPECT_EQ(c.panEnd, -9.0f); // -9 clamps to -1, the start pan
             EXPECT_EQ(c.depth, 1000.0f);
             EXPECT_EQ(c.lateral, -1000.0f);
             EXPECT_EQ(c.lateralEnd, 1000.0f);
             EXPECT_EQ(c.height, 100.0f);
             EXPECT_EQ(c.densityDuck, 0.25f);
         }},
        {R"({"procMode": 4, "scatterSources": [{"filepath": "/a"}], "scatterHitStride": 8,
             "scatterHits": [1,0,1,1,1,0.5,0,-0.5]})",
         [](const ResultBlock& b) {
             // Stride 8 is the seven-number row plus an end pan; the spatial columns are absent
             // and keep their defaults.
             ASSERT_EQ(b.scatterHits().size(), 1u);
             EXPECT_EQ(b.scatterHits()[0].panEnd, -0.5f);
             EXPECT_EQ(b.scatterHits()[0].height, 0.0f);
         }},
        {R"({"procMode": 4, "scatterSources": [{"filepath": "/a"}, {"filepath": "/b"}],
             "scatterSlices": [0, -1, 20, "x", 2, 0, 1, 1, -1, 0, 1, 1, 1, 0.5, 0.25], "scatterAttack": 5})",
         [](const ResultBlock& b) {
             // Sources 2 and -1 do not exist; the trailing 3 numbers are no slice.
             ASSERT_EQ(b.scatterSlices().size(), 1u);
             // Each group of four is source, start, length and weight. The first, 0, -1, 20, "x",
             // gets start 0, length 10 and the default weight 0.5.
             EXPECT_EQ(b.scatterSlices()[0].start, 0.0f);
             EXPECT_EQ(b.scatterSlices()[0].length, 10.0f);
             EXPECT_EQ(b.scatterSlices()[0].weight, 0.5f);
             EXPECT_EQ(b.scatterAttack(), 2);
         }},
        {R"({"procMode": 4, "scatterLane": 99, "scatterHits": [0,0,0,1,1,0,0]})",
         [](const ResultBlock& b) {
             // The document lists no sources, so even source 0 is out of range and its hit is
             // dropped.
             EXPECT_EQ(b.scatterLane(), 64);
             EXPECT_TRUE(b.scatterHits().empty());
             EXPECT_EQ(b.scatterAttack(), 1);
         }},
        // Alloy sources: only objects are read.
        {R"({"procMode": 3, "alloyMid": "x", "alloyHigh": {"filepath": "/h", "name": "h"}})",
         [](const ResultBlock& b) {
             // A text value is skipped without an error, which leaves the source's path empty.
             EXPECT_TRUE(b.alloyMid().filepath.empty());
             EXPECT_EQ(b.alloyHigh().filepath, "/h");
             EXPECT_EQ(b.alloyHigh().offset, 0.0f);
         }},
    };
    for (const Case& c : cases) {
        // The checks sit in lambdas far from this loop, so the trace puts the failing case's JSON
        // into the message.
        SCOPED_TRACE(c.json);
        c.check(Read(c.json));
    }
}

TEST(ResultFields, ListsStopAtTheirCaps)
{
    std::string sources = "[";
    for (int i = 0; i < 5000; i++)
        sources += std::string(i ? "," : "") + "{\"filepath\": \"/s" + std::to_string(i) + "\", \"fileId\": \"x\"}";
    sources += "]";
    // 200,001 hits of stride 7, all on source 0.
    std::string hits = "[";
    // The first row takes 13 characters and each later one 14 with its comma, so with the two
    // brackets the whole text fits without growing again.
    hits.reserve(200001 * 14 + 2);
    for (int i = 0; i < 200001; i++)
        hits += i ? ",0,0,0,1,1,0,0" : "0,0,0,1,1,0,0";
    hits += "]";
    const ResultBlock b = Read("{\"procMode\": 4, \"scatterSources\": " + sources +
                               ", \"scatterHitStride\": 7, \"scatterHits\": " + hits + "}");
    EXPECT_EQ(b.scatterSources().size(), 4096u);
    EXPECT_EQ(b.scatterHits().size(), 200000u);
}

TEST(ResultFields, WriterKeysDependOnModeAndSwitches)
{
    ResultBlock plain;
    plain.procMode = ProcMode::Plain;
    // Close enough to 1 for the writer to leave the key out, so it reads back as exactly 1.
    plain.userVolume = 1.0005f;
    plain.srcFmt = 0; // equal to fmt
    JsonValue doc = ParseJsonDocument(Written(plain, false, true));
    for (const char* key : {"uid", "fileId", "syncTransient", "srcFmt", "userVolume", "normGain", "pitchShift",
                            "intGain", "fillChunks", "alloyTilt", "alloyMid", "scatterSources", "scatterHits"})
        EXPECT_TRUE(doc[key].IsNull()) << key;
    EXPECT_FALSE(doc["stereo"].boolean);
    EXPECT_TRUE(doc["filepath"].IsString());
    ResultBlock back = Read(Written(plain, false, true));
    EXPECT_EQ(back.userVolume, 1.0f);
    EXPECT_EQ(back.srcFmt, -1);

    ResultBlock transient;
    transient.procMode = ProcMode::TransientAligned;
    doc = ParseJsonDocument(Written(transient, true, false));
    EXPECT_TRUE(doc["syncTransient"].IsBool());
    // False is written out too: for this mode the reader takes a missing syncTransient as an older
    // document and sets legacyTransient.
    EXPECT_FALSE(doc["syncTransient"].boolean);
    EXPECT_EQ(doc.members[0].first, "uid");

    ResultBlock fill;
    fill.procMode = ProcMode::Fill;
    // An empty list gets no key at all, even in fill mode.
    EXPECT_TRUE(ParseJsonDocument(Written(fill, false, false))["fillChunks"].IsNull());
    fill.fillChunks = {{0, 48000, 0}};
    EXPECT_NE(Written(fill, false, false).find("\"fillChunks\": [{\"s\": 0,\"l\": 48000,\"x\": 0}]"), std::string::npos);

    // Scatter layers write their sources always and the simulation on request.
    const ResultBlock scatter = DocFixtures::RichScatterBlock();
    doc = ParseJsonDocument(Written(scatter, false, false));
    EXPECT_EQ(doc["scatterSources"].items.size(), 2u);
    EXPECT_TRUE(doc["scatterHits"].IsNull());
    EXPECT_TRUE(doc["scatterSlices"].IsNull());
    doc = ParseJsonDocument(Written(scatter, false, true));
    EXPECT_EQ(doc["scatterHitStride"].number, 13.0);
    EXPECT_EQ(doc["scatterHits"].items.size(), 26u);
    // In the second row, index 7 is the end pan and index 5 the start pan. Writing them equal
    // loses nothing, since the reader turns end pans within 1e-4 of the start back into -9.
    EXPECT_EQ(doc["scatterHits"].items[13 + 7].number, doc["scatterHits"].items[13 + 5].number); // a still hit: its start pan
}

TEST(ResultFields, RichLayersRoundTrip)
{
    for (const ResultBlock& b : {DocFixtures::RichScatterBlock(), DocFixtures::RichAlloyBlock()}) {
        ResultBlock back;
        // Both switches are on, so the uid and the simulation have to come back as well.
        ReadResultFields(back, ParseJsonDocument(Written(b, true, true)), PathMap());
        DocFixtures::ExpectBlocksEqual(b, back, false, "round trip");
    }
}

TEST(ResultFields, TheLargestSimulationIsWrittenWholeOnOneLine)
{
    ResultBlock b = DocFixtures::RichScatterBlock();
    // A copy, because the loop below overwrites the list these two hits came from.
    const std::vector<ScatterHit> two = b.scatterHits();
    b.scatterParts.Edit().hits.resize(kMaxScatterHits);
    for (size_t i = 0; i < b.scatterHits().size(); i++) {
        b.scatterParts.Edit().hits[i] = two[i % 2];
        // A different time for each hit lets the last one be told from the others made from the
        // same pattern.
        b.scatterParts.Edit().hits[i].time = (float)i * 1e-3f;
    }
    const std::string text = Written(b, true, true);
    // The hits are one line of the document.
    const size_t at = text.find("\"scatterHits\": [");
    ASSERT_NE(at, std::string::npos);
    // The first line break after the key is also the last in the text, so none can fall inside the
    // array.
    EXPECT_EQ(text.find('\n', at), text.rfind('\n'));
    const size_t end = text.find(']', at);
    // n numbers are parted by n - 1 commas, so the count shows that no hit and no column went
    // missing.
    EXPECT_EQ((size_t)std::count(text.begin() + (long)at, text.begin() + (long)end, ','),
              (size_t)kMaxScatterHits * kScatterHitStride - 1);
    // The last hit, read back on its own, is the one written.
    const size_t last = text.rfind('[', end);
    // The two empty sources keep the hit's source index in range; without them the reader would
    // drop the hit.
    std::string tail = "{\"procMode\": 4, \"scatterSources\": [{}, {}], \"scatterHitStride\": 13, \"scatterHits\": [";
    size_t from = end;
    // Walks back from the closing bracket over 13 commas. The step after the last match leaves
    // from on that comma, so the 13 numbers of the last row start at from + 1. The array's opening
    // bracket stops the walk if there are fewer.
    for (int commas = 0; from > last && commas < kScatterHitStride; from--)
        if (text[from - 1] == ',')
            commas++;
    tail += text.substr(from + 1, end - from - 1) + "]}";
    const ResultBlock back = Read(tail);
    ASSERT_EQ(back.scatterHits().size(), 1u);
    EXPECT_EQ(back.scatterHits()[0].time, b.scatterHits().back().time);
    EXPECT_EQ(back.scatterHits()[0].panEnd, -9.0f);
}

// Hits are handed to the writer in blocks; the row text stays the one each
// value gets on its own (exact values, the source index as "%.6g"), across
// the blocks' seams and for hits that stand still.
TEST(ResultFields, HitRowsKeepTheirTextAcrossWriterBlocks)
{
    ResultBlock b = DocFixtures::RichScatterBlock();
    const std::vector<ScatterHit> two = b.scatterHits();
    b.scatterParts.Edit().hits.clear();
    for (int i = 0; i < 150; i++) {
        ScatterHit h = two[(size_t)i % 2];
        // Sevenths and reciprocals mostly have no short decimal form, so a writer that rounds
        // differently from "%.9g" would show. For i = 0 the lateral is negative zero, which has to
        // keep its sign in the text.
        h.time = (float)i / 7.0f;
        h.gain = 1.0f / (float)(i + 1);
        h.lateral = -(float)i * 0.3f;
        b.scatterParts.Edit().hits.push_back(h);
    }
    JsonWriter rows;
    for (const ScatterHit& h : b.scatterHits()) {
        if (!rows.out.empty())
            rows.out += ',';
        // Builds the expected text one value at a time in column order: six floats, the source,
        // then six more.
        for (float v : {h.time, h.sliceStart, h.sliceLen, h.gain, h.rate, h.pan}) {
            rows.RawNumber("%.9g", v);
            rows.out += ',';
        }
        rows.RawNumber("%.6g", h.source);
        // Real pans lie between -1 and 1, so a threshold of -1.5 picks out the -9 mark without
        // comparing floats for equality.
        const float panEnd = h.panEnd < -1.5f ? h.pan : h.panEnd;
        for (float v : {panEnd, h.depth, h.lateral, h.lateralEnd, h.height, h.densityDuck}) {
            rows.out += ',';
            rows.RawNumber("%.9g", v);
        }
    }
    const std::string text = Written(b, true, true);
    // Both brackets are part of the search, so an extra or missing row at either end fails as
    // well.
    EXPECT_NE(text.find("\"scatterHits\": [" + rows.out + "]"), std::string::npos);
}
