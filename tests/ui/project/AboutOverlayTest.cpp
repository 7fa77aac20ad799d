// The About card: where the legal link leads, pixel snapping, and that any
// click closes it (the link's also opens the notices).
#include "ui/project/AboutOverlay.h"

#include "model/UIState.h"
#include "platform/Files.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

TEST(AboutOverlay, LegalLinkLeadsToTheLegalFolderOrTheResourcesFolder)
{
    const std::string dir = TestEnv::MakeScratchDir("res");
    EXPECT_EQ(About::LegalPath(dir), dir);
    ASSERT_TRUE(Files::MakeDirs(dir + "/Legal"));
    EXPECT_EQ(About::LegalPath(dir), dir + "/Legal");
}

TEST(AboutOverlay, CardSitsOnWholeDevicePixels)
{
    const struct {
        float w, h, scale, x, y;
    } cases[] = {
        {1281.0f, 801.0f, 1.0f, 431.0f, 238.0f}, // 430.5 and 237.5 round away from zero
        {1281.0f, 801.0f, 2.0f, 430.5f, 237.5f},
        {1280.25f, 800.0f, 2.0f, 430.0f, 237.0f},
        {1281.0f, 801.0f, 0.0f, 431.0f, 238.0f}, // no scale counts as 1
    };
    for (const auto& c : cases) {
        const ImVec2 o = About::CardOrigin(ImVec2(c.w, c.h), c.scale);
        EXPECT_FLOAT_EQ(o.x, c.x) << c.w << " at " << c.scale;
        EXPECT_FLOAT_EQ(o.y, c.y) << c.h << " at " << c.scale;
    }
}

TEST(AboutOverlay, AnyClickClosesItAndTheLinkAlsoOpensTheNotices)
{
    ImGuiHarness h;
    const std::string res = TestEnv::MakeScratchDir("res");
    ASSERT_TRUE(Files::MakeDirs(res + "/Legal"));
    ui.resourcePath = res;
    ui.appVersion = "1.2.3";
    std::vector<std::string> opened;
    ui.openFile = [&](const std::string& p) { opened.push_back(p); };

    // Outside the card.
    ui.aboutOpen = true;
    h.Frame([] { DrawAboutOverlay(); });
    h.Click(5.0f, 5.0f, [] { DrawAboutOverlay(); });
    EXPECT_FALSE(ui.aboutOpen);

    // On the card, away from the link.
    ui.aboutOpen = true;
    h.Frame([] { DrawAboutOverlay(); });
    const ImVec4 card = About::CardRect();
    h.Click(card.x + 20.0f, card.y + 20.0f, [] { DrawAboutOverlay(); });
    EXPECT_FALSE(ui.aboutOpen);
    EXPECT_TRUE(opened.empty());

    // On the link: it opens the Legal folder in the same frame.
    ui.aboutOpen = true;
    for (int y = (int)card.y + 142; y < (int)card.w && opened.empty(); y += 3) {
        h.Frame([] { DrawAboutOverlay(); });
        ui.aboutOpen = true;
        h.Click((card.x + card.z) * 0.5f, (float)y, [] { DrawAboutOverlay(); });
    }
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], res + "/Legal");
    EXPECT_FALSE(ui.aboutOpen);
    ui.openFile = nullptr;
}

} // namespace
