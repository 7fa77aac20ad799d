#include "export/BounceJob.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"

#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

namespace {

TEST(Bounce, RefusedWithoutBuildOrSelection)
{
    ResetSessionForTest();
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    eng.built = false;
    ui.selectedEvents = {0};
    BounceSelectionToClip();
    EXPECT_FALSE(ui.busyRunning.load());
    eng.built = true;
    ui.selectedEvents = {5};
    BounceSelectionToClip();
    EXPECT_FALSE(ui.busyRunning.load());
}

TEST(Bounce, FailedRenderIsReportedAndKeepsEvents)
{
    ResetSessionForTest();
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    eng.AddEvent(2.0f, ShapeType::Spot, 0.5f);
    eng.built = true;
    ui.selectedEvents = {0, 1};
    BounceSelectionToClip();
    ASSERT_TRUE(ui.busyRunning.load());
    EXPECT_STREQ(ui.busyLabel, "Bouncing\xE2\x80\xA6");
    EXPECT_TRUE(Files::IsDirectory(GetUserContentDir() + "/Bounces"));
    while (ui.busyRunning.load())
        ui.PollBusyWork();
    EXPECT_EQ(eng.events.size(), 2u);
    EXPECT_EQ(ui.statusText.rfind("Bounce failed - ", 0), 0u) << ui.statusText;
}

} // namespace
