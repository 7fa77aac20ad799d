// Undo and redo of real edits bring back the session exactly: every field of
// every event and layer, scenes, bans, user shapes and the layout, with shape
// memories and kept pre-alloy layers the same shared records as before.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "dsp/AudioTrace.h"
#include "model/AlloyToggle.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/ShapeSwitch.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// A text image of the session in which every value shows exactly: floats as
// their bits, text fields as all their bytes, shared records by address.
struct Dump {
    // Collects everything written so far. Session fills it once for the whole session, while
    // Digests empties it before each record.
    std::string out;
    // Set: the values go into `out` as raw bytes instead of text, for long
    // sessions compared record by record by a hash of each (Digests).
    bool digest = false;

    // Text mode writes two hex digits per byte, high half first, and a space after the whole
    // field: the bytes 0x0a 0xff become "0aff ". Bytes are taken in memory order, so the image is
    // meant for comparing within one run, not for storing.
    void Raw(const void* p, size_t n)
    {
        static const char* hex = "0123456789abcdef";
        const unsigned char* b = (const unsigned char*)p;
        if (digest) {
            out.append((const char*)b, n);
            return;
        }
        for (size_t i = 0; i < n; i++) {
            out += hex[b[i] >> 4];
            out += hex[b[i] & 15];
        }
        out += ' ';
    }
    void I(int64_t v)
    {
        if (digest)
            return Raw(&v, sizeof v);
        out += std::to_string(v) + ' ';
    }
    void S(const std::string& s)
    {
        if (digest) {
            // Raw bytes have no quotes or spaces between them, so the length goes first. Without
            // it "ab" followed by "c" would give the same bytes as "a" followed by "bc".
            I((int64_t)s.size());
            return Raw(s.data(), s.size());
        }
        out += '"' + s + "\" ";
    }
    // The address is compared, not the contents: a restored copy with equal contents but a new
    // address counts as a difference. That is how a dump tells a shared record from a duplicate.
    void P(const void* p)
    {
        if (digest)
            return Raw(&p, sizeof p);
        char buf[32];
        snprintf(buf, sizeof buf, "@%p ", p);
        out += buf;
    }
    // Written as bits because == is the wrong test here: a NaN never equals itself, and -0.0
    // equals 0.0. As bits, a NaN that came back matches and a lost sign shows.
    void F(float v) { Raw(&v, sizeof v); }
    void Floats(const float* v, size_t n) { Raw(v, n * sizeof(float)); }
    void Texts(const std::vector<std::string>& v)
    {
        // The count goes first, so an empty list and a list holding one empty string look
        // different.
        I((int64_t)v.size());
        for (const std::string& s : v)
            S(s);
    }

    // A field missing here is a field the tests cannot see go wrong, so a new member of SyncEvent
    // has to be added by hand. The same holds for Layer and ResultBlock.
    void Event(const SyncEvent& e)
    {
        F(e.time); F(e.duration); F(e.spread); F(e.weightCenter); F(e.intensityScale); F(e.weightOffset);
        F(e.syncOffset); I((int)e.shape); I(e.userShapeIdx); I(e.locked);
        I((int64_t)e.shapeMemory.size());
        // The remembered shapes are written by address alone, so a change inside such a record
        // would not show up here.
        for (const auto& m : e.shapeMemory)
            P(m.get());
        I(e.muted); I(e.fmtOverride); I(e.hero); I(e.weightAny); F(e.gain); I(e.alloy); F(e.alloyMorph);
        S(e.alloyShapeFile); S(e.alloyShapeId); F(e.alloyShapeOffset); P(e.preAlloy.get());
        F(e.preAlloyStart); F(e.preAlloyDur); I(e.lastAlloySeed); F(e.pitchVariation); I(e.scaleTuneOverride);
        F(e.reverbSend); I(e.fillLayers); F(e.scatterDensity); F(e.scatterThrow); F(e.scatterLength);
        F(e.scatterBounce); F(e.scatterFloat); F(e.scatterSwarmFloat); F(e.scatterWidth); I(e.scatterSeed);
        I(e.legacyScatterSeed); I(e.scatterVoice); F(e.scatterRhythm); F(e.scatterLife); F(e.scatterSpeed);
        I(e.scatterAttack); I(e.scatterSounds); I(e.groupOverride); I(e.panManual); F(e.panX); F(e.panY);
        F(e.panZ);
        F(e.eq.lowCut); F(e.eq.highCut);
        F(e.eq.bell1.freq); F(e.eq.bell1.gain); F(e.eq.bell1.q);
        F(e.eq.bell2.freq); F(e.eq.bell2.gain); F(e.eq.bell2.q); I(e.eq.bypass);
        // The whole array, including what lies behind the terminator. SetUp plants a byte there,
        // so a restore that copied only the text would be noticed.
        I(e.sceneLink); I(e.sceneCrossfade); I(e.sceneFill); Raw(e.keywords, sizeof e.keywords);
        Raw(e.pinnedFile, sizeof e.pinnedFile); S(e.pinnedFileId); I(e.pinned); I(e.exactLayers);
        I(e.conformFlags); I((int64_t)e.conformSig); Texts(e.pinnedFiles); Texts(e.pinnedFileIds);
        I((int64_t)e.bedLayerLoop.size());
        Raw(e.bedLayerLoop.data(), e.bedLayerLoop.size());
        I((int64_t)e.bedLayerWeight.size());
        Floats(e.bedLayerWeight.data(), e.bedLayerWeight.size());
        F(e.clipSourceOffset); F(e.clipSourceDuration); F(e.clipFadeIn); F(e.clipFadeOut); F(e.clipPitchRate);
        I(e.clipReverse); F(e.clipWeight);
        I((int64_t)e.bounceSource.size());
        // The events inside bounceSource are dumped in full by the same method, to any depth, and
        // each ends its own line.
        for (const SyncEvent& b : e.bounceSource)
            Event(b);
        Raw(e.folder, sizeof e.folder); Raw(e.libFilter, sizeof e.libFilter); Raw(e.presetName, sizeof e.presetName);
        I((int32_t)e.intensityMode); Floats(e.weight.data(), e.weight.size()); Floats(e.intensity.data(), e.intensity.size());
        Floats(e.traceGain.data(), e.traceGain.size()); I(e.hasTraceGain);
        out += '\n';
    }

    void Alloy(const ResultBlock::AlloySource& a)
    {
        S(a.filepath); S(a.fileId); F(a.offset); F(a.duration); S(a.name);
    }

    void Layer(const ResultBlock& r)
    {
        I(r.uid); S(r.name); S(r.filepath); S(r.fileId); F(r.sourceOffset); F(r.sourceDuration);
        F(r.startTime); F(r.duration); F(r.weight); Floats(r.bands, 5); I(r.eventIdx); I(r.track); I(r.group);
        I(r.groupTrack); I((int32_t)r.procMode); F(r.fadeIn); F(r.fadeOut); F(r.continuity); F(r.audioSyncOffset);
        I(r.syncTransient); I(r.legacyTransient); I(r.xfadeOut); I(r.packRow); I(r.fmt); I(r.srcFmt);
        I(r.muted); I(r.sourceMissing); I(r.foldPin); I(r.foldTarget); F(r.srcW); I(r.support);
        F(r.layerGain); F(r.userVolume); F(r.normGain); Floats(r.fillGain, 128); I(r.hasFillGain);
        Floats(r.deconGain, 32); I(r.hasDeconGain); F(r.deconOffset); Floats(r.intGain, 256);
        I(r.hasIntGain); F(r.pitchShift); F(r.pitchVarShift); I(r.reversed); F(r.regionPitchHz);
        I(r.regionPitchNote); F(r.regionPitchCents); F(r.regionPitchConfidence); I(r.fillLoop);
        I((int64_t)r.fillChunks.size());
        for (const auto& c : r.fillChunks) {
            I(c.s); I(c.l); I(c.x);
        }
        Alloy(r.alloyMid()); Alloy(r.alloyHigh()); Alloy(r.alloyEnv());
        F(r.alloyTilt); I(r.alloySeed); I(r.alloyIntLead); I(r.scatterLane());
        // The lists of sources, slices and hits each start with their count, so an entry moving
        // from the end of one list to the start of the next cannot go unnoticed.
        I((int64_t)r.scatterSources().size());
        for (const auto& s : r.scatterSources()) {
            S(s.filepath); S(s.fileId); S(s.name);
        }
        I((int64_t)r.scatterSlices().size());
        for (const auto& s : r.scatterSlices()) {
            I(s.source); F(s.start); F(s.length); F(s.weight);
        }
        F(r.scatterSliceLen()); I(r.scatterAttack());
        I((int64_t)r.scatterHits().size());
        for (const auto& h : r.scatterHits()) {
            F(h.time); F(h.sliceStart); F(h.sliceLen); F(h.gain); F(h.rate); F(h.pan); F(h.panEnd);
            I(h.source); F(h.depth); F(h.lateral); F(h.lateralEnd); F(h.height); F(h.attackTime);
            F(h.densityDuck);
        }
        Floats(r.alloyW, 32); I(r.hasAlloyW);
        F(r.alloyParams.morph); I(r.alloyParams.algorithm); F(r.alloyParams.transferDepth);
        F(r.alloyParams.attackGraft); F(r.alloyParams.microPitch); I(r.alloyParams.filterBands);
        I((int64_t)r.history.size());
        for (const auto& h : r.history) {
            S(h.name); S(h.filepath); S(h.fileId); F(h.sourceOffset); F(h.sourceDuration); F(h.fadeIn);
            F(h.fadeOut); F(h.audioSyncOffset); F(h.srcW);
        }
        I(r.historyPos);
        out += '\n';
    }

    static std::string Session()
    {
        // Read through the const views: a dump marks nothing, so the steps
        // around it see only the edits' own marks and shifts.
        Dump d;
        // Events come first, then layers, then the rest, with a heading line between the parts. A
        // difference in the line number can therefore be traced back to a part and a record.
        for (const SyncEvent& e : eng.events.View())
            d.Event(e);
        d.out += "-- layers\n";
        for (const ResultBlock& r : eng.results.View())
            d.Layer(r);
        d.out += "-- scenes\n";
        for (const Scene& s : eng.scenes) {
            d.Raw(s.name, sizeof s.name); d.F(s.inTime); d.F(s.outTime); d.Raw(s.keywords, sizeof s.keywords);
        }
        d.out += "\n-- bans\n";
        d.Texts(eng.bannedFiles);
        d.Texts(eng.bannedFileIds);
        d.out += "\n-- user shapes\n";
        for (const UserShape& u : eng.userShapes)
            d.Raw(&u, sizeof u); // no padding: chars and floats only
        d.out += "\n-- layout\n";
        const TrackLayout& t = eng.trackLayout;
        d.I(t.busCount); d.I(t.nextBusId);
        // Arrays and buses are written whole, including places beyond busCount or slotCount, so
        // leftovers in unused places have to come back too.
        d.Raw(t.busOrder, sizeof t.busOrder); d.Raw(t.shapeHome, sizeof t.shapeHome);
        for (const TrackLayout::Bus& b : t.buses) {
            d.Raw(b.name, sizeof b.name); d.F(b.targetLUFS); d.I(b.busId); d.I(b.colorIdx);
            d.I(b.slotCount); d.I(b.tracks);
            for (const TrackLayout::Slot& s : b.slots) {
                d.I(s.n); d.I(s.fmt); d.Raw(s.label, sizeof s.label);
            }
        }
        d.I(eng.built);
        return d.out;
    }

    // One hash per event, then one per layer, then one of the rest.
    static std::vector<uint64_t> Digests()
    {
        std::vector<uint64_t> all;
        Dump d;
        d.digest = true;
        // Reuses one Dump for all records. The buffer is cleared before each, so a hash depends on
        // its own record only and an inserted layer shifts the hashes after it without changing
        // them.
        auto one = [&all, &d](auto&& write) {
            d.out.clear();
            write(d);
            all.push_back(std::hash<std::string>()(d.out));
        };
        for (const SyncEvent& e : eng.events.View())
            one([&](Dump& d) { d.Event(e); });
        for (const ResultBlock& r : eng.results.View())
            one([&](Dump& d) { d.Layer(r); });
        // The last hash covers the two counts and the built flag. Scenes, bans, user shapes and
        // the layout are not part of a digest; Session is the one that compares those.
        one([](Dump& d) {
            d.I((int64_t)eng.events.size());
            d.I((int64_t)eng.results.size());
            d.I(eng.built);
        });
        return all;
    }
};

// "" when equal, else the first line that differs, shortened.
std::string Difference(const std::string& want, const std::string& got)
{
    if (want == got)
        return "";
    size_t at = 0, line = 0;
    // Counts the newlines passed, so the line number starts at 0. The loop also stops at the end
    // of the shorter text, which is then where the two differ.
    while (at < want.size() && at < got.size() && want[at] == got[at]) {
        line += want[at] == '\n';
        at++;
    }
    // Shows up to 60 characters before the difference and 60 from it on: at 200 the excerpt covers
    // 140 to 259, at 30 it starts at 0. `from` never exceeds `at`, so substr stays within both
    // texts even when one is a prefix of the other.
    const size_t from = at > 60 ? at - 60 : 0;
    return "line " + std::to_string(line) + ", byte " + std::to_string(at) + ": want ..." +
           want.substr(from, 120) + "... got ..." + got.substr(from, 120) + "...";
}

// "" when equal, else the first record that differs.
std::string DigestDifference(const std::vector<uint64_t>& want, const std::vector<uint64_t>& got)
{
    if (want == got)
        return "";
    size_t k = 0;
    // Records are numbered as Digests lists them: below the event count k is an event, after that
    // a layer, and the last one holds the counts. If one list is the start of the other, k ends at
    // the shorter one's size.
    while (k < want.size() && k < got.size() && want[k] == got[k])
        k++;
    return "record " + std::to_string(k) + " of " + std::to_string(want.size()) + " (" +
           std::to_string(got.size()) + " now)";
}

void WaitJob()
{
    // Makes sure the edit really took the path through a worker. A fatal assertion leaves only
    // this helper, not the test that called it.
    ASSERT_TRUE(ui.busyWorker.Joinable());
    FinishBusyJobForTest();
}
// Builds a layer with something in the fields that are easily lost in a copy: nested lists, shared
// parts, history, a NaN and a negative zero. With `cached` it also gets a mixer block. The event
// `ev` must exist already, as the block points into it.
void AddLayer(int ev, float start, const std::string& file, bool cached)
{
    ResultBlock r;
    r.eventIdx = ev;
    r.startTime = start;
    r.duration = 2.0f;
    r.sourceDuration = 2.0f;
    // No file means an empty path rather than the bare folder "/lib/", which would look like a
    // file name.
    r.filepath = file.empty() ? std::string() : "/lib/" + file;
    r.name = file;
    r.fileId = "00000000000000" + std::to_string(10 + ev);
    r.fillChunks = {{0, 1000, 0}, {900, 1000, 200}};
    r.alloySources.Edit().mid.filepath = "/lib/mid.wav";
    r.scatterParts.Edit().sources = {{"/lib/s.wav", "abc", "s.wav"}};
    r.scatterParts.Edit().hits.resize(2);
    // Equal to 0.0f under ==, so only a comparison of bits notices if the sign gets lost.
    r.scatterParts.Edit().hits[1].pan = -0.0f;
    r.regionPitchHz = NAN; // a NaN must come back as itself
    r.intGain[7] = 0.5f;
    r.PushHistory();
    // Changed after the history entry was pushed, so the live offset and the recorded one can be
    // told apart after an undo.
    r.sourceOffset = 0.5f;
    eng.results.push_back(r);
    if (!cached)
        return;
    CachedAudio b;
    b.uid = r.uid;
    b.eventIndex = ev;
    b.start = start;
    b.nominalStart = start;
    // A raw pointer into the live event. It stays good only while the events keep their place in
    // memory, so blocks are added once all events are there.
    b.automation = eng.events[(size_t)ev].intensity.data();
    // blocks, blockFadeIn and blockFadeOut are parallel lists: one entry goes into each, or the
    // fades would belong to the wrong block. blockCount is not touched here; SetUp sets it at the
    // end.
    mixer.blocks.push_back(b);
    mixer.blockFadeIn.push_back(0.01f);
    mixer.blockFadeOut.push_back(0.05f);
}

class UndoRoundTrip : public testing::Test {
protected:
    void SetUp() override
    {
        ResetSessionForTest();
        eng.totalDuration = 60.0f;
        // One event of every shape, most with cached layers.
        for (int s = 0; s < kShapeCount; s++) {
            // Events start five seconds apart from 2 s on, for example 17 s for shape number 3, so
            // each one has a distinct time.
            const int i = eng.AddEvent(2.0f + 5.0f * (float)s, (ShapeType)s, 0.5f);
            SyncEvent& ev = eng.events[(size_t)i];
            CopyText(ev.keywords, "door slam");
            ev.keywords[200] = 'x'; // a byte after the text's end
            ev.pinnedFiles = {"/lib/pin.wav"};
            ev.pinnedFileIds = {"0123456789abcdef"};
            ev.panX = -0.0f;
            if ((ShapeType)s == ShapeType::Bed) {
                ev.bedLayerLoop = {1};
                ev.bedLayerWeight = {-1.0f};
            }
        }
        // A second loop, run after all events exist: AddLayer stores pointers into them, and
        // adding another event could move the storage.
        for (int s = 0; s < kShapeCount; s++) {
            const float t = eng.events[(size_t)s].time;
            // The Contour event's layers have no file: its alloy switch is direct.
            const bool contour = (ShapeType)s == ShapeType::Contour;
            // Two layers per event, half a second apart and 2 s long, so they overlap by 1.5 s.
            AddLayer(s, t, contour ? "" : "a" + std::to_string(s) + ".wav", !contour);
            AddLayer(s, t + 0.5f, contour ? "" : "b" + std::to_string(s) + ".wav", !contour);
        }
        mixer.blockCount = (int)mixer.blocks.size();
        // AddLayer gave the blocks a uid and an event but no resultIndex. This fills the indices
        // in from the uids, so it must follow the last layer.
        RemapMixerResultIndices();
        Scene sc;
        CopyText(sc.name, "Scene 1");
        sc.inTime = 0.0f;
        sc.outTime = 40.0f;
        eng.scenes = {sc};
        eng.bannedFiles = {"/lib/bad.wav"};
        eng.bannedFileIds = {"ffffffffffffffff"};
        eng.built = true;
        eng.RepackAllTracks();
    }
    // The session is global, so it is emptied again for whichever test runs next.
    void TearDown() override { ResetSessionForTest(); }
};

TEST_F(UndoRoundTrip, EveryEditComesBackExactly)
{
    const std::string dir = TestEnv::MakeScratchDir("roundtrip");
    WavFixture::Spec spec;
    spec.rate = 1000;
    spec.frames = 3000;
    spec.gen = WavFixture::Sine(50.0, 1000.0);
    const std::string clip = dir + "/clip.wav";
    ASSERT_TRUE(WavFixture::Write(clip, spec));
    // Stands in for the file dialog, so the clip placement below gets its path without anyone
    // choosing a file. The path is captured by value because the function is stored beyond this
    // statement.
    ui.openFileDialog = [clip](const char*, const char*) { return clip; };

    AudioTrace::Result trace;
    trace.valid = true;
    trace.length = 1.5f;
    trace.peak = 0.25f;
    for (int k = 0; k < AudioTrace::kContourPoints; k++) {
        trace.brightness[k] = 0.125f;
        // A rising ramp, so neighbouring points differ, while the brightness is flat.
        trace.level[k] = (float)k / 255.0f;
    }

    // Looks an event up by its present shape, because earlier edits insert and remove events and a
    // fixed index would go stale. It returns the first match: after the switch out there are two
    // Contour events, and the one nearer the front is taken.
    auto find = [](ShapeType s) {
        for (size_t i = 0; i < eng.events.size(); i++)
            if (eng.events[i].shape == s)
                return (int)i;
        return -1;
    };

    struct Edit {
        const char* name;
        std::function<void()> run;
    };
    // The edits build on each other and run on one session, so their order matters: alloy can go
    // off only after it went on. Entries that call PushUndo themselves use functions that record
    // no step; the others rely on the command to do it. The check on the stack depth below catches
    // both a missing step and a double one.
    const Edit edits[] = {
        {"alloy on by job", [&] { ToggleAlloyFor({find(ShapeType::Spot)}, true); WaitJob(); }},
        {"alloy off by job, kept layers back", [&] { ToggleAlloyFor({find(ShapeType::Spot)}, false); WaitJob(); }},
        {"alloy on direct", [&] { ToggleAlloyFor({find(ShapeType::Contour)}, true); }},
        {"shape switch out", [&] { ChangeEventShape(find(ShapeType::Bloom), ShapeType::Contour, true, false); }},
        {"shape switch back", [&] { ChangeEventShape(find(ShapeType::Contour), ShapeType::Bloom, true, false); }},
        {"scene cut", [&] { PushUndo(); ASSERT_GE(eng.CutSceneAt(20.0f, 0.5f), 0); }},
        {"bed placement", [&] { ui.playhead = 33.0f; PlaceBedAtPlayhead(); }},
        {"clip placement",
         [&] {
             ui.playhead = 7.0f;
             PlaceClipAtPlayhead();
             WaitClipWaveforms(); // the overview's reader is done before the test ends
         }},
        {"trace", [&] { PushUndo(); ApplySoundTrace(find(ShapeType::Fill), trace, 12.0f); }},
        {"ban with a user shape",
         [&] {
             PushUndo();
             eng.bannedFiles.push_back("/lib/a0.wav");
             eng.bannedFileIds.push_back("1111111111111111");
             UserShape u;
             CopyText(u.name, "Whoosh");
             u.weight.fill(0.25f);
             // A negative zero inside a user shape, which the dump writes as raw bytes.
             u.intensity[100] = -0.0f;
             eng.userShapes.push_back(u);
         }},
        {"delete two events", [&] { PushUndo(); DeleteEventsAndSync({find(ShapeType::Scatter), 0}); }},
    };

    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        const size_t depth = g_undoStack.size();
        const std::string before = Dump::Session();
        e.run();
        ASSERT_EQ(g_undoStack.size(), depth + 1) << "the edit recorded one step";
        const std::string after = Dump::Session();
        // Without this an edit that did nothing would pass, as undoing it would trivially give the
        // same session.
        ASSERT_NE(before, after);
        // The first undo starts from the state the edit left, the second from one that a redo
        // rebuilt, so both ways into a state are covered. The loop ends on a redo, which leaves
        // the edit in place for the next entry.
        for (int round = 0; round < 2; round++) {
            ASSERT_TRUE(Undo());
            EXPECT_EQ(Difference(before, Dump::Session()), "") << "undo, round " << round;
            ASSERT_TRUE(Redo());
            EXPECT_EQ(Difference(after, Dump::Session()), "") << "redo, round " << round;
        }
    }

    // What the edits kept as shared records is shared still (the dump shows
    // addresses; check the records are there at all).
    bool memories = false;
    for (const SyncEvent& ev : eng.events)
        memories |= !ev.shapeMemory.empty();
    EXPECT_TRUE(memories);
}

// The kept layers of an alloy and a shape's memory are the very records the
// edit made, after any number of undos and redos.
TEST_F(UndoRoundTrip, KeptLayersAndShapeMemoriesStayShared)
{
    const int spot = 0, bloom = 1;
    ASSERT_EQ(eng.events[spot].shape, ShapeType::Spot);
    ToggleAlloyFor({spot}, true);
    // The job has to finish before the next edit, since the kept layers are read from its result
    // and the shape switch should become the second step.
    WaitJob();
    ChangeEventShape(bloom, ShapeType::Contour, true, false);
    // Holding the record here keeps it alive through all rounds. Its address therefore cannot be
    // reused by a new record, and comparing pointers proves that it is the same one.
    const auto kept = eng.events[spot].preAlloy;
    ASSERT_TRUE(kept && !kept->empty());
    ASSERT_EQ(eng.events[bloom].shapeMemory.size(), 1u);
    const auto memory = eng.events[bloom].shapeMemory[0];

    for (int round = 0; round < 3; round++) {
        // Two steps were recorded, the alloy and the shape switch, so it takes two undos to get
        // before the alloy, where no kept layers exist.
        ASSERT_TRUE(Undo());
        ASSERT_TRUE(Undo());
        EXPECT_FALSE(eng.events[spot].preAlloy);
        ASSERT_TRUE(Redo());
        ASSERT_TRUE(Redo());
        EXPECT_EQ(eng.events[spot].preAlloy.get(), kept.get());
        ASSERT_EQ(eng.events[bloom].shapeMemory.size(), 1u);
        EXPECT_EQ(eng.events[bloom].shapeMemory[0].get(), memory.get());
    }
}

// Inserts and erases in the middle of lists many chunks long are recorded as
// shifts, so the records after them are taken from the step before without
// being compared. Each step, and the whole chain of them, undoes and redoes to
// the same session field for field. The check that compares unmarked records
// is off: only the marks and shifts decide what a step takes.
TEST(UndoShifts, ShiftingStepsComeBackExactly)
{
    ResetSessionForTest();
    // With the check off, a missing mark or a wrong shift leads to a wrong restore, which the dump
    // comparison then reports.
    g_undoCheckMarks = false;
    for (int i = 0; i < 70; i++) {
        SyncEvent ev;
        ev.ApplyShape((ShapeType)(i % 5), 0.5f);
        ev.time = (float)i;
        ev.gain = 0.5f + 0.001f * (float)i;
        // Every seventh event, starting with event 0, gets a negative zero, so records taken over
        // unmarked are checked for their sign bit too.
        ev.panX = i % 7 ? 0.0f : -0.0f;
        eng.events.push_back(ev);
    }
    // ev and k go into the name, the start and the fill chunk, so layers mixed up by a wrong shift
    // would differ in the dump. The layers with k == 2 carry a NaN.
    auto layer = [](int ev, int k) {
        ResultBlock r;
        r.eventIdx = ev;
        r.startTime = (float)ev + 0.1f * (float)k;
        r.duration = 1.0f;
        r.name = "layer_" + std::to_string(ev) + "_" + std::to_string(k) + "_past_the_short_buffer.wav";
        r.fillChunks = {{0, 100, k}};
        r.regionPitchHz = k == 2 ? NAN : 440.0f;
        return r;
    };
    for (int i = 0; i < 70; i++)
        for (int k = 0; k < 4; k++)
            eng.results.push_back(layer(i, k));
    // Built on cbegin, since a position is only needed to say where to insert or erase. The
    // non-const begin gives write access and would mark layers the edit never changes.
    auto at = [](size_t i) { return eng.results.cbegin() + (ptrdiff_t)i; };

    struct Edit {
        const char* name;
        std::function<void()> run;
    };
    // Run in this order on one list, which starts with 70 * 4 = 280 layers. Positions given as
    // plain numbers depend on the length the earlier entries leave, so adding or removing an entry
    // means checking the ones after it.
    const Edit edits[] = {
        {"a layer inserted inside a chunk", [&] { eng.results.insert(at(100), layer(3, 9)); }},
        {"a layer inserted at a chunk's start", [&] { eng.results.insert(at(128), layer(4, 9)); }},
        {"layers erased across a chunk boundary", [&] { eng.results.erase(at(60), at(70)); }},
        {"an event's layers replaced by one, as an alloy switch does",
         [&] {
             // Reads through the const view, so the search marks nothing and the step sees just
             // the erase and the insert. The layers of an event lie next to each other, so first
             // and last enclose all of them.
             const LayerList& v = eng.results.View();
             auto first = std::find_if(v.begin(), v.end(), [](const ResultBlock& r) { return r.eventIdx == 40; });
             auto last = std::find_if(first, v.end(), [](const ResultBlock& r) { return r.eventIdx != 40; });
             // Copied before the erase, which makes `first` invalid. The copy also carries the uid
             // of its origin, and uids tell layers apart, so it gets a fresh one.
             ResultBlock merged = *first;
             merged.uid = g_nextResultUid.fetch_add(1);
             merged.procMode = ProcMode::Alloy;
             const auto pos = eng.results.erase(first, last);
             eng.results.insert(pos, merged);
             eng.events[40].alloy = true;
         }},
        {"an event inserted and another erased",
         [&] {
             SyncEvent ev = eng.events.View()[3];
             ev.time = 70.5f;
             // The insert comes first, so the erase at 20 moves the new event from 66 to 65. The
             // layers' eventIdx is left as it was: this test compares the lists and does not need
             // them to fit together.
             eng.events.insert(eng.events.cbegin() + 66, ev);
             eng.events.erase(eng.events.cbegin() + 20);
         }},
        {"a write after a shift", [&] {
             eng.results.erase(at(10));
             eng.results[200].userVolume = 0.25f;
         }},
        {"a write before a shift moves with its layer", [&] {
             // The two marks have to travel with their layers: the insert at 10 moves them from
             // 200 and 250 to 201 and 251, and the erase of two at 150 brings them to 199 and 249.
             // Marks left at the old places would make the step miss both writes.
             eng.results[200].userVolume = 0.75f;
             eng.results[250].fadeIn = NAN;
             eng.results.insert(at(10), layer(1, 9));
             eng.results.erase(at(150), at(152));
         }},
        {"inserts at the front and the end", [&] {
             // The two ends of the list, where there is nothing before or nothing after the new
             // layer.
             eng.results.insert(at(0), layer(0, 9));
             eng.results.insert(at(eng.results.size()), layer(69, 9));
             eng.events.insert(eng.events.cbegin(), eng.events.View()[5]);
         }},
        {"a range inserted", [&] {
             LayerList more = {layer(7, 10), layer(7, 11), layer(7, 12)};
             eng.results.insert(at(150), more.begin(), more.end());
         }},
        {"more shifts than one step keeps", [&] {
             // One step keeps 16 shifts, as the UndoMarks tests check. The 17th insert, at 11 * 16
             // + 5 = 181, therefore marks everything from there on. The 24 inserts also lengthen
             // the list from 272 to 296, so the write to index 290 is in range.
             for (int k = 0; k < 24; k++)
                 eng.results.insert(at((size_t)(11 * k + 5)), layer(k, 20));
             eng.results[290].userVolume = 0.5f;
         }},
        {"a shift, then the tail shortened and reordered", [&] {
             // Combines a shift near the front with changes that are no shift: pop_back shortens
             // the end, and reverse swaps twenty layers in place through write access.
             eng.results.erase(at(50));
             eng.results.pop_back();
             std::reverse(eng.results.begin() + 200, eng.results.begin() + 220);
         }},
        {"an erase up to the end, then an append", [&] {
             // Both ends of the range are worked out before the erase runs, so size() means the
             // old length. The list ends up two layers shorter.
             eng.results.erase(at(eng.results.size() - 3), at(eng.results.size()));
             eng.results.push_back(layer(69, 30));
         }},
    };

    // states[k] is the session after k edits, with the untouched one at 0, so there is always one
    // state more than there are steps.
    std::vector<std::string> states = {Dump::Session()};
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        const size_t depth = g_undoStack.size();
        const std::string before = states.back();
        // These edits write to the lists directly and record nothing themselves, so the step is
        // opened here, before the change.
        PushUndo();
        e.run();
        ASSERT_EQ(g_undoStack.size(), depth + 1);
        const std::string after = Dump::Session();
        ASSERT_NE(before, after);
        for (int round = 0; round < 2; round++) {
            ASSERT_TRUE(Undo());
            EXPECT_EQ(Difference(before, Dump::Session()), "") << "undo, round " << round;
            ASSERT_TRUE(Redo());
            EXPECT_EQ(Difference(after, Dump::Session()), "") << "redo, round " << round;
        }
        states.push_back(after);
    }
    // The whole chain back to the start and forward again.
    for (size_t k = states.size() - 1; k > 0; k--) {
        // Undoing step k must give state k - 1. No edit happens in between, so each undo starts
        // from what the previous one restored, and an error would carry on down the chain.
        ASSERT_TRUE(Undo());
        EXPECT_EQ(Difference(states[k - 1], Dump::Session()), "") << "undo to state " << k - 1;
    }
    for (size_t k = 1; k < states.size(); k++) {
        ASSERT_TRUE(Redo());
        EXPECT_EQ(Difference(states[k], Dump::Session()), "") << "redo to state " << k;
    }
    // The flag is global, so it goes back on for the tests that follow.
    g_undoCheckMarks = true;
}

// The built session's cache follows its layers: every block names a layer
// by uid at its index and that layer's event, once, and an event pointer it
// keeps points into the live events. (Layers that lost their blocks are
// queued or rebuilt, as the cache decides.)
void ExpectCacheInStep(const char* when)
{
    SCOPED_TRACE(when);
    // A pending rebuild would mean that the undo gave the cache up instead of moving its blocks
    // along.
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
    const LayerList& layers = eng.results.View();
    // Maps a uid to the layer's present index. Blocks are found through the uid because an index
    // changes with every insert or erase before it.
    std::unordered_map<int32_t, size_t> at;
    for (size_t i = 0; i < layers.size(); i++)
        at[layers[i].uid] = i;
    std::set<int32_t> blocked;
    {
        // The blocks are read under the mixer's own mutex. A fatal assertion below returns from
        // here, and the guard then releases the lock.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        ASSERT_EQ(mixer.blockFadeIn.size(), mixer.blocks.size());
        ASSERT_EQ(mixer.blockFadeOut.size(), mixer.blocks.size());
        EXPECT_EQ(mixer.blockCount, (int32_t)mixer.blocks.size());
        for (const CachedAudio& b : mixer.blocks) {
            const auto it = at.find(b.uid);
            ASSERT_NE(it, at.end()) << "a block of layer " << b.uid << ", which is gone";
            EXPECT_EQ(b.resultIndex, (int)it->second);
            EXPECT_EQ(b.eventIndex, layers[it->second].eventIdx);
            // The pointer may be null, which is accepted. If set, it must match the event's
            // intensity now, since restoring events can move them and would leave an old pointer
            // dangling.
            if (b.automation)
                EXPECT_EQ(b.automation, eng.events.View()[(size_t)b.eventIndex].intensity.data());
            // insert reports false for a uid already in the set, which means a second block for
            // the same layer.
            EXPECT_TRUE(blocked.insert(b.uid).second) << "two blocks of layer " << b.uid;
        }
    }
}

// Lists several segments long (a segment is kUndoSegment chunks): the steps
// share whole segments, split and join them around inserts, erases and
// writes, and each step, and the chain of them, comes back field for field,
// the built session's cache following every undo and redo. Once with the
// marks and shifts alone deciding what a step takes, once with every record
// compared as well.
TEST(UndoShifts, LongListsComeBackExactlyWithTheCacheInStep)
{
    // Layers per segment. The edits below place themselves relative to it, so they keep hitting
    // segment ends if either constant changes; the assertion on the list's size guards the
    // assumption of more than two segments.
    const size_t perSegment = kUndoChunk * kUndoSegment;
    const int events = 700, per = 7; // 4,900 layers: two segments and part of a third
    auto layer = [](int ev, int k) {
        ResultBlock r;
        r.eventIdx = ev;
        r.startTime = (float)ev + 0.1f * (float)k;
        r.duration = 1.0f;
        r.name = "layer_" + std::to_string(ev) + "_" + std::to_string(k) + "_past_the_short_buffer.wav";
        r.fillChunks = {{0, 100, k}};
        r.regionPitchHz = k == 2 ? NAN : 440.0f;
        return r;
    };
    auto at = [](size_t i) { return eng.results.cbegin() + (ptrdiff_t)i; };

    struct Edit {
        const char* name;
        std::function<void()> run;
    };
    const Edit edits[] = {
        {"a layer inserted at a segment's start", [&] { eng.results.insert(at(perSegment), layer(300, 9)); }},
        {"layers erased across a segment's end",
         [&] { eng.results.erase(at(perSegment - 10), at(perSegment + 20)); }},
        {"an event's layers replaced by one, as an alloy switch does",
         [&] {
             const LayerList& v = eng.results.View();
             auto first = std::find_if(v.begin(), v.end(), [](const ResultBlock& r) { return r.eventIdx == 400; });
             auto last = std::find_if(first, v.end(), [](const ResultBlock& r) { return r.eventIdx != 400; });
             // Taken before the erase, after which `first` is no longer valid.
             ResultBlock merged = *first;
             merged.uid = g_nextResultUid.fetch_add(1);
             merged.procMode = ProcMode::Alloy;
             const auto pos = eng.results.erase(first, last);
             eng.results.insert(pos, merged);
             eng.events[400].alloy = true;
         }},
        {"a layer written in each segment",
         [&] {
             // One write near the front, one past the first segment and one close to the end, with
             // untouched records between them that the step can go on sharing.
             eng.results[10].userVolume = 0.25f;
             eng.results[perSegment + 500].fadeIn = -0.0f;
             eng.results[eng.results.size() - 3].userVolume = 0.75f;
         }},
        {"every layer reachable, one written",
         [&] {
             // The loop below hands out write access to every layer, so the marks cannot say which
             // one changed. The uid, read through the view, picks out the single layer that is
             // really written.
             const int32_t uid = eng.results.View()[perSegment + 7].uid;
             for (ResultBlock& r : eng.results)
                 if (r.uid == uid)
                     r.fadeOut = NAN;
         }},
        {"an event put first, every layer's event moved",
         [&] {
             SyncEvent ev = eng.events.View()[5];
             ev.time = -1.0f;
             // With an event at the front, each old event moves up by one, so every layer's
             // eventIdx must go up too: a layer of event 0 now names event 1. The edit leaves the
             // mixer's blocks alone; the undo and redo have to bring their eventIndex into step,
             // which ExpectCacheInStep checks.
             eng.events.insert(eng.events.cbegin(), ev);
             for (ResultBlock& r : eng.results)
                 r.eventIdx++;
         }},
        {"a range inserted in the last segment",
         [&] {
             LayerList more = {layer(650, 10), layer(650, 11), layer(650, 12)};
             eng.results.insert(at(2 * perSegment + 100), more.begin(), more.end());
         }},
        {"more shifts than one step keeps",
         [&] {
             // Spread over the whole list: the inserts lie 197 apart, the last at 197 * 23 + 5 =
             // 4536, so they touch several segments and not just one.
             for (int k = 0; k < 24; k++)
                 eng.results.insert(at((size_t)(197 * k + 5)), layer(k, 20));
         }},
        {"the list cut across two segments' ends",
         [&] { eng.results.erase(at(perSegment - 300), at(2 * perSegment + 300)); }},
        {"layers appended", [&] {
             eng.results.push_back(layer(699, 30));
             eng.results.push_back(layer(699, 31));
         }},
    };

    // Each pass builds a fresh session and runs all the edits.
    for (const bool compareAll : {false, true}) {
        SCOPED_TRACE(compareAll ? "every record compared" : "marks and shifts alone");
        ResetSessionForTest();
        // The second pass sets the flag to true, so it is on again when the loop ends and needs no
        // separate reset.
        g_undoCheckMarks = compareAll;
        for (int i = 0; i < events; i++) {
            SyncEvent ev;
            ev.ApplyShape((ShapeType)(i % 5), 0.5f);
            ev.time = (float)i;
            ev.gain = 0.5f + 0.001f * (float)i;
            eng.events.push_back(ev);
        }
        for (int i = 0; i < events; i++)
            for (int k = 0; k < per; k++) {
                eng.results.push_back(layer(i, k));
                CachedAudio b;
                // Read back from the stored layer, because the block must carry the uid of the
                // layer that is in the list. The view is used so that reading marks nothing.
                b.uid = eng.results.View().back().uid;
                b.eventIndex = i;
                b.start = b.nominalStart = eng.results.View().back().startTime;
                mixer.blocks.push_back(std::move(b));
                mixer.blockFadeIn.push_back(0.01f);
                mixer.blockFadeOut.push_back(0.05f);
            }
        mixer.blockCount = (int)mixer.blocks.size();
        // Needed before the first undo: the blocks have only a uid and an event so far, and their
        // resultIndex comes from here.
        RemapMixerResultIndices();
        eng.built = true;
        ASSERT_GT(eng.results.size(), 2 * perSegment);

        // Hashes per record instead of the full text: with thousands of layers and a state kept
        // for every edit, the text images would grow very large.
        std::vector<std::vector<uint64_t>> states = {Dump::Digests()};
        for (const Edit& e : edits) {
            SCOPED_TRACE(e.name);
            // A reference into `states`, good only until the push_back at the end of this round,
            // which may move the elements. Nothing may be added to the list before the last use of
            // `before`.
            const std::vector<uint64_t>& before = states.back();
            PushUndo();
            e.run();
            const std::vector<uint64_t> after = Dump::Digests();
            ASSERT_NE(before, after);
            ASSERT_TRUE(Undo());
            EXPECT_EQ(DigestDifference(before, Dump::Digests()), "") << "undo";
            // The edit itself changed only the lists, so any agreement between blocks and layers
            // at this point is the work of the undo.
            ExpectCacheInStep("undo");
            ASSERT_TRUE(Redo());
            EXPECT_EQ(DigestDifference(after, Dump::Digests()), "") << "redo";
            ExpectCacheInStep("redo");
            states.push_back(after);
        }
        for (size_t k = states.size() - 1; k > 0; k--) {
            ASSERT_TRUE(Undo());
            EXPECT_EQ(DigestDifference(states[k - 1], Dump::Digests()), "") << "undo to state " << k - 1;
        }
        // Checked once after the whole chain, so small errors that add up over many undos in a row
        // would show here.
        ExpectCacheInStep("undo to the start");
        for (size_t k = 1; k < states.size(); k++) {
            ASSERT_TRUE(Redo());
            EXPECT_EQ(DigestDifference(states[k], Dump::Digests()), "") << "redo to state " << k;
        }
        ExpectCacheInStep("redo to the end");
        // Empties the global session, so neither the second pass nor a later test starts with
        // these layers and blocks.
        ResetSessionForTest();
    }
}

} // namespace
