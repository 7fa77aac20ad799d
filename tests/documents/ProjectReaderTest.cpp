/*
 * Feeds project texts, mostly written by hand, to the reader and checks what lands in the Engine,
 * in the ProjectLoadResult and in the error or warning text. Most tests build a text with Doc,
 * write it to a scratch folder and load it through LoadText; the round-trip tests save a session,
 * load it into a second Engine and compare the two, then save again and compare the bytes. Refused
 * loads are run on an Engine holding marker values, so that any change to the session shows. The
 * uid counter g_nextResultUid is shared by the whole process, so tests read it first and compare
 * relative to it.
 */
#include "documents/EventFields.h"
#include "documents/ProjectFile.h"
#include "documents/ProjectReader.h"
#include "tests/documents/DocFixtures.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <unistd.h>

namespace {

// The write is checked with EXPECT because gtest's ASSERT macros only work in functions returning
// void. A failed write is therefore reported here, and the load still runs and fails after it.
std::string WriteProject(const std::string& text)
{
    const std::string path = TestEnv::MakeScratchDir("proj") + "/p.twproj";
    EXPECT_TRUE(TestEnv::WriteBytes(path, text));
    return path;
}

// The path is not handed back, so a test that needs the project's folder, for relative paths or
// for saving again, writes its own file and calls LoadProject.
ProjectLoadResult LoadText(const std::string& text, Engine& e) { return LoadProject(WriteProject(text), e); }

// Version 12 loads without a warning and 13 brings one, as VersionRules shows. Raising the format
// version means revisiting both.
const char* kHead = R"("format": "Tarnwell", "version": 12)";

// Takes the members without their outer braces. With an empty argument the comma is left out too,
// giving {"format": "Tarnwell", "version": 12}; a trailing comma would make the text invalid JSON.
std::string Doc(const std::string& members) { return std::string("{") + kHead + (members.empty() ? "" : ", ") + members + "}"; }

} // namespace

TEST(ProjectReader, DamagePreScan)
{
    struct Case { std::string text; const char* reason; };
    // A null reason only means that brackets, strings and bytes look complete, not that the text
    // is a project: "[]" passes here and is refused later as invalid JSON. The NUL case passes its
    // length, 12, because a plain C string would end at the NUL and the case would test a cut
    // string instead.
    const Case cases[] = {
        {"   \n ", "ends before the project is complete (truncated)"},
        {"{}\n\n", nullptr},
        {"[]", nullptr},
        {"{} x", "unexpected data after the end of the project"},
        {"[}", "mismatched brackets"},
        {"}", "mismatched brackets"},
        {R"({"a": "cut)", "ends inside a string (truncated)"},
        {std::string("{\"a\": \"x\0y\"}", 12), "contains NUL bytes (damaged or partially written)"},
        {R"({"a": "brace } and \" quote ]"})", nullptr},
        {R"({"a": [1, 2)", "ends before the project is complete (truncated)"},
        {"junk before {\"a\": 1}", nullptr},
    };
    for (const Case& c : cases) {
        const char* got = ScanProjectDamage(c.text);
        // The two outcomes need different macros, and printing got in the second is fine because
        // the message is only built when the check fails, which means got is not null.
        if (c.reason)
            EXPECT_STREQ(got, c.reason) << c.text;
        else
            EXPECT_EQ(got, nullptr) << c.text << ": " << got;
    }
    // The reader's own words, and the session is left alone.
    Engine e;
    // A marker that differs from the 30 seconds a load gives when the member is absent, so a
    // reader that reset the session before refusing would be caught.
    e.totalDuration = 77.0f;
    ProjectLoadResult r = LoadText(R"({"format": "Tarnwell", "events": [)", e);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Project file is damaged - ends before the project is complete (truncated). It was not "
                       "opened, so nothing is lost; try a copy in its Backups folder");
    EXPECT_EQ(e.totalDuration, 77.0f);
}

TEST(ProjectReader, DocumentLevelRefusals)
{
    struct Case { std::string text; const char* error; };
    // An object without the right format gets the "not a project" message, whether format is
    // absent, in another case or a number. An array at the top is well-formed JSON but still
    // counts as invalid here, since a project has to be an object.
    const Case cases[] = {
        {"", "Empty file"},
        {"{}\n", "Not a Tarnwell project file"},
        {"[]", "Invalid JSON"},
        {R"({"format": "tarnwell"})", "Not a Tarnwell project file"},
        {R"({"format": 1})", "Not a Tarnwell project file"},
    };
    for (const Case& c : cases) {
        Engine e;
        // Two default events serve as the marker: a refused load has to leave exactly these two in
        // place.
        e.events = std::vector<SyncEvent>(2);
        const ProjectLoadResult r = LoadText(c.text, e);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.error, c.error) << c.text;
        EXPECT_EQ(e.events.size(), 2u) << c.text;
    }
    Engine e;
    const ProjectLoadResult r = LoadProject(TestEnv::MakeScratchDir() + "/missing.twproj", e);
    // rfind with position 0 can only match at the start, so this is a prefix test and the rest of
    // the message stays free to change.
    EXPECT_EQ(r.error.rfind("Could not open file: ", 0), 0u);
    // On Linux a folder can be opened for reading and only the read itself fails, so this case is
    // distinct from the missing file but has to give the same message.
    const ProjectLoadResult dir = LoadProject(TestEnv::MakeScratchDir(), e);
    EXPECT_EQ(dir.error.rfind("Could not open file: ", 0), 0u);
}

TEST(ProjectReader, VersionRules)
{
    struct Case { std::string text; const char* warning; };
    // Each of these loads succeeds; a newer format only adds a warning. Either version or
    // minReaderVersion above 12 is enough to bring it, and an empty savedBy drops the bracketed
    // part instead of printing a bare "v".
    const Case cases[] = {
        {R"({"format": "Tarnwell", "version": 12})", ""},
        // Written when documents named the program "1.0": above today's
        // version, yet only the format's version decides.
        {R"({"format": "Tarnwell", "version": 12, "savedBy": "1.0"})", ""},
        {R"({"format": "Tarnwell", "version": 13, "savedBy": "2.1"})",
         "Newer version project (saved by v2.1) - some data may be lost if you save"},
        {R"({"format": "Tarnwell", "version": 13, "savedBy": ""})", "Newer version project - some data may be lost if you save"},
        {R"({"format": "Tarnwell", "minReaderVersion": 13})", "Newer version project - some data may be lost if you save"},
    };
    for (const Case& c : cases) {
        Engine e;
        const ProjectLoadResult r = LoadText(c.text, e);
        EXPECT_TRUE(r.ok) << c.text;
        EXPECT_EQ(r.warning, c.warning) << c.text;
    }

    // No "version": the first format. Shape 2 was a Bloom alloy, slots did
    // not exist, shape homes take their defaults, weights are unknown.
    Engine e;
    // The members that the first format does not honour are given real values on purpose: the
    // stored weight 0.7 has to come back as -1 and muted true as false. Leaving them out would
    // only test the defaults.
    const ProjectLoadResult r = LoadText(R"({"format": "Tarnwell",
        "trackLayout": {"busCount": 3, "shapeHome": [0,0,0,0,0,0,0],
          "group0": {"busId": 0, "slots": [{"n": 2, "fmt": 1}]}, "group1": {"busId": 1}, "group2": {"busId": 2}},
        "events": [{"shape": 2, "shape2": 1, "pinnedFiles": ["/a"], "bedLayerWeight": [0.7]}, {"shape": 5, "clipWeight": 0.4}],
        "results": [{"srcW": 0.3, "muted": true, "groupTrack": -1}]})", e);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(e.events[0].shape, ShapeType::Bloom);
    EXPECT_TRUE(e.events[0].alloy);
    EXPECT_EQ(e.events[0].bedLayerWeight, std::vector<float>{-1.0f});
    EXPECT_EQ(e.events[1].clipWeight, -1.0f);
    EXPECT_EQ(e.trackLayout.buses[0].slotCount, 0);
    // The text stores bus 0 for all seven shapes, so the entries that are not 0 here prove that
    // the stored list was replaced and not merely read.
    const int32_t homes[7] = {1, 2, 2, 0, 1, 1, 0};
    for (int s = 0; s < 7; s++)
        EXPECT_EQ(e.trackLayout.shapeHome[s], homes[s]) << s;
    EXPECT_EQ(e.results[0].srcW, -1.0f);
    EXPECT_FALSE(e.results[0].muted);
}

TEST(ProjectReader, SessionSettingRules)
{
    // Each case brings its own checks as a function. An ASSERT inside one of them leaves only that
    // function, and the loop goes on with the next case.
    struct Case { std::string members; std::function<void(const Engine&, const ProjectLoadResult&)> check; };
    const Case cases[] = {
        {R"("projectSampleRate": 22050, "fps": 0)",
         [](const Engine& e, const ProjectLoadResult& r) { EXPECT_EQ(r.projectSampleRate, 48000); EXPECT_EQ(e.fps, 24.0f); }},
        {R"("projectSampleRate": 96000, "fps": 500)",
         [](const Engine& e, const ProjectLoadResult& r) { EXPECT_EQ(r.projectSampleRate, 96000); EXPECT_EQ(e.fps, 24.0f); }},
        {R"("scaleType": 99, "alloyFilterBands": 1, "alloyMicroPitch": 5, "pitchShiftProb": -3, "normalizeLUFS": 0)",
         [](const Engine& e, const ProjectLoadResult&) {
             // These values are pulled to the nearest end of their range (99 to 16, 1 to 4, 5 to
             // 0.15, -3 to 0), unlike the sample rate and fps above, where a bad value is replaced
             // by the default. The number 0 for normalizeLUFS is not taken as false.
             EXPECT_EQ(e.scaleType, 16);
             EXPECT_EQ(e.alloyFilterBands, 4);
             EXPECT_EQ(e.alloyMicroPitch, 0.15f);
             EXPECT_EQ(e.pitchShiftProb, 0);
             EXPECT_TRUE(e.normalizeLUFS);
         }},
        {"", [](const Engine& e, const ProjectLoadResult& r) {
             EXPECT_EQ(e.totalDuration, 30.0f);
             // With no optical block the two spatial amounts read -1, a value outside their normal
             // range, so the caller can tell "not stored" from a stored 0.
             EXPECT_EQ(r.spatialAmount, -1.0f);
             EXPECT_EQ(r.spatialDiffuse, -1.0f);
             EXPECT_FALSE(e.built);
         }},
        // A bus with an empty slot list in template mode gets no slots; one
        // without a slot list gets the older counts.
        {R"("trackLayout": {"busCount": 2, "templateMode": true,
             "group0": {"slots": [], "monoTracks": 2},
             "group1": {"monoTracks": 2, "stereoTracks": 0, "tracks51": 40, "targetLUFS": "loud", "name": ""}})",
         [](const Engine& e, const ProjectLoadResult&) {
             EXPECT_EQ(e.trackLayout.buses[0].slotCount, 0);
             // The older counts become one slot per kind that has tracks: 2 mono tracks give the
             // first slot, 0 stereo tracks give none, and 40 tracks of the third kind are cut to
             // 32 in the second. The ASSERT has to come before the slots are looked at.
             ASSERT_EQ(e.trackLayout.buses[1].slotCount, 2);
             EXPECT_EQ(e.trackLayout.buses[1].slots[0].fmt, 0);
             EXPECT_EQ(e.trackLayout.buses[1].slots[1].n, 32);
             EXPECT_EQ(e.trackLayout.buses[1].slots[1].fmt, 2);
             EXPECT_EQ(e.trackLayout.buses[1].targetLUFS, -24.0f);
             // The group stores no busId and takes its position, 1; nextBusId then has to lie
             // above the highest id in use, which gives 2.
             EXPECT_EQ(e.trackLayout.buses[1].busId, 1);
             EXPECT_EQ(e.trackLayout.nextBusId, 2);
         }},
        {R"("bannedFiles": ["/a", "", "/b"], "bannedFileIds": ["1", "2", "3"], "linkedGroups": ["x", "", "x"])",
         [](const Engine& e, const ProjectLoadResult& r) {
             EXPECT_EQ(e.bannedFiles, (std::vector<std::string>{"/a", "/b"}));
             // Three ids are stored, but two paths are left once the blank one is dropped, and the
             // id list ends at the same length as the path list.
             EXPECT_EQ(e.bannedFileIds, (std::vector<std::string>{"1", "2"}));
             EXPECT_EQ(r.linkedGroups, std::set<std::string>{"x"});
         }},
    };
    for (const Case& c : cases) {
        Engine e;
        const ProjectLoadResult r = LoadText(Doc(c.members), e);
        ASSERT_TRUE(r.ok) << c.members;
        // The checks run inside the case's function and do not know which case they belong to; the
        // trace adds the member text to any failure reported from there.
        SCOPED_TRACE(c.members);
        c.check(e, r);
    }
}

TEST(ProjectReader, StartTimecode)
{
    struct Case { const char* members; double start; };
    // A startTCFrames member decides even when it is unusable, so "x" gives 0 and does not fall
    // back to startTC. Frames divide by the real rate: 86400 / 24 = 3600 s. A drop-frame hour at
    // 29.97 has 108000 - 108 = 107892 frames and a day 24 times that, 2589408, so 2589407 is the
    // last valid frame and the next one reads as 0. 1e999 is too large for a double and also gives
    // 0.
    const Case cases[] = {
        {R"("fps": 24, "startTCFrames": 86400, "startTC": 5)", 3600.0},
        {R"("fps": 24, "startTCFrames": "x", "startTC": 5)", 0.0},       // present but not a number
        {R"("fps": 24, "startTC": 3600.5)", 3600.5},                     // older documents: label seconds
        {R"("fps": 29.97, "dropFrame": true, "startTCFrames": 2589407)", 2589407 * 1001.0 / 30000.0},
        {R"("fps": 29.97, "dropFrame": true, "startTCFrames": 2589408)", 0.0},
        {R"("fps": 29.97, "dropFrame": true, "startTC": 3600)", 107892 * 1001.0 / 30000.0},
        {R"("fps": 25, "startTCFrames": -5)", 0.0},
        {R"("fps": 24, "startTC": 1e999)", 0.0},
    };
    for (const Case& c : cases) {
        Engine e;
        ASSERT_TRUE(LoadText(Doc(c.members), e).ok);
        // Near 86400 s neighbouring floats lie about 0.008 apart, so rounding alone can shift the
        // value by 0.004; the tolerance has to stay above that.
        EXPECT_NEAR(e.startTC, c.start, 0.01) << c.members; // stored as float seconds
    }
}

TEST(ProjectReader, ResultIdentitiesAndOwners)
{
    const int32_t counter = g_nextResultUid.load();
    // Placed above the counter so that the load is forced to raise it. Otherwise a later block
    // could be given the same uid as this stored one.
    const int32_t high = counter + 1000;
    Engine e;
    // Covers each way a uid can be unusable: the second 7 is a duplicate, "c" has none and "e" has
    // a negative one. The first 7 and the high uid have to be kept, so the new uids must avoid
    // both. Owners 99 and -2 do not exist among three events and become 0.
    const std::string text = Doc(R"("events": [{}, {}, {}], "results": [
        {"uid": 7, "name": "a"}, {"uid": 7, "name": "b"}, {"name": "c", "eventIdx": 99},
        {"uid": )" + std::to_string(high) + R"(, "name": "d", "eventIdx": -2}, {"uid": -4, "name": "e"}])");
    const ProjectLoadResult r = LoadText(text, e);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(e.results.size(), 5u);
    EXPECT_EQ(e.results[0].uid, 7);
    EXPECT_EQ(e.results[3].uid, high);
    std::set<int32_t> uids;
    for (const ResultBlock& b : e.results)
        uids.insert(b.uid);
    // A set drops duplicates, so five entries for five blocks mean that no two share a uid.
    EXPECT_EQ(uids.size(), 5u);
    EXPECT_GT(g_nextResultUid.load(), high);
    EXPECT_EQ(e.results[2].eventIdx, 0);
    EXPECT_EQ(e.results[3].eventIdx, 0);
    EXPECT_TRUE(e.built);
    EXPECT_EQ(e.resultCount.load(), 5);

    // Without events the layers have no owner and are dropped.
    Engine none;
    ASSERT_TRUE(LoadText(Doc(R"("results": [{"name": "a"}])"), none).ok);
    EXPECT_TRUE(none.results.empty());
    EXPECT_FALSE(none.built);
}

TEST(ProjectReader, LegacyTransientSettledByOwner)
{
    Engine e;
    // All four layers store procMode 2, and the owner decides what it means. Only the first
    // becomes a sync transient: its event has shape 0 and no pinned files. The second fails on the
    // pinned file, the third on the shape, and the fourth stores syncTransient false, which wins
    // over the guess.
    ASSERT_TRUE(LoadText(Doc(R"("events": [{"shape": 0}, {"shape": 0, "pinnedFiles": ["/p"]}, {"shape": 1}],
        "results": [{"procMode": 2, "eventIdx": 0}, {"procMode": 2, "eventIdx": 1}, {"procMode": 2, "eventIdx": 2},
                    {"procMode": 2, "eventIdx": 0, "syncTransient": false}])"), e).ok);
    EXPECT_TRUE(e.results[0].syncTransient);
    EXPECT_FALSE(e.results[1].syncTransient);
    EXPECT_FALSE(e.results[2].syncTransient);
    EXPECT_FALSE(e.results[3].syncTransient);
    // The flag only marks a layer as undecided until its owner is known, so none may still carry
    // it after the load.
    for (const ResultBlock& b : e.results)
        EXPECT_FALSE(b.legacyTransient);
}

TEST(ProjectReader, MissingFilesAndRelativePaths)
{
    const std::string dir = TestEnv::MakeScratchDir("rel");
    // Four bytes are enough, since the reader only has to find the file and not decode it.
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Audio/hit.wav", "RIFF"));
    const std::string path = dir + "/p.twproj";
    ASSERT_TRUE(TestEnv::WriteBytes(path, Doc(R"("videoPath": "Picture/none.mov", "events": [{}], "results": [
        {"filepath": "Audio/hit.wav"}, {"filepath": "Audio/../Audio/gone.wav"}, {"filepath": "/abs/gone.wav", "fileId": "ffffffffffff1234"}])")));
    Engine e;
    const ProjectLoadResult r = LoadProject(path, e);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(e.results[0].filepath, dir + "/Audio/hit.wav");
    // The text stores no fileId for this layer, so the reader has to fill it in from the file it
    // found.
    EXPECT_FALSE(e.results[0].fileId.empty());
    // Relative paths are joined to the project's folder as they stand, with ".." kept. The layers
    // come first in their own order and the video last, although it comes first in the text.
    EXPECT_EQ(r.missingFiles, (std::vector<std::string>{dir + "/Audio/../Audio/gone.wav", "/abs/gone.wav",
                                                        dir + "/Picture/none.mov"}));
}

TEST(ProjectReader, OpticalBlock)
{
    // Ten rows of 12 numbers: the time at index 0, 2 at index 8 and 0.5 elsewhere. With the two
    // extra numbers added below there are 122, which is ten full rows and a rest of 2.
    std::string frames;
    for (int f = 0; f < 10; f++)
        for (int k = 0; k < 12; k++)
            frames += std::string(frames.empty() ? "" : ",") + (k == 0 ? std::to_string(f * 0.1) : (k == 8 ? "2" : "0.5"));
    Engine e;
    const ProjectLoadResult r = LoadText(Doc(R"("optical": {"fps": 10, "maxCompositeEnergy": 4, "spatialEnhanced": true,
        "spatialAmount": 0.4, "opticalDetail": 7, "frameStride": 12, "frames": [)" + frames + R"(, 1, 2],
        "events": [{"time": 0.5, "type": 1}, {"time": 0.5, "type": 2}, {"time": 0.5, "sliceHeight": 0.3,
                    "intensityCurve": [1, 2], "traceLayer": 1, "accepted": false}]})"), e);
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.hasFrames);
    ASSERT_EQ(r.traceFrames.size(), 10u); // the two trailing numbers make no row
    EXPECT_NEAR(r.traceFrames[3].features[0], 0.3f, 1e-6f);
    // Stored numbers do not keep their index: index 8 of the row lands in feature 16, while
    // feature 6 stays 0 although the row holds 0.5 at index 6.
    EXPECT_EQ(r.traceFrames[3].features[16], 2.0f); // the eighth stored number
    EXPECT_EQ(r.traceFrames[3].features[6], 0.0f);
    EXPECT_EQ(r.spatialAmount, 0.4f);
    // An optical block without spatialDiffuse gives 1, where a document with no such block gives
    // -1. The detail of 7 is held to 1.
    EXPECT_EQ(r.spatialDiffuse, 1.0f);
    EXPECT_EQ(r.opticalDetail, 1.0f);
    ASSERT_EQ(r.traceEvents.size(), 3u);
    // An event without a stored sliceHeight gets one worked out by its type: about 0.607 for type
    // 1 and 0.02 for type 2. The third event stores 0.3, which is taken as it is.
    EXPECT_NEAR(r.traceEvents[0].sliceHeight, std::pow(0.5f, 0.72f), 1e-6f);
    EXPECT_EQ(r.traceEvents[1].sliceHeight, 0.02f);
    EXPECT_EQ(r.traceEvents[2].sliceHeight, 0.3f);
    // A curve of two points is not accepted as an intensity curve, but the event that carries it
    // is still read.
    EXPECT_FALSE(r.traceEvents[2].hasIntensityCurve);
    EXPECT_TRUE(r.traceEvents[2].traceLayer);
    EXPECT_FALSE(r.traceEvents[2].accepted);
    EXPECT_EQ(r.traceEvents[0].shotIndex, -1);
}

TEST(ProjectReader, SaveThenLoadGivesTheSameSessionAndTheSameBytes)
{
    Engine a;
    DocFixtures::BuildRichSession(a);
    ProjectSaveParams p(a);
    // These three are not part of Engine, so they travel in the save parameters on the way out and
    // in the load result on the way back.
    p.libraryPaths = {"/sfx/Doors"};
    p.linkedGroups = {"doors"};
    p.spatialAmount = 0.5f;
    const std::string path = TestEnv::MakeScratchDir("rt") + "/rich.twproj";
    ASSERT_TRUE(SaveProject(path, p, nullptr));
    const std::string first = TestEnv::ReadBytes(path);

    Engine b;
    JsonValue doc;
    const ProjectLoadResult r = LoadProject(path, b, &doc);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.warning.empty());
    EXPECT_TRUE(doc.IsObject());
    EXPECT_EQ(r.libraryPaths, p.libraryPaths);
    EXPECT_EQ(r.linkedGroups, p.linkedGroups);
    EXPECT_EQ(r.spatialAmount, 0.5f);
    ASSERT_EQ(b.events.size(), a.events.size());
    for (size_t i = 0; i < a.events.size(); i++)
        DocFixtures::ExpectEventsEqual(a.events[i], b.events[i], "event " + std::to_string(i));
    ASSERT_EQ(b.results.size(), a.results.size());
    for (size_t i = 0; i < a.results.size(); i++)
        DocFixtures::ExpectBlocksEqual(a.results[i], b.results[i], true, "result " + std::to_string(i));
    // Exact comparison is intended for the floats too: a value that changed in its last digit
    // would drift further with each save.
    EXPECT_EQ(b.startTC, a.startTC);
    EXPECT_EQ(b.fps, a.fps);
    EXPECT_EQ(b.scaleRoot, a.scaleRoot);
    EXPECT_EQ(b.alloyTransferDepth, a.alloyTransferDepth);
    EXPECT_EQ(b.exportEQ, a.exportEQ);
    EXPECT_EQ(b.bannedFiles, a.bannedFiles);
    EXPECT_EQ(b.bannedFileIds, a.bannedFileIds);
    ASSERT_EQ(b.userShapes.size(), 2u);
    EXPECT_STREQ(b.userShapes[1].name, "Swell");
    EXPECT_EQ(b.userShapes[1].weight, a.userShapes[1].weight);
    EXPECT_EQ(b.trackLayout.busCount, 3);
    EXPECT_EQ(b.trackLayout.buses[1].slotCount, 2);
    EXPECT_STREQ(b.trackLayout.buses[1].slots[1].label, "Surround");
    EXPECT_EQ(b.trackLayout.buses[2].targetLUFS, -22.0f);
    EXPECT_EQ(b.trackLayout.busOrder[0], 2);
    for (int s = 0; s < kShapeCount; s++)
        EXPECT_EQ(b.trackLayout.shapeHome[s], a.trackLayout.shapeHome[s]);

    // Scenes, picture EDL and conform history are the opening job's to read;
    // carry them over so the second save can be compared byte for byte.
    b.scenes = a.scenes;
    b.pictureEdl = a.pictureEdl;
    b.conformHistory = a.conformHistory;
    // The members kept outside Engine have to be handed over from the load result, or the second
    // file would lack them and the byte comparison would fail.
    ProjectSaveParams q(b);
    q.libraryPaths = r.libraryPaths;
    q.linkedGroups = r.linkedGroups;
    q.spatialAmount = r.spatialAmount;
    std::string second;
    ASSERT_TRUE(SaveProject(path, q, &second));
    EXPECT_EQ(second, first);
}

// Events and layers are read from the file through a window that slides
// along them: elements that straddle its pieces, a layer larger than a
// piece, and strings holding brackets, quotes and commas come back exactly,
// and a second save gives the same bytes.
TEST(ProjectReader, ElementsReadThroughTheWindowComeBackExactly)
{
    Engine a;
    DocFixtures::BuildRichSession(a);
    // A copy and not a reference, because push_back below may move the vector's storage.
    const SyncEvent model = a.events[0];
    for (int i = 0; i < 400; i++) {
        SyncEvent ev = model;
        ev.time = 10.0f + (float)i * 0.5f;
        CopyText(ev.keywords, i % 2 ? "door ]},[{ \"slam\\\" , wood" : "rain");
        // Values run from 0 to 1 in steps of 0.01 and differ between neighbouring events, so an
        // element read in the wrong place shows up as a wrong curve.
        for (int k = 0; k < kCurvePoints; k++)
            ev.weight[(size_t)k] = (float)((k * 37 + i) % 101) / 100.0f; // four digits, as written
        a.events.push_back(ev);
    }
    ResultBlock big = DocFixtures::RichScatterBlock();
    big.name = "Gravel \"}]";
    const ScatterHit hit = big.scatterHits()[0];
    big.scatterParts.Edit().hits.assign(30000, hit);
    // Each hit gets its own time, so that one lost, doubled or swapped among the 30000 is noticed.
    for (size_t h = 0; h < big.scatterHits().size(); h++)
        big.scatterParts.Edit().hits[h].time = (float)h * 0.001f;
    a.results.push_back(big);
    const std::string path = TestEnv::MakeScratchDir("window") + "/big.twproj";
    ASSERT_TRUE(SaveProject(path, ProjectSaveParams(a), nullptr));
    const std::string first = TestEnv::ReadBytes(path);
    // Guards the test itself: if the fixture shrank, the file could fit in a single piece and the
    // boundaries would no longer be tested.
    ASSERT_GT(first.size(), 4u << 20); // several pieces of the window

    Engine b;
    const ProjectLoadResult r = LoadProject(path, b);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(b.events.size(), a.events.size());
    for (size_t i = 0; i < a.events.size(); i++)
        DocFixtures::ExpectEventsEqual(a.events[i], b.events[i], "event " + std::to_string(i));
    ASSERT_EQ(b.results.size(), a.results.size());
    for (size_t i = 0; i < a.results.size(); i++)
        DocFixtures::ExpectBlocksEqual(a.results[i], b.results[i], true, "result " + std::to_string(i));
    b.scenes = a.scenes;
    b.pictureEdl = a.pictureEdl;
    b.conformHistory = a.conformHistory;
    std::string second;
    ASSERT_TRUE(SaveProject(path, ProjectSaveParams(b), &second));
    // Compared as a plain condition so that a failure does not print two texts of several
    // megabytes.
    EXPECT_TRUE(second == first);
}

// Hand-written layouts: the first "events" counts (an escaped key too), a
// later one is ignored, members that are not the expected container stay
// ordinary members, and blanks, empty arrays and odd spacing read as the
// whole-text reader read them.
TEST(ProjectReader, DeferredMembersFollowTheFirstOfEachName)
{
    struct Case {
        const char* name;
        std::string members;
        std::vector<float> times;
        size_t layers;
    };
    // When the first "events" is a number or a string, a later array of that name is still ignored
    // and the session has no events; none of this makes the load fail. The "empty" case stores one
    // layer but expects none, because a layer without any event to own it is dropped.
    const Case cases[] = {
        {"plain", R"("events": [{"time": 1}, {"time": 2}], "results": [{"eventIdx": 1}])", {1, 2}, 1},
        {"odd spacing", "\"events\"  :\n[ {\"time\":1}\n ,\n{\"time\":2} ,{\"time\":3}\n\n] ,\"results\":[ ]", {1, 2, 3}, 0},
        {"first of two", R"("events": [{"time": 4}], "events": [{"time": 9}, {"time": 8}])", {4}, 0},
        {"escaped key", R"("ev\u0065nts": [{"time": 5}])", {5}, 0},
        {"not an array", R"("events": {"time": 5}, "results": 3)", {}, 0},
        {"first is not an array", R"("events": 3, "events": [{"time": 9}])", {}, 0},
        {"first is a string", R"("events": "x", "events": [{"time": 9}])", {}, 0},
        {"empty", R"("events": [], "results": [{}])", {}, 0},
        {"strings with brackets", R"("events": [{"keywords": "]}[{,\"", "time": 6}, {"time": 7}])", {6, 7}, 0},
    };
    for (const Case& c : cases) {
        Engine e;
        const ProjectLoadResult r = LoadText(Doc(c.members), e);
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        std::vector<float> times;
        for (const SyncEvent& ev : e.events)
            times.push_back(ev.time);
        EXPECT_EQ(times, c.times) << c.name;
        EXPECT_EQ(e.results.size(), c.layers) << c.name;
    }
}

// The streamed read against the whole-text reader on documents whose
// elements are full of escapes, quotes and brackets of random lengths, so
// that escapes and element ends fall on every kind of piece boundary.
TEST(ProjectReader, StreamedReadMatchesTheWholeTextReader)
{
    // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
    std::mt19937 rng(11);
    const char alphabet[] = "ab]}[{,:\" \\";
    auto randomText = [&](size_t length) {
        std::string t;
        for (size_t k = 0; k < length; k++) {
            // The size of the array includes its closing NUL, which is taken off so that no NUL
            // byte gets into the text; the reader would refuse the file as damaged.
            const char c = alphabet[rng() % (sizeof(alphabet) - 1)];
            if (c == '"' || c == '\\')
                t += '\\';
            t += c;
        }
        return t;
    };
    std::string doc = std::string("{") + kHead + ", \"events\": [";
    for (int i = 0; i < 3000; i++) {
        doc += i ? "," : "";
        // The compiler may choose the order of the rng calls within this expression, so the text
        // can differ between builds. That does no harm, since both readers are given the same
        // text. The 0 to 2 line feeds and the padding of up to 3999 characters shift where each
        // element falls.
        doc += std::string(rng() % 3, '\n') + "{\"pad\": \"" + randomText(rng() % 4000) + "\", \"time\": " +
               std::to_string(i) + ", \"keywords\": \"" + randomText(rng() % 60) + "\", \"deep\": [[{\"x\": \"" +
               randomText(rng() % 50) + "\"}]]}";
    }
    doc += "], \"results\": [], \"tail\": \"" + randomText(100) + "\"}";
    ASSERT_GT(doc.size(), 3u << 20);

    Engine e;
    const ProjectLoadResult r = LoadText(doc, e);
    ASSERT_TRUE(r.ok) << r.error;
    // The reference: the same text parsed in one go, with each event then read from its parsed
    // value.
    const JsonValue whole = ParseJsonDocument(doc);
    const JsonValue& events = whole["events"];
    ASSERT_EQ(e.events.size(), events.items.size());
    for (size_t i = 0; i < events.items.size(); i++) {
        SyncEvent want;
        ReadEventFields(want, events.items[i], PathMap(), false, 0);
        ASSERT_EQ(e.events[i].time, want.time) << i;
        ASSERT_STREQ(e.events[i].keywords, want.keywords) << i;
    }
}

TEST(ProjectReader, DamagedAndHugeFilesFailQuickly)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 50; i++) {
        std::string bytes(4096, '\0');
        // In 4096 random bytes a NUL is all but certain, and brackets or quotes would hardly match
        // anyway, so each of the 50 files has to be refused with a message.
        for (char& c : bytes)
            c = (char)(rng() & 0xFF);
        Engine e;
        const ProjectLoadResult r = LoadText(bytes, e);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
    }
    // A valid project cut at every few bytes never loads half.
    Engine rich;
    DocFixtures::BuildRichSession(rich);
    std::string text;
    ASSERT_TRUE(SaveProject(TestEnv::MakeScratchDir() + "/x.twproj", ProjectSaveParams(rich), &text));
    // Cuts at 1, 998, 1995 and so on, stopping short of the full length, so every text loaded here
    // is incomplete. A cut inside a string and one between members give different messages, but
    // both contain "truncated".
    for (size_t cut = 1; cut < text.size(); cut += 997) {
        Engine e;
        e.totalDuration = 5.0f;
        const ProjectLoadResult r = LoadText(text.substr(0, cut), e);
        EXPECT_FALSE(r.ok) << cut;
        EXPECT_NE(r.error.find("truncated"), std::string::npos) << cut << ": " << r.error;
        EXPECT_EQ(e.totalDuration, 5.0f);
    }
    // 2 GB of nothing (a sparse file): refused on the first byte, not read whole.
    const std::string huge = TestEnv::MakeScratchDir("huge") + "/huge.twproj";
    const int fd = open(huge.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate lengthens the file without writing data, and the gap reads as zeros. The cast
    // comes before the shift because 2 << 30 does not fit a 32-bit int.
    ASSERT_EQ(ftruncate(fd, (off_t)2 << 30), 0);
    close(fd);
    Engine e;
    const ProjectLoadResult r = LoadProject(huge, e);
    // The position found has to equal the length of the opening words, so the NUL message must
    // follow them directly; if it is missing, find gives npos and the check fails.
    EXPECT_EQ(r.error.find("contains NUL bytes"), std::string("Project file is damaged - ").size());
}

// Stored strings that are not UTF-8 (a Latin-1 file name, lone surrogates,
// overlong forms, codes above U+10FFFF) are written so that the file is valid
// UTF-8 for strict readers and read back byte for byte: the Latin-1 file
// name still finds its file.
TEST(ProjectReader, TextThatIsNotUtf8SurvivesAndTheFileIsValidUtf8)
{
    const std::string dir = TestEnv::MakeScratchDir("latin");
    // 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, which the following "t"
    // and "." break. Neither is a hex digit, so they also end the escapes in the literal.
    const std::string latin = dir + "/Bruit d'\xe9t\xe9.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(latin, "RIFF"));
    // In order: a lone surrogate (U+D800), an overlong form of "/", a code just past the end of
    // Unicode (U+110000) and a three-byte sequence cut after two bytes.
    const std::string hostile = "x\xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80 \xe2\x82";
    Engine e;
    e.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    CopyText(e.events[0].keywords, hostile.c_str());
    ResultBlock b;
    b.filepath = latin;
    b.name = hostile;
    e.results.push_back(b);
    // The test does not create the folder P, so saving has to. The audio file lies outside it, one
    // level up.
    const std::string path = dir + "/P/P.twproj";
    ASSERT_TRUE(SaveProject(path, ProjectSaveParams(e), nullptr));

    // iconv stops with an error on the first invalid sequence, which makes it the strict reader.
    // The single quotes hold because only the project's path is passed; the audio name contains an
    // apostrophe.
    EXPECT_EQ(TestShell::Status("iconv -f UTF-8 -t UTF-8 '" + path + "' >/dev/null 2>&1"), 0)
        << "the file is not valid UTF-8";

    Engine back;
    const ProjectLoadResult r = LoadProject(path, back);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(back.results.size(), 1u);
    EXPECT_EQ(back.results[0].filepath, latin);
    EXPECT_EQ(back.results[0].name, hostile);
    EXPECT_STREQ(back.events[0].keywords, hostile.c_str());
    // The first missing file is only looked up when the check fails, and then the list is not
    // empty.
    EXPECT_TRUE(r.missingFiles.empty()) << r.missingFiles[0];
}

// Integers at the edge of their type: stored uids and bus ids are held to
// ranges that leave room for the identities made after the load.
TEST(ProjectReader, HostileIntegersAreHeldToTheirRange)
{
    const int32_t before = g_nextResultUid.load();
    Engine e;
    // 2147483647 is the largest int32_t: taken as it stands, it would leave no number for the next
    // uid or bus id. The ordinary uid 12 is there to show that a usable one is still kept.
    const ProjectLoadResult r = LoadText(Doc(R"("events": [{}], "results": [{"uid": 2147483647, "name": "a"},
        {"uid": 2147483646, "name": "b"}, {"uid": 12, "name": "c"}],
        "trackLayout": {"busCount": 2, "nextBusId": 2147483647,
            "group0": {"busId": 2147483647}, "group1": {"busId": -2147483648}})"), e);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(e.results.size(), 3u);
    EXPECT_EQ(e.results[2].uid, 12);
    std::set<int32_t> uids;
    for (const ResultBlock& b : e.results) {
        EXPECT_GT(b.uid, 0) << b.name;
        uids.insert(b.uid);
    }
    EXPECT_EQ(uids.size(), 3u);
    // New layers still get positive, fresh uids.
    const int32_t next = g_nextResultUid.load();
    EXPECT_GT(next, 0);
    // The load may use up a few new uids, but the huge stored ones must not pull the counter up
    // after them.
    EXPECT_LT(next, before + 1000);
    // A new block draws its uid from the shared counter when it is constructed, so this is the
    // first identity handed out after the load.
    ResultBlock fresh;
    EXPECT_GT(fresh.uid, 0);
    EXPECT_EQ(uids.count(fresh.uid), 0u);

    // Bus ids stay small enough that the next id is still above them.
    const TrackLayout& t = e.trackLayout;
    for (int j = 0; j < t.busCount; j++) {
        EXPECT_GE(t.buses[j].busId, 0) << j;
        EXPECT_LT(t.buses[j].busId, t.nextBusId) << j;
    }
    // The stored nextBusId is itself the largest int32_t, so it cannot simply be kept: adding one
    // more bus would overflow.
    EXPECT_LT(t.nextBusId, std::numeric_limits<int32_t>::max());
}
