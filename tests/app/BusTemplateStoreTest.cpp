/*
 * Exercises the bus template store at two levels. Text goes straight through the reader, the
 * writer and the migration of older delivery templates, and whole loads and saves go through files
 * on disk. The results land in three globals: the template list, the default template's name and
 * the store version. That version decides whether a load migrates, so the load test is one
 * sequence in which a step relies on the files and globals left by the step before.
 */
#include "app/BusTemplateStore.h"
#include "documents/BusTemplates.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

std::string StorePath() { return GetBusTemplatesPath(); }
// The older file is looked for in the folder of the preferences file, so a test has to write it
// there under this name for a load to find it.
std::string OlderPath() { return Files::DirName(GetPrefsPath()) + "/tw_delivery_templates.json"; }

// The globals and both files outlive a test, so they are cleared before and after each one.
// Version -1 differs from the 0 and 1 expected after a load, which shows that the load itself set
// the value.
struct StoreTest : ::testing::Test {
    void SetUp() override
    {
        std::remove(StorePath().c_str());
        std::remove(OlderPath().c_str());
        g_busTemplates.clear();
        g_defaultBusTemplate.clear();
        g_busTemplatesStoreVersion = -1;
    }
    void TearDown() override { SetUp(); }
};

// Makes a std::string of the name, so that comparisons look at the characters and a failure prints
// them.
std::string Name(const BusTemplate::Bus& b) { return b.name; }

} // namespace

TEST(BusTemplateStore, WritesTheStoreLayout)
{
    BusTemplate t;
    t.name = "FX A";
    t.busCount = 1;
    SetFixedText(t.buses[0].name, "FX A");
    t.buses[0].colorIdx = 102;
    t.buses[0].slotCount = 1;
    // The slot's n and fmt and the bus's target are not set above, so 2, 1 and -24 are the
    // defaults being written. The match is exact down to line breaks and trailing spaces, so a
    // change in the writer's layout fails here.
    EXPECT_EQ(BusTemplatesText({t}, ""),
              "\n{\n  \"tw_bus_templates_version\": 1,\n  \"templates\": \n  [\n    {\n      \"name\": \"FX A\",\n"
              "      \"busCount\": 1,\n      \"busOrder\": \n      [\n        0\n      ],\n      \"shapeHome\": \n"
              "      [\n        0,\n        0,\n        0,\n        0,\n        0,\n        0,\n        0\n      ],\n"
              "      \"buses\": \n      [\n        {\n          \"name\": \"FX A\",\n          \"targetLUFS\": -24,\n"
              "          \"colorIdx\": 102,\n          \"slots\": \n          [\n            { \n"
              "            \"n\": 2,\n            \"fmt\": 1 }\n          ]\n        }\n      ]\n    }\n  ]\n}");
}

TEST_F(StoreTest, ReadsTemplatesWithTheirFallbacks)
{
    // Film covers short arrays, missing fields and values out of range, Wide the upper limit and
    // bad shapeHome entries, and the second Film a count that is text instead of a number.
    ReadBusTemplateStoreText(R"({"tw_bus_templates_version": 1, "defaultLayout": "Film",
      "templates": [
        {"name": "Film", "busCount": 4, "busOrder": [3, 2],
         "buses": [
           {"name": "Dialogue bus with a name far longer than thirty-one bytes", "targetLUFS": 0,
            "slots": [{"n": 0}, {"fmt": 2}, {"n": 40, "label": "A label that runs past twenty-three"}, {"n": 1, "fmt": 9}]},
           {"name": "FX", "targetLUFS": -100, "colorIdx": 7},
           {"name": "Amb"}
         ]},
        {"busCount": 2},
        {"name": "Wide", "busCount": 99, "shapeHome": [20, -1, "x", 3, 4, 5, 6]},
        {"name": "Film", "busCount": "two"}
      ]})");
    EXPECT_EQ(g_busTemplatesStoreVersion, 1);
    EXPECT_EQ(g_defaultBusTemplate, "Film");
    ASSERT_EQ(g_busTemplates.size(), 3u); // the nameless one is dropped, equal names are kept

    const BusTemplate& film = g_busTemplates[0];
    EXPECT_EQ(film.busCount, 4);
    EXPECT_EQ(film.busOrder[0], 0); // fewer order entries than buses: identity
    EXPECT_EQ(film.busOrder[1], 1);
    const int32_t homes[7] = {0, 1, 1, 3, 0, 0, 3};
    for (int s = 0; s < 7; s++) EXPECT_EQ(film.shapeHome[s], homes[s]) << s;
    EXPECT_EQ(Name(film.buses[0]), "Dialogue bus with a name far lo"); // 31 bytes
    // Targets are held between -60 and -6: 0 becomes -6 and -100 becomes -60. A bus without a
    // target gets -24, not a limit.
    EXPECT_EQ(film.buses[0].targetLUFS, -6.0f);
    EXPECT_EQ(film.buses[1].targetLUFS, -60.0f);
    EXPECT_EQ(film.buses[2].targetLUFS, -24.0f);
    EXPECT_EQ(film.buses[0].colorIdx, 0); // without colorIdx: its own index
    EXPECT_EQ(film.buses[1].colorIdx, 7);
    EXPECT_EQ(film.buses[2].colorIdx, 2);
    EXPECT_EQ(film.buses[3].colorIdx, 0); // beyond the array: defaults, no slots
    EXPECT_EQ(film.buses[3].slotCount, 0);
    ASSERT_EQ(film.buses[0].slotCount, 2); // "n" 0 and a missing "n" are dropped
    // This is the third slot of the text, moved up by the two dropped ones. Its n of 40 is cut to
    // 32, its missing fmt becomes 1 and its label keeps 23 bytes. In the next slot, fmt 9 is cut
    // to 3.
    EXPECT_EQ(film.buses[0].slots[0].n, 32);
    EXPECT_EQ(film.buses[0].slots[0].fmt, 1);
    EXPECT_STREQ(film.buses[0].slots[0].label, "A label that runs past ");
    EXPECT_EQ(film.buses[0].slots[1].fmt, 3);

    const BusTemplate& wide = g_busTemplates[1];
    EXPECT_EQ(wide.busCount, 16);
    // With 16 buses the highest index is 15, so 20 becomes 15 and -1 becomes 0. The text entry
    // also becomes 0, not the 1 that Film gets at that position without a shapeHome.
    const int32_t wideHomes[7] = {15, 0, 0, 3, 4, 5, 6};
    for (int s = 0; s < 7; s++) EXPECT_EQ(wide.shapeHome[s], wideHomes[s]) << s;
    EXPECT_EQ(g_busTemplates[2].busCount, 3);

    // The writer's text reads back to the same text.
    const std::string text = BusTemplatesText(g_busTemplates, g_defaultBusTemplate);
    g_busTemplates.clear();
    ReadBusTemplateStoreText(text);
    EXPECT_EQ(BusTemplatesText(g_busTemplates, g_defaultBusTemplate), text);
}

TEST_F(StoreTest, MigratesDeliveryTemplates)
{
    BusTemplate stored;
    stored.name = "Taken";
    g_busTemplates.push_back(stored);
    std::string twenty;
    for (int i = 0; i < 20; i++) twenty += std::string(i ? "," : "") + "{\"n\": 1}";
    std::string ten;
    for (int i = 0; i < 10; i++) ten += std::string(i ? "," : "") + "{\"n\": 2, \"fmt\": " + std::to_string(i % 4) + "}";
    // A busMap entry names the section where a bus starts, and the bus runs on to the next start.
    // In Split, A starts at 0 and B at 2, so the five sections divide into 2 and 3 slots whatever
    // the order of the entries; section 9 does not exist and adds no bus. Without usable entries,
    // as in Three, a section becomes a bus of its own.
    const std::string older = R"({"templates": [
        {"name": "Taken", "sections": [{"n": 2}]},
        {"name": "Three", "sections": [{"name": "Dx", "n": 1, "fmt": 0}, {"n": 2}, {"n": 6, "fmt": 2}], "busMap": []},
        {"name": "Big", "sections": [)" + twenty + R"(]},
        {"name": "Split", "sections": [{"n":1},{"n":1},{"n":1},{"n":1},{"n":1}],
         "busMap": [{"bus": "B", "section": 2}, {"bus": "A", "section": 0}, {"bus": "Z", "section": 9}, {"bus": "", "section": 1}]},
        {"name": "Ten", "sections": [)" + ten + R"(], "busMap": [{"bus": "All", "section": 0}]},
        {"name": "Same", "sections": [{"n":1},{"n":1}], "busMap": [{"bus": "Y", "section": 0}, {"bus": "X", "section": 0}]},
        {"name": "Empty", "sections": [{"n": 0}, {"name": "no n"}]}
      ]})";
    testing::internal::CaptureStdout();
    const int migrated = MigrateDeliveryTemplatesText(older);
    const std::string said = testing::internal::GetCapturedStdout();
    // Three, Split, Ten and Same are counted. Taken is skipped without a message because the list
    // already holds that name, while Big and Empty are refused with one.
    EXPECT_EQ(migrated, 4);
    EXPECT_EQ(said, "[Layout] delivery template \"Big\" needs 20 busses (max 16) - NOT migrated. It remains in "
                    "tw_delivery_templates.json.\n"
                    "[Layout] delivery template \"Empty\" needs 0 busses (max 16) - NOT migrated. It remains in "
                    "tw_delivery_templates.json.\n");
    ASSERT_EQ(g_busTemplates.size(), 5u);

    const BusTemplate& three = g_busTemplates[1];
    EXPECT_EQ(three.name, "Three");
    ASSERT_EQ(three.busCount, 3);
    EXPECT_EQ(Name(three.buses[0]), "Dx");
    EXPECT_EQ(Name(three.buses[1]), "Section 2");
    EXPECT_EQ(Name(three.buses[2]), "Section 3");
    EXPECT_EQ(three.buses[2].slotCount, 1);
    EXPECT_EQ(three.buses[2].slots[0].n, 6);
    EXPECT_EQ(three.buses[2].slots[0].fmt, 2);
    EXPECT_EQ(three.buses[0].colorIdx, 102);
    EXPECT_EQ(three.buses[1].colorIdx, 105);
    EXPECT_EQ(three.buses[0].targetLUFS, -24.0f);

    const BusTemplate& split = g_busTemplates[2];
    ASSERT_EQ(split.busCount, 2);
    EXPECT_EQ(Name(split.buses[0]), "A");
    EXPECT_EQ(split.buses[0].slotCount, 2);
    EXPECT_EQ(Name(split.buses[1]), "B");
    EXPECT_EQ(split.buses[1].slotCount, 3);

    const BusTemplate& tenT = g_busTemplates[3];
    ASSERT_EQ(tenT.busCount, 3);
    // A bus takes at most 8 slots, so All keeps the first eight of its ten sections and the last
    // two become buses named after their position. The eighth slot has fmt 7 % 4 = 3.
    EXPECT_EQ(tenT.buses[0].slotCount, 8);
    EXPECT_EQ(tenT.buses[0].slots[7].fmt, 3);
    EXPECT_EQ(Name(tenT.buses[1]), "Section 9");
    EXPECT_EQ(Name(tenT.buses[2]), "Section 10");

    // Two pairs on one section: only the greater bus name holds it.
    const BusTemplate& same = g_busTemplates[4];
    ASSERT_EQ(same.busCount, 1);
    EXPECT_EQ(Name(same.buses[0]), "Y");
    EXPECT_EQ(same.buses[0].slotCount, 2);
}

TEST_F(StoreTest, MigrationRunsOnceAndWritesTheStore)
{
    // No files at all: nothing written, attempted again next time.
    LoadBusTemplateStore();
    EXPECT_EQ(g_busTemplatesStoreVersion, 0);
    EXPECT_FALSE(Files::Exists(StorePath()));

    ASSERT_TRUE(TestEnv::WriteBytes(OlderPath(), R"({"templates": [{"name": "Old", "sections": [{"n": 2, "fmt": 1}]}]})"));
    testing::internal::CaptureStdout();
    LoadBusTemplateStore();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Layout] migrated 1 delivery template into bus layouts (§4b)\n");
    EXPECT_EQ(g_busTemplatesStoreVersion, 1);
    ASSERT_EQ(g_busTemplates.size(), 1u);
    EXPECT_TRUE(Files::Exists(OlderPath())); // left in place

    // The store now has version 1: the older file is not read again.
    ASSERT_TRUE(TestEnv::WriteBytes(OlderPath(), R"({"templates": [{"name": "Newer", "sections": [{"n": 1}]}]})"));
    LoadBusTemplateStore();
    ASSERT_EQ(g_busTemplates.size(), 1u);
    EXPECT_EQ(g_busTemplates[0].name, "Old");

    // An older store version: migration again, but nothing new (name taken) is
    // still written back with version 1 and says nothing.
    ASSERT_TRUE(TestEnv::WriteBytes(StorePath(), R"({"templates": [{"name": "Newer"}]})"));
    // This store text has no version field, which is enough to start the migration again. The
    // silence shows that no template was added, and the version on disk shows that the store was
    // still written.
    testing::internal::CaptureStdout();
    LoadBusTemplateStore();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_busTemplatesStoreVersion, 1);
    EXPECT_NE(TestEnv::ReadBytes(StorePath()).find("\"tw_bus_templates_version\": 1"), std::string::npos);

    // Unparsable older text still counts as an attempt.
    std::remove(StorePath().c_str());
    ASSERT_TRUE(TestEnv::WriteBytes(OlderPath(), "\x01\x02 not json"));
    // With the store removed the load tries the older file again. Unlike a missing older file,
    // which left version 0 and no store, a damaged one ends with version 1 and an empty store on
    // disk.
    LoadBusTemplateStore();
    EXPECT_EQ(g_busTemplatesStoreVersion, 1);
    EXPECT_TRUE(g_busTemplates.empty());
    EXPECT_TRUE(Files::Exists(StorePath()));
}

TEST_F(StoreTest, AFailedWriteKeepsThePreviousStoreAndSaysSo)
{
    BusTemplate t;
    t.name = "Kept";
    g_busTemplates = {t};
    SaveBusTemplates();
    const std::string before = TestEnv::ReadBytes(StorePath());
    ASSERT_NE(before.find("Kept"), std::string::npos);

    g_busTemplates[0].name = "Lost";
    // Returning true makes the operation fail, here only renames. The hook is global and the
    // fixture does not reset it, so it must be cleared before the test ends; nothing between here
    // and the reset may return early.
    FileOps::g_faultHook = [](FileOps::Op op, const std::string&) { return op == FileOps::Op::Rename; };
    testing::internal::CaptureStdout();
    SaveBusTemplates();
    const std::string said = testing::internal::GetCapturedStdout();
    FileOps::g_faultHook = nullptr;
    EXPECT_EQ(said, "[Layout] bus template store write failed: " + StorePath() + "\n");
    // The old bytes survive because the new text only takes the store's place through the rename
    // that failed.
    EXPECT_EQ(TestEnv::ReadBytes(StorePath()), before);
}
