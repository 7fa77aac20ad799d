/*
 * Checks how BusTemplateFromLayout turns a layout into a template: home bus ids become bus
 * positions, only buses in use are copied, and damaged values such as unknown ids or a bus count
 * of 40 are brought into range. The first test converts one layout again after changing its bus
 * count. The second runs a table of cases, each pairing a layout with its own check, and then
 * applies a template to the session to show that homes survive the change of ids.
 */
#include "documents/BusTemplates.h"

#include "model/TrackLayout.h"
#include "platform/UserDirs.h"
#include "documents/PresetPlacing.h"
#include "model/Engine.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(BusTemplateFromLayout, CopiesBusesInUseAndTurnsHomeIdsIntoPositions)
{
    TrackLayout l;
    l.busCount = 3;
    // Chosen to differ from the positions 0 to 2, so an id copied unchanged cannot pass for a
    // position.
    const int ids[3] = {5, 7, 9};
    for (int i = 0; i < 3; i++) {
        l.buses[i].busId = ids[i];
        std::snprintf(l.buses[i].name, sizeof(l.buses[i].name), "Bus %d", i);
        l.buses[i].targetLUFS = -20.0f - (float)i;
        l.buses[i].colorIdx = 100 + i;
        l.buses[i].slotCount = 1;
        l.buses[i].slots[0].n = 6;
        l.buses[i].slots[0].fmt = 2;
        // Gives the order 2, 1, 0, which a template that merely counted up would not match.
        l.busOrder[i] = 2 - i;
    }
    // Id 5 sits at position 0, 7 at 1 and 9 at 2, while 42 belongs to no bus.
    const int32_t homes[7] = {7, 9, 42, 5, 5, 9, 7};
    std::memcpy(l.shapeHome, homes, sizeof(homes));
    const BusTemplate t = BusTemplateFromLayout(l, "Reel");
    EXPECT_EQ(t.name, "Reel");
    EXPECT_EQ(t.busCount, 3);
    EXPECT_EQ(t.busOrder[0], 2);
    EXPECT_EQ(t.busOrder[2], 0);
    const int32_t want[7] = {1, 2, 0, 0, 0, 2, 1}; // an unknown id goes to the first bus
    for (int s = 0; s < 7; s++)
        EXPECT_EQ(t.shapeHome[s], want[s]) << s;
    EXPECT_STREQ(t.buses[1].name, "Bus 1");
    EXPECT_EQ(t.buses[2].targetLUFS, -22.0f);
    EXPECT_EQ(t.buses[2].colorIdx, 102);
    EXPECT_EQ(t.buses[0].slotCount, 1);
    EXPECT_EQ(t.buses[0].slots[0].n, 6);
    EXPECT_EQ(t.buses[0].slots[0].fmt, 2);

    // The buses and their ids are still stored in l, so homes of 0 show that the id search stops
    // at the bus count.
    l.busCount = 0;
    const BusTemplate empty = BusTemplateFromLayout(l, "None");
    EXPECT_EQ(empty.busCount, 0);
    for (int s = 0; s < 7; s++)
        EXPECT_EQ(empty.shapeHome[s], 0);
    l.busCount = 40; // a damaged layout: at most 16 buses
    EXPECT_EQ(BusTemplateFromLayout(l, "Many").busCount, 16);

    EXPECT_EQ(GetPresetsDir(), GetUserContentDir() + "/Recipes");
}

TEST(BusTemplateFromLayout, CasesAgainstTheDefaultTemplate)
{
    // Three buses with ids 3, 5 and 7; Fill (shape 3) lives on the third.
    auto three = [] {
        TrackLayout l;
        l.busCount = 3;
        for (int i = 0; i < 3; i++) {
            l.buses[i].busId = 3 + 2 * i;
            std::snprintf(l.buses[i].name, sizeof(l.buses[i].name), "B%d", i);
        }
        for (int32_t& h : l.shapeHome)
            h = 3;
        // Every other shape lives on id 3, position 0, so only this one can show a home that is
        // not the fallback.
        l.shapeHome[3] = 7;
        return l;
    };
    // The cases compare with a default template instead of fixed numbers, so they hold if the
    // defaults change.
    const BusTemplate def;
    const struct {
        const char* name;
        TrackLayout layout;
        // A plain function pointer, so the check lambdas cannot capture and get both templates as
        // arguments.
        void (*check)(const BusTemplate& t, const BusTemplate& def);
    } cases[] = {
        {"a home bus id turns into its position", three(),
         [](const BusTemplate& t, const BusTemplate&) {
             EXPECT_EQ(t.shapeHome[3], 2);
             EXPECT_EQ(t.shapeHome[0], 0);
         }},
        {"a home id no bus has, and a negative one, give 0",
         [&] {
             TrackLayout l = three();
             l.shapeHome[3] = 42;
             l.shapeHome[1] = -1;
             l.buses[1].busId = -1; // a damaged bus must not catch the negative home
             return l;
         }(),
         [](const BusTemplate& t, const BusTemplate&) {
             EXPECT_EQ(t.shapeHome[3], 0);
             // Bus 1 also carries the id -1, so a bare comparison of ids would give 1 here.
             EXPECT_EQ(t.shapeHome[1], 0);
         }},
        {"no buses keep the default order and buses",
         [&] {
             TrackLayout l = three();
             l.busCount = 0;
             // This 9 would turn up in the template if the order were copied in spite of the zero
             // count.
             l.busOrder[0] = 9;
             return l;
         }(),
         [](const BusTemplate& t, const BusTemplate& d) {
             EXPECT_EQ(t.busCount, 0);
             EXPECT_EQ(0, std::memcmp(t.busOrder, d.busOrder, sizeof(d.busOrder)));
             EXPECT_EQ(0, std::memcmp(t.shapeHome, d.shapeHome, sizeof(d.shapeHome)));
             // The layout still names this bus B0, so an empty name proves it was not copied.
             EXPECT_STREQ(t.buses[0].name, "");
             EXPECT_EQ(t.buses[0].targetLUFS, d.buses[0].targetLUFS);
         }},
        {"a 40-character name is cut to 31 bytes",
         [&] {
             TrackLayout l = three();
             // The copy has to stop by size here, since a search for the end of the string would
             // run past the field.
             std::memset(l.buses[1].name, 'n', sizeof(l.buses[1].name)); // no terminator at all
             return l;
         }(),
         [](const BusTemplate& t, const BusTemplate&) { EXPECT_EQ(std::string(t.buses[1].name), std::string(31, 'n')); }},
        {"slots are copied whole, buses past the count stay default",
         [&] {
             TrackLayout l = three();
             l.buses[2].slotCount = 2;
             l.buses[2].slots[0] = {6, 2, {}};
             l.buses[2].slots[1] = {1, 7, {}};
             std::snprintf(l.buses[2].slots[1].label, sizeof(l.buses[2].slots[1].label), "Sub");
             l.buses[2].targetLUFS = -31.0f;
             l.buses[2].colorIdx = 104;
             // Index 3 is the first one past the count of 3, so its slots must not reach the
             // template.
             l.buses[3].slotCount = 3; // beyond the bus count
             return l;
         }(),
         [](const BusTemplate& t, const BusTemplate&) {
             EXPECT_EQ(t.buses[2].slotCount, 2);
             EXPECT_EQ(t.buses[2].slots[0].n, 6);
             EXPECT_EQ(t.buses[2].slots[0].fmt, 2);
             EXPECT_EQ(t.buses[2].slots[1].fmt, 7);
             EXPECT_STREQ(t.buses[2].slots[1].label, "Sub");
             EXPECT_EQ(t.buses[2].targetLUFS, -31.0f);
             EXPECT_EQ(t.buses[2].colorIdx, 104);
             EXPECT_EQ(t.buses[3].slotCount, 0);
         }},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, as the checks run through a shared call.
        SCOPED_TRACE(c.name);
        const BusTemplate t = BusTemplateFromLayout(c.layout, "T");
        EXPECT_EQ(t.name, "T");
        c.check(t, def);
    }

    // Ids are not kept: a layout applied from the template gets fresh ones,
    // and the homes follow the positions.
    ResetSessionForTest();
    TrackLayout before = three();
    // Moves the ids to 43, 45 and 47, and the homes below by the same 40 so that they still match.
    // Low ids like 3 could equal fresh ones by chance and upset the check that they differ.
    for (int i = 0; i < 3; i++)
        before.buses[i].busId += 40;
    for (int32_t& h : before.shapeHome)
        h += 40;
    ApplyBusTemplate(BusTemplateFromLayout(before, "T"));
    ASSERT_EQ(eng.trackLayout.busCount, 3);
    for (int i = 0; i < 3; i++)
        EXPECT_NE(eng.trackLayout.buses[i].busId, before.buses[i].busId) << i;
    // Shape 3 went from id 47 to position 2 in the template, and from there to the new id of the
    // third bus.
    EXPECT_EQ(eng.trackLayout.shapeHome[3], eng.trackLayout.buses[2].busId);
}
