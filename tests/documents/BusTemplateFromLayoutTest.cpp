#include "documents/BusTemplates.h"

#include "model/TrackLayout.h"
#include "platform/UserDirs.h"
#include "documents/PresetPlacing.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(BusTemplateFromLayout, CopiesBusesInUseAndTurnsHomeIdsIntoPositions)
{
    TrackLayout l;
    l.busCount = 3;
    const int ids[3] = {5, 7, 9};
    for (int i = 0; i < 3; i++) {
        l.buses[i].busId = ids[i];
        std::snprintf(l.buses[i].name, sizeof(l.buses[i].name), "Bus %d", i);
        l.buses[i].targetLUFS = -20.0f - (float)i;
        l.buses[i].colorIdx = 100 + i;
        l.buses[i].slotCount = 1;
        l.buses[i].slots[0].n = 6;
        l.buses[i].slots[0].fmt = 2;
        l.busOrder[i] = 2 - i;
    }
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

    l.busCount = 0;
    const BusTemplate empty = BusTemplateFromLayout(l, "None");
    EXPECT_EQ(empty.busCount, 0);
    for (int s = 0; s < 7; s++)
        EXPECT_EQ(empty.shapeHome[s], 0);
    l.busCount = 40; // a damaged layout: at most 16 buses
    EXPECT_EQ(BusTemplateFromLayout(l, "Many").busCount, 16);

    EXPECT_EQ(GetPresetsDir(), GetUserContentDir() + "/Recipes");
}
