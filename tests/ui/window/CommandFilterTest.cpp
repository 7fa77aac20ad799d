// The intake's filters: which commands an export, a drag and a blocking job
// let through, and the one message they give.
#include "tests/support/TestSession.h"

#include "model/UIState.h"
#include "ui/window/Commands.h"

#include <gtest/gtest.h>

TEST(CommandFilter, ExportDragAndBusy)
{
    // Per command: during an export, a drag, a blocking job. p passes,
    // d is dropped silently, m is refused with the export message.
    struct Row {
        int32_t cmd;
        const char* expect;
    };
    const Row rows[] = {
        {1, "ppp"},  {2, "ppp"},  {3, "mdd"},  {4, "mdd"},  {5, "mdd"},  {6, "ppd"},  {7, "mdd"},  {8, "mdd"},
        {9, "pdd"},  {10, "ppd"}, {11, "mdp"}, {12, "mdd"}, {13, "mdd"}, {14, "mdd"}, {15, "mdd"}, {16, "ppp"},
        {17, "ppp"}, {18, "ppp"}, {19, "ppp"}, {20, "pdd"}, {21, "pdd"}, {22, "mdd"}, {23, "mdd"}, {24, "mdd"},
        {25, "mdd"}, {26, "mdd"}, {27, "mdd"}, {28, "mdd"}, {29, "mdd"}, {30, "mdd"}, {31, "mdd"}, {35, "mdd"},
        {36, "mdd"}, {37, "mdd"}, {38, "mdd"}, {39, "mdd"}, {40, "mdd"}, {41, "mdd"}, {42, "ppd"}, {43, "mdd"},
        {44, "mdd"}, {45, "pdp"}, {46, "pdp"}, {47, "pdp"}, {48, "pdp"}, {49, "ppp"}, {50, "mdd"}, {51, "mdd"},
        {52, "mdd"}, {53, "mdd"}, {54, "ppp"}, {57, "ppp"}, {60, "ppp"}, {64, "ppp"}, {65, "mdd"}, {66, "mdd"},
        {67, "mdd"}, {68, "ppp"}, {69, "mdd"}, {70, "pdd"}, {71, "pdd"}, {72, "mdd"}, {1003, "mdd"},
        {2005, "mdd"}, {3001, "mdd"},
    };
    for (const Row& r : rows)
        for (int k = 0; k < 3; k++) {
            ResetSessionForTest();
            Commands::Activity a;
            a.exportRunning = k == 0;
            a.dragging = k == 1;
            a.busy = k == 2;
            const int32_t got = Commands::Filter(r.cmd, a);
            const char want = r.expect[k];
            EXPECT_EQ(got, want == 'p' ? r.cmd : 0) << r.cmd << " case " << k;
            EXPECT_EQ(ui.statusText, want == 'm' ? Commands::kExportRefusal : "") << r.cmd << " case " << k;
        }
    // Nothing running: everything passes, nothing is said.
    ResetSessionForTest();
    EXPECT_EQ(Commands::Filter(8, {}), 8);
    EXPECT_EQ(Commands::Filter(0, {true, true, true}), 0);
    EXPECT_EQ(ui.statusText, "");
}
