// The display list from a fake set of monitors: stable ids, names, refresh
// fallbacks, the main window's display and the test display.
#include "picture/PictureOutputDisplays.h"
#include "picture/PictureOutputEngine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Runs the display enumeration against a hand-written monitor list instead of the machine's own
// screens. The fixture installs a hook that returns this list, so a test fills the list first and
// then calls PE_EnumerateDisplays, which reads it through the hook. The list and the environment
// switch outlive a single test, so both are reset between tests.
std::vector<OutputWindow::Monitor> s_fakeMonitors;
std::vector<OutputWindow::Monitor> FakeMonitors() { return s_fakeMonitors; }

OutputWindow::Monitor Mon(const char* name, int x, int y, int w, int h, int hz, bool primary = false,
                          bool main = false)
{
    OutputWindow::Monitor m;
    m.name = name;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.refreshHz = hz;
    m.primary = primary;
    m.holdsMainWindow = main;
    return m;
}

struct PictureDisplaysTest : ::testing::Test {
    void SetUp() override
    {
        pe::g_monitorsForTests = FakeMonitors;
        // The environment belongs to the whole process: a switch inherited from the shell would
        // add an extra display to the counts expected here.
        unsetenv(pe::kTestDisplayEnv);
    }
    void TearDown() override
    {
        pe::g_monitorsForTests = nullptr;
        s_fakeMonitors.clear();
        unsetenv(pe::kTestDisplayEnv);
    }
};

} // namespace

TEST_F(PictureDisplaysTest, IdsAreStableAndTellMonitorsOfOneNameApart)
{
    // The first two share a name but differ in position and size, and the third has no name at
    // all, so the name alone cannot supply distinct, nonzero ids.
    s_fakeMonitors = {Mon("DP-1", 0, 0, 2560, 1440, 60, true, true), Mon("DP-1", 1920, 0, 1920, 1080, 24),
                      Mon("", 0, 1440, 1920, 1080, 0)};
    PictureDisplay d[16];
    ASSERT_EQ(PE_EnumerateDisplays(d, 16), 3);
    // The id is kept in the preferences: the same monitor in the same place
    // must give the same number in every run of every build.
    EXPECT_EQ(d[1].id, 0x9a22acf4198e90c7ull);
    EXPECT_NE(d[0].id, d[1].id);
    EXPECT_NE(d[2].id, 0u);
    PictureDisplay again[16];
    ASSERT_EQ(PE_EnumerateDisplays(again, 16), 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(again[i].id, d[i].id);

    // Two hash results are moved up by one: 0 becomes 1, so no id is 0, and the test display's own
    // id becomes the next number, so a real monitor cannot take it. Other values, such as 12345,
    // pass unchanged.
    EXPECT_EQ(pe::DisplayIdFromHash(0), 1u);
    EXPECT_EQ(pe::DisplayIdFromHash(pe::kTestDisplayId), pe::kTestDisplayId + 1);
    EXPECT_EQ(pe::DisplayIdFromHash(12345), 12345u);
    EXPECT_EQ(pe::kTestDisplayId, 0x5457546573745749ull); // "TWTestWI"
}

TEST_F(PictureDisplaysTest, RecordsCarryNamesSizesAndFallbacks)
{
    const std::string longName(100, 'N');
    // One monitor per case: a name gets its one-based place added, an empty name becomes the place
    // alone, and 100 letters are cut to 63.
    s_fakeMonitors = {Mon("HDMI-A-1", 0, 0, 2560, 1600, 60, true, true), Mon("", 2560, 0, 1920, 1080, 0),
                      Mon(longName.c_str(), 4480, 0, 3840, 2160, 24)};
    PictureDisplay d[16];
    ASSERT_EQ(PE_EnumerateDisplays(d, 16), 3);
    EXPECT_STREQ(d[0].name, "HDMI-A-1 (display 1)");
    EXPECT_STREQ(d[1].name, "Display 2");
    EXPECT_EQ(strlen(d[2].name), 63u);
    EXPECT_EQ(d[0].refreshHz, 60.0);
    EXPECT_EQ(d[1].refreshHz, 60.0); // none reported
    EXPECT_EQ(d[2].refreshHz, 24.0);
    EXPECT_EQ(d[1].x, 2560);
    EXPECT_EQ(d[1].width, 1920);
    EXPECT_EQ(d[1].height, 1080);
    EXPECT_TRUE(d[0].hasMainWindow);
    EXPECT_TRUE(d[0].isMainDisplay);
    EXPECT_FALSE(d[1].hasMainWindow);
    EXPECT_FALSE(d[1].isMainDisplay);

    // A capacity of zero or less yields 0. With room for 2 of the 3 monitors the result is 2, the
    // number of records written and not the number connected.
    EXPECT_EQ(PE_EnumerateDisplays(d, 0), 0);
    EXPECT_EQ(PE_EnumerateDisplays(d, -3), 0);
    EXPECT_EQ(PE_EnumerateDisplays(d, 2), 2);
}

TEST_F(PictureDisplaysTest, TestDisplayOnlyWithItsSwitch)
{
    s_fakeMonitors = {Mon("screen", 0, 0, 1920, 1080, 0, true, true)};
    PictureDisplay d[16];
    EXPECT_EQ(PE_EnumerateDisplays(d, 16), 1);
    // Set between two calls in one test: the count going from 1 to 2 shows that the switch is read
    // on each enumeration and not remembered.
    setenv(pe::kTestDisplayEnv, "1", 1);
    ASSERT_EQ(PE_EnumerateDisplays(d, 16), 2);
    // The test display comes after the real monitors, so index 0 still holds the real one.
    EXPECT_EQ(d[1].id, pe::kTestDisplayId);
    EXPECT_EQ(d[1].width, pe::kTestDisplayWidth);
    EXPECT_EQ(d[1].height, pe::kTestDisplayHeight);
    EXPECT_FALSE(d[1].hasMainWindow);
    EXPECT_NE(d[0].id, pe::kTestDisplayId);
    // A full list leaves it out rather than dropping a real monitor.
    EXPECT_EQ(PE_EnumerateDisplays(d, 1), 1);
    EXPECT_NE(d[0].id, pe::kTestDisplayId);
}
