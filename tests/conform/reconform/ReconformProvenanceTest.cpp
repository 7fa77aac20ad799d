// Tracing returned clips to their prints: the order of the sources (the
// file's manifest, its recipe, the prints ledger), one provenance per file and
// name, per-clip manifests of one print merged by token, the clip classes,
// and the look-up of the delivered session with its warnings and notes.
// Delivered files are written by the delivery's own WAV writer and the
// ledger records by the ledger's own recorder, into the test's home.
#include "conform/reconform/ReconformNames.h"
#include "conform/reconform/ReconformRun.h"

#include "documents/PrintLedger.h"
#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/LedgerStore.h"
#include "export/DeliveryWav.h"
#include "model/FileResolver.h"
#include "platform/Worker.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Audio that differs per seed, so the ledger's content keys never mix files up.
void WriteDelivered(const std::string& path, int seed, const std::string& ixml)
{
    // 4800 samples are a tenth of a second at the 48 kHz written below, the same figure ProvClip
    // gives as a clip's length.
    std::vector<float> s(4800);
    // The ramp steps by seed + 3 and wraps at 400, so values run from -0.2 to 0.199. With seed 1
    // the first sample is 7 * 0.001 - 0.2 = -0.193 and the second, from 4 + 7 = 11, is -0.189.
    for (size_t f = 0; f < s.size(); f++)
        s[f] = 0.001f * (float)(((int64_t)f * (seed + 3) + seed * 7) % 400) - 0.2f;
    // Cleared before the write so that no recipe pointer left by other code is in play: the iXML
    // under test is the one appended below.
    g_exportClipRecipeIXML = nullptr;
    // ASSERT_TRUE needs a function returning void. When it fails it leaves this helper, not the
    // test that called it.
    ASSERT_TRUE(WriteBWFClipMono(path, s.data(), (int)s.size(), 48000, 0.0, "fx"));
    if (!ixml.empty())
        AppendIXMLChunkToWav(path, ixml.c_str(), ixml.size());
}

SyncEvent ProvEvent(float time, float duration = 1.0f, ShapeType shape = ShapeType::Spot)
{
    // The remaining fields keep their defaults. Duration matters to the merge test, where two
    // events at one time but of different lengths must stay two.
    SyncEvent e;
    e.time = time;
    e.duration = duration;
    e.shape = shape;
    return e;
}

ResultBlock ProvLayer(int32_t eventIdx, float start, const std::string& file)
{
    // eventIdx is a position in the event list handed over with the layer, not an index into a
    // session. The merge test relies on this, since each file there numbers its events from 0.
    ResultBlock r;
    r.eventIdx = eventIdx;
    r.startTime = start;
    r.filepath = file;
    r.duration = 1.0f;
    return r;
}

// The iXML a delivered clip carries: a recipe of recipeEvents and, when
// events is not empty, the manifest of the print (session times, from t0).
std::string ProvIXML(const std::vector<SyncEvent>& recipeEvents, const std::vector<SyncEvent>& events,
                     const LayerList& results, double t0, const std::string& printId)
{
    std::string host = kMinimalIXML;
    // The recipe goes in just before the last closing tag, so it stays inside the root element.
    // The manifest, if there is one, is then added to that same text, and a file can carry both.
    if (!recipeEvents.empty())
        host.insert(host.rfind("</BWFXML>"), BuildRecipeElement(recipeEvents) + "\n");
    // Without events the results, t0 and printId are ignored and the file has at most a recipe.
    return events.empty() ? host : InjectManifestIntoIXML(host, events, results, t0, printId, {});
}

PrintIdentity ProvIdentity(unsigned n)
{
    // All three names of a print come from one number, so different numbers cannot collide. For n
    // = 11 the token is ~TW00000011 and printId is 32 hex digits ending in 0b.
    PrintIdentity id;
    id.printId = Num::CFormat("%032x", n);
    id.printToken = Num::CFormat("~TW%08u", n);
    id.printRef = Num::CFormat("TW%08u", n) + std::string(18, '0');
    return id;
}

std::string ProvRecord(const PrintIdentity& id, const std::string& path, const std::string& operation,
                       const std::vector<SyncEvent>& events, const LayerList& results,
                       const std::vector<std::pair<std::string, std::vector<int32_t>>>& clips = {})
{
    // The input holds pointers to the caller's vectors, so they must live until LedgerRecordPrint
    // returns. The default clips argument does: a temporary lasts to the end of the calling
    // expression. The callers take an empty returned string as a failed record.
    PrintRecordInput in;
    in.operation = operation;
    in.outputPath = path;
    in.outputName = Files::StemName(path);
    in.t0 = 0.0f;
    in.blockEventIdxLocal = true;
    in.events = &events;
    in.results = &results;
    in.deliveredClips = &clips;
    return LedgerRecordPrint(id, in);
}

AafImportClip ProvClip(const std::string& path, const std::string& name, int64_t group = -1)
{
    // A clip with an empty path stands for one whose media did not come back, leaving its name as
    // the one thing to trace it by. Group -1 means the clip belongs to no group.
    AafImportClip c;
    c.path = path;
    c.clipName = name;
    c.trackName = "FX";
    c.group = group;
    c.length = 4800;
    return c;
}

// Refuses every session, for tests in which no delivered session is to be read.
bool NoLoader(const std::string&, AafImportSession&) { return false; }

// Gives each test the same small print, two events with one layer each, and an empty scratch
// folder. The ledger is wiped first, because a record left by another test could answer a look-up
// here and change which source wins.
class ReconformProvenanceSteps : public testing::Test {
protected:
    SeamPins::Clocks clocks{1715932800.0};
    std::string dir;
    std::vector<SyncEvent> events = {ProvEvent(1.0f), ProvEvent(2.0f, 0.5f)};
    LayerList results = {ProvLayer(0, 1.0f, "a.wav"), ProvLayer(1, 2.0f, "b.wav")};
    void SetUp() override
    {
        // With the error_code overload a failed removal does not throw out of SetUp.
        std::error_code ec;
        fs::remove_all(LedgerDir(), ec);
        dir = TestEnv::MakeScratchDir("returned");
    }
};

} // namespace

TEST_F(ReconformProvenanceSteps, SourcesAreTriedInTheirOrder)
{
    // Three events, against two in the print, so the number of events found tells a recipe from a
    // manifest or a ledger record.
    const std::vector<SyncEvent> recipe = {ProvEvent(4.0f), ProvEvent(5.0f), ProvEvent(6.0f)};
    const PrintIdentity aaf = ProvIdentity(11), wav = ProvIdentity(12), named = ProvIdentity(13),
                        bare = ProvIdentity(14);
    const std::string both = dir + "/both.wav", recipeOnly = dir + "/recipe.wav", plain = dir + "/plain.wav",
                      inAaf = dir + "/in aaf.wav", inWav = dir + "/in wav.wav", ledgerOnly = dir + "/ledger only.wav";
    WriteDelivered(both, 1, ProvIXML(recipe, events, results, 0.5, "file-print"));
    WriteDelivered(recipeOnly, 2, ProvIXML(recipe, {}, {}, 0.0, ""));
    WriteDelivered(plain, 3, "");
    WriteDelivered(inAaf, 4, ProvIXML(recipe, events, results, 0.5, "file-print"));
    WriteDelivered(inWav, 5, ProvIXML(recipe, events, results, 0.5, "file-print"));
    WriteDelivered(ledgerOnly, 6, "");
    // The record names one delivered clip and gives it event 1, the second one. The test reads
    // this map back below.
    ASSERT_FALSE(ProvRecord(aaf, inAaf, "export_aaf", events, results, {{"Door-t000001000", {1}}}).empty());
    ASSERT_FALSE(ProvRecord(wav, inWav, "export_wav", events, results).empty());
    // No file is ever written at this path, so the token in a clip's name is the one way to this
    // record.
    ASSERT_FALSE(ProvRecord(named, dir + "/gone.wav", "export_wav", events, results).empty());
    // The reverse case: the file exists but carries no iXML, and the clip's name has no token, so
    // the record must be found from the file itself.
    ASSERT_FALSE(ProvRecord(bare, ledgerOnly, "export_wav", events, results).empty());

    // Each row is a clip and the provenance expected for it. The inAaf and inWav files carry the
    // same iXML and both have a ledger record. They differ in the recorded operation: the
    // export_aaf record outranks the manifest in the file, the export_wav record does not.
    const struct {
        AafImportClip clip;
        // As the rows show, 0 is a print, from a manifest or the ledger, 1 a recipe alone, 2 a
        // file that has neither, and 3 no file and no record.
        int32_t source;
        std::string printId;
        // Go by the rows for foundWithoutToken, not by its name: it is true where an export_wav
        // record supplies the print, and that includes the clip whose name does carry the token.
        bool fileManifest, foundWithoutToken, aafExport;
        size_t events;
    } cases[] = {
        {ProvClip(both, "both"), 0, "file-print", true, false, false, 2},
        {ProvClip(recipeOnly, "recipe"), 1, "", false, false, false, 3},
        {ProvClip(plain, "plain"), 2, "", false, false, false, 0},
        // The ledger knows the whole editor session: it wins over the file.
        {ProvClip(inAaf, "in aaf"), 0, aaf.printId, false, false, true, 2},
        {ProvClip(inWav, "in wav"), 0, "file-print", true, false, false, 2},
        {ProvClip(ledgerOnly, "ledger only"), 0, bare.printId, false, true, false, 2},
        {ProvClip("", "Hit " + named.printToken), 0, named.printId, false, true, false, 2},
        {ProvClip("", "Hit"), 3, "", false, false, false, 0},
    };
    AafImportSession s;
    for (const auto& c : cases)
        s.clips.push_back(c.clip);
    // The two extra clips follow the table's rows, so std::size(cases) is the index of the
    // nameless one and back() is the fade. The fade points at a real file, which shows that its
    // name alone rules it out.
    s.clips.push_back(ProvClip("", ""));
    s.clips.push_back(ProvClip(plain, "Fade 2"));
    ReconformRun run;
    // A local variable and not a temporary made in the call, so the loader stays alive through the
    // later calls on the run.
    const ReconformSessionLoader loader = NoLoader;
    ReconformStartRun(run, s, loader);
    ReconformReadProvenance(run);
    for (const auto& c : cases) {
        const ReconformProvenance* p = ReconformProvenanceOf(run, c.clip);
        ASSERT_NE(p, nullptr) << c.clip.clipName;
        EXPECT_EQ(p->source, c.source) << c.clip.clipName;
        EXPECT_EQ(p->printId, c.printId) << c.clip.clipName;
        EXPECT_EQ(p->fileManifest, c.fileManifest) << c.clip.clipName;
        EXPECT_EQ(p->foundWithoutToken, c.foundWithoutToken) << c.clip.clipName;
        EXPECT_EQ(p->aafExport, c.aafExport) << c.clip.clipName;
        EXPECT_EQ(p->events.size(), c.events) << c.clip.clipName;
    }
    const ReconformProvenance* fromFile = ReconformProvenanceOf(run, cases[0].clip);
    // The print was written with t0 0.5 and its first event at 1.0 s. Reading gives t0 = 0.5 and
    // time = 1.0 - 0.5 = 0.5, so t0 + time is the session time again.
    EXPECT_FLOAT_EQ(fromFile->t0, 0.5f);
    EXPECT_FLOAT_EQ(fromFile->events[0].time, 0.5f); // relative to t0
    EXPECT_EQ(fromFile->results.size(), 2u);
    const ReconformProvenance* fromLedger = ReconformProvenanceOf(run, cases[3].clip);
    ASSERT_EQ(fromLedger->deliveredClips.count("Door-t000001000"), 1u);
    EXPECT_EQ(fromLedger->deliveredClips.at("Door-t000001000"), std::vector<int32_t>{1});
    EXPECT_EQ(fromLedger->outputPath, inAaf);
    // Neither a clip without path and name nor a host piece has one.
    EXPECT_EQ(ReconformProvenanceOf(run, s.clips[std::size(cases)]), nullptr);
    EXPECT_EQ(ReconformProvenanceOf(run, s.clips.back()), nullptr);
    // One entry per row: the two extra clips must not leave empty entries behind in the map.
    EXPECT_EQ(run.provenance.size(), std::size(cases));
}

TEST_F(ReconformProvenanceSteps, OneProvenancePerFileAndName)
{
    const std::string file = dir + "/take.wav";
    WriteDelivered(file, 9, ProvIXML({}, events, results, 0.0, "take-print"));
    AafImportSession s;
    // Three clips but two different pairs of path and name. The third shares the file and still
    // gets an entry of its own, with the same print in it.
    s.clips = {ProvClip(file, "Take"), ProvClip(file, "Take"), ProvClip(file, "Take.dup")};
    ReconformRun run;
    const ReconformSessionLoader loader = NoLoader;
    ReconformStartRun(run, s, loader);
    ReconformReadProvenance(run);
    EXPECT_EQ(run.provenance.size(), 2u);
    EXPECT_EQ(ReconformProvenanceOf(run, s.clips[2])->printId, "take-print");
    // The key is path, a zero byte, then name. A path cannot contain a zero byte, so two different
    // pairs cannot run together into one key. It is built with std::string(1, '\0') because a "\0"
    // literal would append nothing.
    EXPECT_EQ(ReturnedClipKey(s.clips[0]), file + std::string(1, '\0') + "Take");
}

TEST_F(ReconformProvenanceSteps, PerClipManifestsOfOneTokenMergeIntoOnePrint)
{
    // Three clip files of one editor session each embed the manifest of the
    // whole print, written at different starts and with rounding apart.
    const std::string token = "~TW0000ABCD";
    // The token is common to all three names, while the time and the .L and .R endings differ. The
    // merge must therefore group by token and not by the whole name.
    const std::string names[3] = {"Door " + token + "-t000001000.wav", "Door " + token + "-t000002000.L.wav",
                                  "Door " + token + "-t000002000.R.wav"};
    // With t0 5.0 these events are stored as 1.0 and 2.0. They can be matched with the other
    // files' events only after t0 is added back, to 6.0 and 7.0.
    WriteDelivered(dir + "/" + names[0], 21,
                   ProvIXML({}, {ProvEvent(6.0f), ProvEvent(7.0f)}, {ProvLayer(0, 6.0f, "a.wav")}, 5.0, "p1"));
    // 7.0003 must count as the first file's 7.0. This layer has index 0 in its own file and must
    // become 1 in the merged print.
    WriteDelivered(dir + "/" + names[1], 22,
                   ProvIXML({}, {ProvEvent(7.0003f)}, {ProvLayer(0, 7.0002f, "b.wav")}, 2.0, "p2"));
    // Its layer on a.wav at 6.0001 repeats the first file's and must not be added twice. The two
    // events at 8.0 differ in duration alone.
    WriteDelivered(dir + "/" + names[2], 23,
                   ProvIXML({}, {ProvEvent(6.0f), ProvEvent(8.0f), ProvEvent(8.0f, 2.0f)},
                            {ProvLayer(0, 6.0001f, "a.wav"), ProvLayer(1, 8.0f, "c.wav"), ProvLayer(2, 8.0f, "d.wav")},
                            0.0, "p3"));
    AafImportSession s;
    s.path = dir + "/mix.aaf";
    // The returned session has to exist on disk for this case: the merged print takes its path as
    // outputPath, and the test shows that this is not mistaken for a delivery that was found.
    ASSERT_TRUE(TestEnv::WriteBytes(s.path, "aaf"));
    for (const std::string& n : names)
        s.clips.push_back(ProvClip(dir + "/" + n, n));
    s.clips.push_back(ProvClip(dir + "/" + names[0], "Door"));  // same file, no token: kept apart

    ReconformRun run;
    const ReconformSessionLoader loader = NoLoader;
    ReconformStartRun(run, s, loader);
    ReconformReadProvenance(run);
    // Needs the provenance of each clip already read. It replaces the print ids p1, p2 and p3 by
    // one id made from the token.
    ReconformMergeByToken(run);
    for (size_t i = 0; i < 3; i++) {
        const ReconformProvenance* p = ReconformProvenanceOf(run, s.clips[i]);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->printId, "file:" + token);
        EXPECT_EQ(p->source, 0);
        EXPECT_TRUE(p->aafExport && p->fileManifest);
        EXPECT_EQ(p->t0, 0.0f);
        EXPECT_EQ(p->outputPath, s.path);
        // 6.0 and 7.0 once, 8.0 twice (another duration); times on the delivery timeline.
        ASSERT_EQ(p->events.size(), 4u);
        EXPECT_NEAR(p->events[0].time, 6.0f, 1e-4);
        EXPECT_NEAR(p->events[1].time, 7.0f, 1e-4);
        EXPECT_NEAR(p->events[2].time, 8.0f, 1e-4);
        EXPECT_EQ(p->events[3].duration, 2.0f);
        // Five layers go in and four come out, a.wav being in two files. They must point at the
        // merged events: a to 0, b to 1, c to 2 and d to 3.
        ASSERT_EQ(p->results.size(), 4u);
        const int32_t idx[4] = {0, 1, 2, 3};
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(p->results[k].eventIdx, idx[k]) << k;
    }
    EXPECT_EQ(ReconformProvenanceOf(run, s.clips[3])->printId, "p1");

    // The merged print is an editor session, but no record says where it
    // was delivered: the returned session is not taken for its delivery
    // (every clip would read unmoved), and the plan says how it is placed.
    ReconformClassifyClips(run);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(run.clipClass[i], kReconformPrintClip) << i;
    // This clip does have a print, p1, but it comes from the file's manifest alone and is not
    // marked as a session export, so the clip counts as plain.
    EXPECT_EQ(run.clipClass[3], kReconformPlainClip);
    ReconformLocatePrintClips(run);
    // Deliveries are kept by printId, so the three clips share one entry and, below, one warning.
    ASSERT_EQ(run.deliveries.count("file:" + token), 1u);
    EXPECT_FALSE(run.deliveries["file:" + token].found);
    EXPECT_FALSE(run.printClips[1].hasDelivered);
    const std::vector<std::string> warned = {"no prints ledger record for " + token +
                                             " - placed by the manifests in its files"};
    EXPECT_EQ(run.plan.warnings, warned);
}

TEST_F(ReconformProvenanceSteps, ClassesAndReverbStemsCountedPerGroup)
{
    AafImportSession s;
    // Clips 1 and 2 are the legs of group 4, clips 3 and 4 those of group 7. Clip 5 is an
    // ungrouped reverb and clip 6 has a print's name without a time in it.
    s.clips = {ProvClip("", "Fade 3"),          ProvClip("", "Door-t000001000.L.wav", 4),
               ProvClip("", "Door-t000001000.R.wav", 4), ProvClip("", "Reverb.L.wav", 7),
               ProvClip("", "Reverb.R.wav", 7),  ProvClip("", "Reverb.wav"),
               ProvClip("", "Door")};
    ReconformRun run;
    const ReconformSessionLoader loader = NoLoader;
    ReconformStartRun(run, s, loader);
    ReconformProvenance print;
    print.source = 0;
    print.aafExport = true;
    print.printId = "reel";
    // Provenance is set by hand, so ReconformReadProvenance is not run. Clips 5 and 6 get none,
    // and clip 5 must still be taken for a reverb stem because the session holds a print at all.
    for (int i : {1, 2, 3, 4})
        run.provenance[ReturnedClipKey(s.clips[i])] = print;
    ReconformClassifyClips(run);
    // The first clip of a group carries the class and its partner stays plain. For clip 2, primary
    // then points back to clip 1.
    const int32_t want[] = {kReconformHostPiece,  kReconformPrintClip, kReconformPlainClip, kReconformReverbStem,
                            kReconformPlainClip,  kReconformReverbStem, kReconformPlainClip};
    for (size_t i = 0; i < std::size(want); i++)
        EXPECT_EQ(run.clipClass[i], want[i]) << s.clips[i].clipName;
    EXPECT_EQ(run.primary[2], 1);
    // Group 7 counts once for its two legs and clip 5 once, which makes 2.
    EXPECT_EQ(run.plan.reverbStemsSkipped, 2);
    // Both legs of the skipped reverb are marked used, the plain-classed partner too, so later
    // steps pass over them. The print's legs are still free at this point.
    const uint8_t used[] = {0, 0, 0, 1, 1, 1, 0};
    for (size_t i = 0; i < std::size(used); i++)
        EXPECT_EQ(run.used[i], used[i]) << i;

    // Without any print session a reverb-named clip is a plain clip.
    run.provenance.clear();
    // Reset by hand so that the 0 expected below can come from the second call alone.
    run.plan.reverbStemsSkipped = 0;
    ReconformClassifyClips(run);
    EXPECT_EQ(run.clipClass[5], kReconformPlainClip);
    EXPECT_EQ(run.plan.reverbStemsSkipped, 0);
}

TEST_F(ReconformProvenanceSteps, DeliveredSessionLookUp)
{
    // returned/mix.aaf came back; the delivery moved from where it was
    // recorded to a sibling folder.
    const std::string returned = dir + "/returned", moved = dir + "/deliveries/reel 1";
    ASSERT_TRUE(Files::MakeDirs(returned));
    ASSERT_TRUE(Files::MakeDirs(moved));
    // The recorded path does not exist, so this file can be found by its name alone, two folders
    // below the parent of the returned session's folder.
    ASSERT_TRUE(TestEnv::WriteBytes(moved + "/reel1.aaf", "aaf"));
    const std::string legL = moved + "/Door-t000001500.L.wav";
    WriteDelivered(legL, 31, "");

    AafImportSession s;
    s.path = returned + "/mix.aaf";
    ASSERT_TRUE(TestEnv::WriteBytes(s.path, "aaf"));
    // The names differ in how the time is written, which decides the position of the clips that
    // have no delivered counterpart: nine digits, six digits, and five, which is not read as a
    // time.
    s.clips = {ProvClip("", "Door-t000001500.L.wav"), ProvClip("", "Door-t000001500.R.wav"),
               ProvClip("", "Gone-t000009000.wav"),   ProvClip("", "Hit-t001500.wav"),
               ProvClip("", "Hit-t01500.wav"),        ProvClip("", "Unread-t000002000.wav")};
    std::vector<std::string> asked;
    // Notes each path it is asked for, so the test can show both that a print is loaded once and
    // that nothing is loaded for a delivery that was not found.
    const ReconformSessionLoader loader = [&](const std::string& path, AafImportSession& out) {
        asked.push_back(path);
        if (Files::BaseName(path) != "reel1.aaf")
            return false;
        out.startSeconds = 1.0;
        AafImportClip l = ProvClip(legL, "Door-t000001500.L.wav");
        l.start = 3 * 44100;  // on a 44.1 kHz track: 3 s
        l.rate = 44100.0;
        // A decoy in the same delivery: its name is close to the right leg's, its file does not
        // exist and its start is 999. Neither that start nor that path may turn up in the results.
        AafImportClip r = ProvClip(legL + ".gone", "Door-t000001500.wav.Rs");
        r.start = 999;
        out.clips = {l, r};
        return true;
    };
    ReconformRun run;
    ReconformStartRun(run, s, loader);
    ReconformProvenance moving, missing, unreadable;
    moving.aafExport = missing.aafExport = unreadable.aafExport = true;
    moving.printId = "reel1";
    moving.outputPath = "/recorded/elsewhere/reel1.aaf";
    missing.printId = "reel9";
    missing.outputPath = "/recorded/elsewhere/reel9.aaf";
    unreadable.printId = "reel2";
    unreadable.outputPath = dir + "/deliveries/reel2.aaf";
    ASSERT_TRUE(TestEnv::WriteBytes(unreadable.outputPath, "not an aaf"));
    // Three clips share one print, the next two another and the last a third, so six clips may
    // cause at most three searches.
    for (int i : {0, 1, 2})
        run.provenance[ReturnedClipKey(s.clips[i])] = moving;
    for (int i : {3, 4})
        run.provenance[ReturnedClipKey(s.clips[i])] = missing;
    run.provenance[ReturnedClipKey(s.clips[5])] = unreadable;
    ReconformClassifyClips(run);
    ReconformLocatePrintClips(run);

    // Each print looked for once; the moved one found below the parent.
    const std::vector<std::string> wantAsked = {moved + "/reel1.aaf", unreadable.outputPath};
    EXPECT_EQ(asked, wantAsked);
    // One warning per print, in the order of the clips. The moved delivery gives none, even though
    // one of its clips is missing from it; that goes into the clip's note.
    const std::vector<std::string> wantWarnings = {
        "the original delivery was not found (/recorded/elsewhere/reel9.aaf) - moves measured from clip edges",
        "the original delivery could not be read (" + unreadable.outputPath + ") - moves measured from clip edges",
    };
    EXPECT_EQ(run.plan.warnings, wantWarnings);

    const struct {
        bool hasDelivered;
        // Without a delivered clip the position comes from the name, in milliseconds: t000009000
        // is 9 s * 48000 = 432000 and t001500 is 1.5 s = 72000. Five digits give -1, no position.
        int64_t printPos;
        const char* note;
    } want[] = {
        // 3 s on the delivery's timeline less its 1 s start, at 48 kHz.
        {true, 96000, "(linked to the delivered file) "},
        // No ".R" leg was delivered: the key's first leg in label order stands in.
        {true, 96000, "(linked to the delivered file) "},
        {false, 432000, "its delivered clip is not in the original delivery"},
        {false, 72000, "its delivered clip is not in the original delivery"},
        {false, -1, "its delivered clip is not in the original delivery"},
        {false, 96000, "its delivered clip is not in the original delivery"},
    };
    for (int i = 0; i < (int)std::size(want); i++) {
        // Checked before the indexing below, since operator[] on a map would add an empty anchor
        // for a missing clip and hide the failure.
        ASSERT_EQ(run.anchors.count(i), 1u) << i;
        const Anchor& a = run.anchors[i];
        EXPECT_EQ(run.printClips[i].hasDelivered, want[i].hasDelivered) << i;
        EXPECT_EQ(a.printPos, want[i].printPos) << i;
        EXPECT_EQ(a.note, want[i].note) << i;
        EXPECT_EQ(a.kind, 0) << i;
        // The anchor is at 48 kHz even where the delivered track ran at 44.1 kHz: positions are
        // converted, not copied.
        EXPECT_EQ(a.rate, 48000) << i;
    }
    // The returned clip has no file: the delivered file's audio stands in.
    EXPECT_TRUE(run.printClips[0].compare);
    EXPECT_EQ(run.printClips[0].returnedPath, run.printClips[0].delivered.path);
    EXPECT_EQ(run.printClips[1].delivered.path, legL);
}

TEST_F(ReconformProvenanceSteps, ComparisonNotesInTheirOrder)
{
    const std::string d48 = dir + "/d48.wav", r48 = dir + "/r48.wav", r44 = dir + "/r44.wav";
    WriteDelivered(d48, 41, "");
    WriteDelivered(r48, 42, "");
    // 441 samples are 10 ms at 44.1 kHz. The file is sound in itself; its rate is what rules out
    // the comparison.
    std::vector<float> short44(441, 0.25f);
    ASSERT_TRUE(WriteBWFClipMono(r44, short44.data(), (int)short44.size(), 44100, 0.0, "fx"));
    const struct {
        std::string returnedPath, deliveredPath;
        const char* note;
        bool compare;
    } cases[] = {
        {r48, d48, "", true},
        {"", "", "no audio for it", false},
        {r48, dir + "/gone.wav", "the delivered file is gone", false},
        {r44, d48, "the sample rates differ", false},
    };
    // Each returned clip gets a delivered clip of the same name, so every row finds its partner
    // and the rows differ in their audio files alone.
    AafImportSession s, delivery;
    ReconformProvenance print;
    print.aafExport = true;
    print.printId = "reel";
    print.outputPath = dir + "/reel.aaf";
    // The delivery exists at its recorded path, so no search is needed and no warning is due.
    ASSERT_TRUE(TestEnv::WriteBytes(print.outputPath, "aaf"));
    for (size_t i = 0; i < std::size(cases); i++) {
        const std::string name = Num::CFormat("Clip-t%09zu.wav", i + 1);
        s.clips.push_back(ProvClip(cases[i].returnedPath, name));
        delivery.clips.push_back(ProvClip(cases[i].deliveredPath, name));
    }
    const ReconformSessionLoader loader = [&](const std::string&, AafImportSession& out) {
        out = delivery;
        return true;
    };
    ReconformRun run;
    ReconformStartRun(run, s, loader);
    for (const AafImportClip& c : s.clips)
        run.provenance[ReturnedClipKey(c)] = print;
    ReconformClassifyClips(run);
    ReconformLocatePrintClips(run);
    EXPECT_TRUE(run.plan.warnings.empty());
    for (int i = 0; i < (int)std::size(cases); i++) {
        // Missing or unsuitable audio does not undo the match. It clears compare and sets the
        // note, while hasDelivered stays true.
        EXPECT_TRUE(run.printClips[i].hasDelivered) << i;
        EXPECT_EQ(run.anchors[i].note, cases[i].note) << i;
        EXPECT_EQ(run.printClips[i].compare, cases[i].compare) << i;
    }
    // The comparison runs at the returned file's rate.
    EXPECT_EQ(run.anchors[3].rate, 44100);
    EXPECT_EQ(run.audio.Head(run.printClips[0].returnedPath).frames, 4800);
}

TEST_F(ReconformProvenanceSteps, TreeWalkKeepsToItsDepthAndLinks)
{
    const std::string root = dir + "/tree";
    // With a depth of 2 the walk sees what lies in a/b, so two.aaf is in reach and three.aaf, one
    // folder further down, is not.
    ASSERT_TRUE(TestEnv::WriteBytes(root + "/a/b/two.aaf", "x"));
    ASSERT_TRUE(TestEnv::WriteBytes(root + "/a/b/c/three.aaf", "x"));
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/outside/linked.aaf", "x"));
    fs::create_directory_symlink(dir + "/outside", root + "/link");
    // Starts as true so that the first EXPECT_FALSE proves the call writes the flag itself.
    bool capped = true;
    EXPECT_EQ(ReconformFindInTree(root, "two.aaf", 2, 100, &capped), root + "/a/b/two.aaf");
    EXPECT_FALSE(capped);
    EXPECT_EQ(ReconformFindInTree(root, "three.aaf", 2, 100, &capped), "");
    EXPECT_EQ(ReconformFindInTree(root, "linked.aaf", 2, 100, &capped), "");
    // Names are compared with case, so the existing two.aaf is no answer.
    EXPECT_EQ(ReconformFindInTree(root, "TWO.aaf", 2, 100, &capped), "");
    // The same search that succeeded above now ends after 3 entries. The empty result looks like
    // "not there", and capped is what tells the two apart.
    EXPECT_EQ(ReconformFindInTree(root, "two.aaf", 2, 3, &capped), "");
    EXPECT_TRUE(capped);
    // A missing root counts as nothing found, without an error, and clears the flag the previous
    // call had set.
    EXPECT_EQ(ReconformFindInTree(dir + "/none", "two.aaf", 2, 100, &capped), "");
    EXPECT_FALSE(capped);
}

TEST_F(ReconformProvenanceSteps, LookUpStopsAtItsCapInAHugeTree)
{
    // Entries beside the returned session's folder, twice the walk's cap (the
    // cap lowered: making a tree past the real one takes the disk seconds).
    const std::string root = dir + "/huge";
    // Ten folders of 200 files make 2010 entries with the folders, against a cap of 1000.
    for (int d = 0; d < 10; d++) {
        const std::string sub = root + Num::CFormat("/d%03d", d);
        ASSERT_TRUE(Files::MakeDirs(sub));
        for (int f = 0; f < 200; f++) {
            // Creating the file without writing to it is enough, as the walk looks at names.
            const int fd = ::open((sub + Num::CFormat("/f%04d", f)).c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    AafImportSession s;
    // The folder above the session's own is searched, which here is root with all ten folders.
    s.path = root + "/d000/mix.aaf";
    s.clips = {ProvClip("", "Door-t000001000.wav"), ProvClip("", "Hit-t000002000.wav")};
    ReconformRun run;
    const ReconformSessionLoader loader = NoLoader;
    ReconformStartRun(run, s, loader);
    // Set between ReconformStartRun, which sets up the run, and ReconformLocatePrintClips, which
    // does the walk.
    run.walkCap = 1000;
    ReconformProvenance print;
    print.aafExport = true;
    print.printId = "reel";
    print.outputPath = "/recorded/elsewhere/reel.aaf";
    for (const AafImportClip& c : s.clips)
        run.provenance[ReturnedClipKey(c)] = print;
    ReconformClassifyClips(run);
    ReconformLocatePrintClips(run);
    // Both clips are of one print: it is looked for, and warned about, once.
    const std::vector<std::string> want = {
        "the search for the original delivery stopped after 1000 entries in \"" + root + "\"",
        "the original delivery was not found (/recorded/elsewhere/reel.aaf) - moves measured from clip edges"};
    EXPECT_EQ(run.plan.warnings, want);
}

TEST_F(ReconformProvenanceSteps, WholePlanCarriesTheTraceWarnings)
{
    const PrintIdentity id = ProvIdentity(51);
    ASSERT_FALSE(ProvRecord(id, "/recorded/elsewhere/reel.aaf", "export_aaf", events, results,
                            {{"Door-t000001000", {0, 1}}})
                     .empty());
    AafImportSession s;
    // One level down, so the look-up in the parent stays inside this test's folder.
    s.path = dir + "/returned/mix.aaf";
    s.tracks = {"FX"};
    // The name holds both the recorded clip name and the token. The token leads to the ledger
    // record, and the clip has no file that could supply anything.
    s.clips = {ProvClip("", "Door-t000001000 " + id.printToken + ".wav")};
    // Runs the whole chain that the tests above call step by step, so a warning raised while
    // tracing must reach the finished plan.
    const ReconformPlan plan = BuildReconformPlan(s, NoLoader);
    const std::vector<std::string> want = {
        "the original delivery was not found (/recorded/elsewhere/reel.aaf) - moves measured from clip edges"};
    EXPECT_EQ(plan.warnings, want);
}

TEST_F(ReconformProvenanceSteps, PlanningOnAWorkerWhileTheUIThreadReadsTheSameStores)
{
    // The planning run registers file references and reads the ledger on the
    // job's thread; a frame on the UI thread reads both meanwhile.
    const PrintIdentity id = ProvIdentity(61);
    AafImportSession s;
    s.path = dir + "/mix.aaf";
    ASSERT_TRUE(TestEnv::WriteBytes(s.path, "aaf"));
    for (int i = 0; i < 4; i++) {
        // The names carry 1, 2, 3 and 4 s, while the print has layers at 1 and 2 s. The token has
        // no ledger record.
        const std::string name = Num::CFormat("Door ~TW0000WXYZ-t%09d.wav", 1000 * (i + 1));
        WriteDelivered(dir + "/" + name, 60 + i, ProvIXML({}, events, results, 0.0, "p"));
        s.clips.push_back(ProvClip(dir + "/" + name, name));
    }
    ASSERT_FALSE(ProvRecord(id, dir + "/gone.wav", "export_wav", events, results).empty());
    s.clips.push_back(ProvClip("", "Hit " + id.printToken));

    ReconformPlan plan;
    Worker worker("reconform test");
    // The job writes plan through a reference, so this thread must leave it alone until Poll has
    // reported the end.
    ASSERT_TRUE(worker.Start([&] { plan = BuildReconformPlan(s, NoLoader); }));
    int frames = 0;
    // A do loop, so both stores are read at least once even if the job ends at once. The results
    // are dropped: what counts is that the reads overlap the planning.
    do {
        FileRef ref;
        GetFileResolver().Lookup("a.wav", ref);
        LedgerFindByToken(id.printToken);
        frames++;
    } while (!worker.Poll());
    EXPECT_GT(frames, 0);
    // The four clip files merge into one print placed by its manifests; the
    // ledger's clip stands alone.
    EXPECT_EQ(plan.fromManifest, 2);
    EXPECT_EQ(plan.foundWithoutToken, 1);
    // The first two clips start where the print's two layers do; the last
    // two where none does, so placing them finds no layers.
    std::vector<std::string> want = {"no prints ledger record for ~TW0000WXYZ - placed by the manifests in its files"};
    // Clips 2 and 3 carry 3000 and 4000 ms. The warning quotes the name without its .wav ending.
    for (int i = 2; i < 4; i++)
        want.push_back(Num::CFormat("no layers identified for returned clip \"Door ~TW0000WXYZ-t%09d\"", 1000 * (i + 1)));
    EXPECT_EQ(plan.warnings, want);
}
