// The Trace tab's import bar drawn headless: when the Import button takes a
// click, what the preview button plays and stops, its glyph colour and its
// tooltips.
#include "ui/panels/TraceImport.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/EventPreset.h"
#include "model/UIState.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Theme.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

extern AudioMixerState mixer;

namespace {

class TraceImportBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSessionForTest();
        TraceImport::ResetForTests();
        ApplyTheme(1);
        g_eventPresets.resize(1);
        std::snprintf(g_eventPresets[0].name, sizeof g_eventPresets[0].name, "Bar Test Door");
    }
    void TearDown() override
    {
        mixer.previewEnd.store(0);
        std::error_code ec;
        if (!g_eventPresets.empty())
            std::filesystem::remove(GetRecipePreviewPath(g_eventPresets[0]), ec);
        g_eventPresets.clear();
        ui.exportRunning = false;
        TraceImport::ResetForTests();
        ResetSessionForTest();
    }

    // Draws the bar and keeps what a click handed back.
    void Draw(int32_t count)
    {
        h.Frame([&] { TraceImport::DrawImportBar(10.0f, 40.0f, count, clicked); });
    }
    void ClickAt(const float r[4], int32_t count)
    {
        clicked = nullptr;
        const float x = (r[0] + r[2]) * 0.5f, y = (r[1] + r[3]) * 0.5f;
        h.Click(x, y, [&] { TraceImport::DrawImportBar(10.0f, 40.0f, count, clicked); });
    }
    // The tooltip shown last frame, measured: its text is one of two labels
    // of different widths.
    static bool TooltipShows(const char* text)
    {
        for (ImGuiWindow* w : GImGui->Windows)
            if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active && !w->Hidden)
                return std::fabs(w->ContentSize.x - ImGui::CalcTextSize(text).x) < 0.5f;
        return false;
    }
    std::string WritePreview(double seconds)
    {
        const std::string path = GetRecipePreviewPath(g_eventPresets[0]);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        return WavFixture::WriteFloat(path, 2, 8000, seconds, [](int64_t f, int ch) {
            return ch == 0 ? 0.2f * (float)((f % 40) - 20) / 20.0f : 0.0f;
        });
    }

    ImGuiHarness h{ImVec2(600, 80)};
    std::function<void()> clicked;
};

TEST_F(TraceImportBarTest, ImportButtonTakesAClickOnlyWithSomethingToImportAndNothingBlocking)
{
    struct Case {
        int32_t count;
        bool exportRunning;
        bool takesClick;
    };
    const Case cases[] = {{3, false, true}, {0, false, false}, {3, true, false}};
    for (const Case& c : cases) {
        ui.exportRunning = c.exportRunning;
        Draw(c.count);
        const float* r = TraceImport::g_barFrame.importButton;
        ASSERT_GT(r[2], r[0]);
        ClickAt(r, c.count);
        EXPECT_EQ((bool)clicked, c.takesClick) << "count " << c.count << " export " << c.exportRunning;
    }
}

TEST_F(TraceImportBarTest, PreviewButtonPlaysAndStopsTheRecipePreview)
{
    // Without a preview file the glyph is dim and the click plays nothing.
    TraceImport::ChooseRecipe(0);
    Draw(1);
    const uint32_t dim = (Col::TextDim & ~IM_COL32_A_MASK) | ((ImU32)96 << IM_COL32_A_SHIFT);
    EXPECT_EQ(TraceImport::g_barFrame.previewGlyphColour, dim);
    ClickAt(TraceImport::g_barFrame.preview, 1);
    ASSERT_TRUE(clicked);
    clicked();
    EXPECT_FALSE(mixer.PreviewActive());

    // With one: full text colour, and a 90 s stereo file plays as 60 s of mono.
    WritePreview(90.0);
    Draw(1);
    EXPECT_EQ(TraceImport::g_barFrame.previewGlyphColour, (uint32_t)Col::Text);
    EXPECT_FALSE(TraceImport::g_barFrame.previewPlaying);
    ClickAt(TraceImport::g_barFrame.preview, 1);
    ASSERT_TRUE(clicked);
    clicked();
    ASSERT_TRUE(mixer.PreviewActive());
    const int slot = mixer.previewReadSlot.load();
    EXPECT_EQ(mixer.previewChannels[slot], 1);
    EXPECT_EQ(mixer.previewSlots[slot].size(), (size_t)60 * 8000);

    // Hovering says what a click does; the glyph shows stop while it plays.
    h.MoveMouse((TraceImport::g_barFrame.preview[0] + TraceImport::g_barFrame.preview[2]) * 0.5f,
                (TraceImport::g_barFrame.preview[1] + TraceImport::g_barFrame.preview[3]) * 0.5f);
    Draw(1);
    Draw(1); // a tooltip shows from its second frame, once it has its size
    EXPECT_TRUE(TraceImport::g_barFrame.previewPlaying);
    EXPECT_TRUE(TooltipShows("Stop preview"));

    ClickAt(TraceImport::g_barFrame.preview, 1);
    ASSERT_TRUE(clicked);
    clicked();
    EXPECT_FALSE(mixer.PreviewActive());
    Draw(1);
    Draw(1);
    EXPECT_FALSE(TraceImport::g_barFrame.previewPlaying);
    EXPECT_TRUE(TooltipShows("Preview recipe"));
}

} // namespace
