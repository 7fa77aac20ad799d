// What a cast must never do whatever the shape and however far the search
// widens: play a word the user excluded or a file of digital silence, and
// reorder layers of events nobody touched.
#include "casting/CastPass.h"

#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/casting/CastFixtures.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using CastFixtures::Event;
using CastFixtures::LayersOf;

namespace {

void CastAll(Engine& e, const LibraryState& lib) { e.Render(lib, -1, -1.0f, -1.0f, false, false, 0); }

// Every file a layer plays: its own, its alloy parts and its scatter sources.
std::vector<std::string> PathsOf(const ResultBlock& r)
{
    std::vector<std::string> out;
    auto add = [&](const std::string& p) {
        if (!p.empty())
            out.push_back(p);
    };
    add(r.filepath);
    add(r.alloyMid().filepath);
    add(r.alloyHigh().filepath);
    add(r.alloyEnv().filepath);
    for (const ScatterSource& s : r.scatterSources())
        add(s.filepath);
    return out;
}

struct ShapeCase {
    const char* name;
    ShapeType shape;
    bool alloy;
    float duration;
};

const ShapeCase kShapes[] = {
    {"Spot", ShapeType::Spot, false, 1.0f},       {"Bloom", ShapeType::Bloom, false, 4.0f},
    {"Contour", ShapeType::Contour, false, 4.0f}, {"Fill", ShapeType::Fill, false, 4.0f},
    {"Scatter", ShapeType::Scatter, false, 3.0f}, {"Spot alloy", ShapeType::Spot, true, 1.0f},
    {"Bloom alloy", ShapeType::Bloom, true, 4.0f},
};

// An event of the shape that asks for many layers, so a short list of
// matches runs out and the widened searches are reached.
SyncEvent Hungry(const ShapeCase& c, float time, const char* keywords)
{
    SyncEvent ev = Event(c.shape, time, c.duration, 1.0f, 0.5f, keywords);
    ev.spread = 1.0f;
    ev.alloy = c.alloy;
    ev.fillLayers = c.shape == ShapeType::Fill ? 8 : 0;
    ev.scatterSounds = c.shape == ShapeType::Scatter ? 8 : 0;
    ev.hero = true;
    return ev;
}

} // namespace

TEST(CastChoiceGuards, ExcludedWordsHoldInEveryAttemptAndShape)
{
    // Three metal files, plenty of doors and of metal doors: "metal -door"
    // runs out of matches after three and used to take doors from the
    // widened searches that drop every keyword.
    struct Lib {
        const char* name;
        int metal;
    } libs[] = {{"three metal files", 3}, {"no metal at all", 0}};
    for (const Lib& l : libs) {
        LibraryState lib;
        SyntheticLibrary::Builder b("Mixed");
        CastFixtures::AddFiles(b, "metal", l.metal, "metal clank");
        CastFixtures::AddFiles(b, "door", 30, "door wood");
        CastFixtures::AddFiles(b, "metaldoor", 10, "metal door");
        CastFixtures::AddFiles(b, "thing", 20, "clatter");
        lib.libraries.push_back(b.Build());

        for (const ShapeCase& c : kShapes) {
            for (const char* query : {"metal -door", "-door metal", "+metal -door", "-DOOR"}) {
                Engine e;
                e.totalDuration = 60.0f;
                for (int i = 0; i < 3; i++)
                    e.events.push_back(Hungry(c, 2.0f + 6.0f * (float)i, query));
                CastAll(e, lib);
                int layers = 0;
                for (const ResultBlock& r : e.results) {
                    for (const std::string& p : PathsOf(r)) {
                        layers++;
                        std::string lower = p;
                        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                        EXPECT_EQ(lower.find("door"), std::string::npos)
                            << l.name << ", " << c.name << ", \"" << query << "\": cast " << p;
                    }
                }
                // Where the query matches, layers are still cast.
                if (l.metal > 0) {
                    EXPECT_GT(layers, 0) << l.name << ", " << c.name << ", \"" << query << "\"";
                }
            }
        }
    }
}

TEST(CastChoiceGuards, DigitallySilentFilesAreNeverCast)
{
    // The best matches by name are a silent file, one peaking at -95 dBFS
    // and a quiet room tone at -50 dBFS; the room tone may be cast, the two
    // others never, whatever the shape.
    LibraryState lib;
    SyntheticLibrary::Builder b("Quiet");
    AudioFileInfo* f = &b.Add("hum silent", "hum");
    f->rmsDb = -100.0f; // the analysis's mark for no level at all
    f->crestDb = 0.0f;
    f = &b.Add("hum dither", "hum");
    f->rmsDb = -98.0f;
    f->crestDb = 3.0f; // peak -95 dBFS
    f = &b.Add("hum nan", "hum");
    f->rmsDb = NAN;
    f = &b.Add("hum room", "hum");
    f->rmsDb = -60.0f;
    f->crestDb = 10.0f; // peak -50 dBFS
    CastFixtures::AddFiles(b, "other", 40, "thing");
    lib.libraries.push_back(b.Build());

    for (const ShapeCase& c : kShapes) {
        for (const char* query : {"hum", ""}) {
            Engine e;
            e.totalDuration = 60.0f;
            for (int i = 0; i < 3; i++)
                e.events.push_back(Hungry(c, 2.0f + 6.0f * (float)i, query));
            CastAll(e, lib);
            bool room = false;
            for (const ResultBlock& r : e.results)
                for (const std::string& p : PathsOf(r)) {
                    EXPECT_EQ(p.find("silent"), std::string::npos) << c.name << " \"" << query << "\"";
                    EXPECT_EQ(p.find("dither"), std::string::npos) << c.name << " \"" << query << "\"";
                    EXPECT_EQ(p.find("nan"), std::string::npos) << c.name << " \"" << query << "\"";
                    room |= p.find("hum room") != std::string::npos;
                }
            if (*query) {
                EXPECT_TRUE(room) << c.name << ": quiet material stays castable";
            }
        }
    }

    struct Level {
        float rmsDb, crestDb;
        bool silent;
    } levels[] = {
        {-100.0f, 0.0f, true}, {NAN, 0.0f, true},    {-98.0f, 3.0f, true},  {-95.0f, 6.0f, false},
        {-92.0f, 2.0f, true},  {-60.0f, 10.0f, false}, {-20.0f, NAN, true}, {0.0f, 0.0f, false},
    };
    for (const Level& l : levels) {
        AudioFileInfo info;
        info.rmsDb = l.rmsDb;
        info.crestDb = l.crestDb;
        EXPECT_EQ(IsDigitalSilence(info), l.silent) << l.rmsDb << " dB RMS, crest " << l.crestDb;
    }
}

TEST(CastChoiceGuards, RecastLeavesOtherEventsLayerListsAsTheyWere)
{
    // Many Spot events in pairs at the same time: without audio behind the
    // records every layer starts on its event's time, so dozens of layers
    // share a start. A recast of one event after an edit of it must leave
    // every other event's layers in the same order with the same gains.
    LibraryState lib;
    SyntheticLibrary::Builder b("Hits");
    b.Generate(400, 9);
    lib.libraries.push_back(b.Build());

    Engine e;
    e.totalDuration = 200.0f;
    for (int i = 0; i < 40; i++) {
        SyncEvent ev = Event(ShapeType::Spot, 1.0f + 2.0f * (float)(i / 2), 1.0f, 1.0f, (float)(i % 5) / 4.0f,
                             i % 3 ? "Metal" : "Door");
        ev.spread = 1.0f;
        e.events.push_back(ev);
    }
    CastAll(e, lib);

    // Rows may move when the recast event packs differently; the list, its
    // order and the gains that follow from the order may not.
    struct Layer {
        int32_t uid;
        std::string path;
        float layerGain;
        bool operator==(const Layer& o) const { return uid == o.uid && path == o.path && layerGain == o.layerGain; }
    };
    auto lists = [&]() {
        std::vector<std::vector<Layer>> out(e.events.size());
        for (const ResultBlock& r : e.results)
            out[(size_t)r.eventIdx].push_back({r.uid, r.filepath, r.layerGain});
        return out;
    };
    size_t shared = 0;
    for (size_t i = 1; i < e.results.size(); i++)
        shared += e.results[i].startTime == e.results[i - 1].startTime;
    ASSERT_GT(shared, 100u);

    for (int edited : {7, 0, 39, 20}) {
        const std::vector<std::vector<Layer>> before = lists();
        CopyText(e.events[(size_t)edited].keywords, "Glass");
        e.Render(lib, edited, -1.0f, -1.0f, false, false, 0);
        const std::vector<std::vector<Layer>> after = lists();
        for (size_t i = 0; i < after.size(); i++) {
            if ((int)i == edited)
                continue;
            EXPECT_TRUE(after[i] == before[i]) << "event " << i << " after a recast of " << edited;
        }
        // A second sort of the same list changes nothing.
        const std::vector<std::vector<Layer>> again = (e.SortResultByStart(), lists());
        EXPECT_TRUE(again == after);
    }
}
