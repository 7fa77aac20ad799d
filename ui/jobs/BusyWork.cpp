/*
 * Draws the progress card of a blocking job and drives the frames in which it is shown. BusyFrame
 * advances the job and draws the card over a snapshot of the window; DrawBusyOverlays draws it
 * over the live interface instead, and fades it out once the job has ended. Both go through
 * DrawBlockingProgress, which reads progress from ui and the mixer and takes its text from
 * BusyDetailText. File-level state remembers whether the card was seen, when its fade began and
 * where it was last drawn. InstallBusyWork sets up the frame-driven mode and the hook that resets
 * input and posts the build report.
 */
#include "ui/jobs/BusyWork.h"

#include "audio/cache/AudioMixerState.h"
#include "library/LibraryState.h"
#include "model/BusyWork.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "platform/Seams.h"
#include "ui/jobs/BuildReport.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

bool g_heldShown = false;    // the card was drawn during this busy period
double g_heldEndAt = -1.0;   // when the card began to fade after the job
double g_heldPulseAt = -1e9; // the last click outside the card
ImVec4 g_cardRect;            // the card as last drawn

// Forgets keys held or typed while the window was frozen, so they do not act.
void ResetGuiInput()
{
    ImGui::ClearActiveID();
    ImGuiIO& io = ImGui::GetIO();
    io.ClearInputKeys();
    io.ClearInputCharacters();
    // Dear ImGui marks a key that is not down with a negative duration; 0 would count as just
    // pressed.
    for (float& d : io.KeysDownDuration)
        d = -1.0f;
    for (bool& b : io.MouseDown)
        b = false;
}

// Draws a faint track, the progress arc over it, and five shrinking rings inside. The arc's eased
// value is static and restarts at 0 when startedAt changes, so a new job does not begin at the
// previous one's end.
void DrawLogoRings(ImDrawList* list, ImVec2 c, float p, double now, double startedAt)
{
    static float s_shown = 0.0f;
    static double s_for = -1.0;
    if (s_for != startedAt) {
        s_for = startedAt;
        s_shown = 0.0f;
    }
    // 6.16 is just short of a full turn; the closed flag draws the last segment back to the start.
    // Stopping there avoids a doubled point at the seam.
    list->PathArcTo(c, 31.5f, 0.0f, 6.16f, 50);
    list->PathStroke(IM_COL32(255, 255, 255, 40), ImDrawFlags_Closed, 2.0f);
    if (p >= 0.0f) {
        // The easing follows real time, about 5 percent of the gap per frame at 60 frames a
        // second. The cap of 0.1 s limits one step to about 26 percent after a long stall.
        const float dt = std::min(ImGui::GetIO().DeltaTime, 0.1f);
        s_shown += (1.0f - std::exp(-3.0f * dt)) * (p - s_shown);
        if (s_shown > 0.002f) {
            // Starts at twelve o'clock and runs clockwise, since y points down: a shown value of
            // 0.25 ends at three o'clock.
            const float a0 = -IM_PI / 2.0f;
            list->PathArcTo(c, 32.0f, a0, a0 + std::min(s_shown, 1.0f) * 2.0f * IM_PI, 51);
            list->PathStroke(IM_COL32(255, 255, 255, 235), 0, 2.0f);
        }
    }
    for (int j = 0; j < 5; j++) {
        // Each ring lives 4 seconds and the five are 0.8 seconds apart, so one begins as another
        // vanishes.
        double phase = j / 5.0 + now * 0.25;
        phase -= std::floor(phase);
        // Shrinks by a constant ratio rather than a constant step: 27.52 at phase 0, about 10.3 at
        // 0.5, 3.84 at 1.
        const float R = 27.52f * std::pow(3.84f / 27.52f, (float)phase);
        // IM_PI is a float a little above pi: near the end of a ring's life
        // the sine dips below zero, and a power of it would be NaN.
        const int alpha = (int)(191.25 * std::pow(std::max(0.0, std::sin(phase * IM_PI)), 0.9));
        if (R < 0.5f || alpha <= 0)
            continue;
        // Keeps the rings near a common lowest point instead of a common centre; the smaller a
        // ring, the further its bottom is lifted, by up to about 2.4 px.
        const float cy = (c.y + 32.0f - 1.92f) - R - 0.1f * (27.52f - R);
        const int n = std::clamp((int)(1.6f * R), 48, 512);
        list->PathArcTo(ImVec2(c.x, cy), R - 0.5f, 0.0f, 2.0f * IM_PI * (n - 1) / n, n - 1);
        list->PathStroke(IM_COL32(255, 255, 255, alpha), ImDrawFlags_Closed, 2.0f);
    }
}

ImFont* FontOr(ImFont* f, ImFont* fallback) { return f ? f : fallback; }

} // namespace

// Builds the line under the label: a percentage when no events are counted, else the event and
// clip counts, then an estimate of the time left. A negative p with no events gives an empty text,
// and the card then centres the label alone.
std::string BusyDetailText(float p, int eventsDone, int eventsTotal, int clips, double elapsed, bool live)
{
    char buf[128];
    std::string text;
    if (eventsTotal < 1) {
        if (p >= 0.0f) {
            snprintf(buf, sizeof(buf), "%d%%", (int)std::lround(p * 100.0f));
            text = buf;
        }
    } else {
        // While live the done count is capped at the total; the fading card shows the total as
        // reached.
        const int i = live ? std::min(eventsDone, eventsTotal) : eventsTotal;
        snprintf(buf, sizeof(buf), "Event %d of %d, %d %s", i, eventsTotal, clips, clips == 1 ? "clip" : "clips");
        text = buf;
    }
    // Held back until 5 percent and 3 seconds have passed, because the estimate assumes a steady
    // pace and jumps about early on.
    if (live && p >= 0.05f && p < 0.999f && elapsed >= 3.0) {
        const double r = (1.0 - p) * elapsed / p;
        // Rounded up to steps of 5 seconds: half done after 12 seconds leaves 12, shown as "15 s
        // left". From 60 seconds it counts whole minutes, so 90 seconds read "2 min left".
        if (r < 60.0)
            snprintf(buf, sizeof(buf), "%d s left", std::max(5, (int)std::ceil(r / 5.0) * 5));
        else
            snprintf(buf, sizeof(buf), "%d min left", (int)std::ceil(r / 60.0));
        text = text.empty() ? std::string(buf) : text + ", " + buf;
    }
    return text;
}

ImVec4 BusyCardRect() { return g_cardRect; }

void InstallBusyWork()
{
    ui.busyFrameDriven = true;
    // Runs at the job's teardown; input is cleared before the report posts its notes.
    GetMainWindowHooks().busyTornDown = []() {
        ResetGuiInput();
        ReportBuildNotes();
    };
}

// Draws the dimmed background and the card into the given list. With live false it is the picture
// of a finished job: full progress, no Cancel button and no reaction to clicks.
void DrawBlockingProgress(ImDrawList* list, ImVec2 display, float alpha, bool live)
{
    const double now = Seams::MonoSeconds();
    float p = -1.0f;
    const int total = ui.busyEventsTotal.load();
    const int done = ui.busyEventsDone.load();
    // A finished job shows as full; otherwise a reported progress wins over the event count. With
    // neither, p stays -1 and only the track and the moving rings show.
    if (!live || ui.busyFinishedAt != 0.0)
        p = 1.0f;
    else if (ui.busyProgress.load() >= 0.0f)
        p = std::min(ui.busyProgress.load(), 1.0f);
    else if (total >= 1) {
        p = std::clamp((float)done / (float)total, 0.0f, 1.0f);
        if (!(p == p))
            p = 0.0f;
    }
    // Set before the alpha test, so frames in which the card is still invisible count as animating
    // too.
    ui.animating = true;
    if (!(alpha > 0.0f))
        return;
    // Reached only once the card is visible, so a job that ends before that leaves nothing to fade
    // out.
    if (live) {
        g_heldShown = true;
        g_heldEndAt = -1.0;
    }
    // Everything added from this vertex on is faded at the end; the snapshot drawn earlier into
    // the same list keeps its full opacity.
    const int vtx0 = list->VtxBuffer.Size;
    list->AddRectFilled(ImVec2(0, 0), display, IM_COL32(0, 0, 0, 80));

    const std::string detail =
        BusyDetailText(p, done, total, mixer.buildProgress.load(), now - ui.busyStartTime, live);
    const int preset = std::clamp(ui.fontPreset, 0, UIState::kFontPresets - 1);
    ImFont* labelFont = FontOr(ui.boldFonts ? ui.boldFontTable[preset][2] : ui.regularFontTable[preset][2],
                               ImGui::GetFont());
    ImFont* detailFont = FontOr(ui.regularFontTable[preset][0], labelFont);
    const float labelSize = labelFont->FontSize, detailSize = detailFont->FontSize;
    const float labelW = labelFont->CalcTextSizeA(labelSize, FLT_MAX, 0.0f, ui.busyLabel).x;
    const float detailW = detailFont->CalcTextSizeA(detailSize, FLT_MAX, 0.0f, detail.c_str()).x;
    // The button goes once cancelling was asked for or the job has finished, but its space stays,
    // since the layout below tests busyCancellable alone.
    const bool cancel = live && ui.busyCancellable && ui.busyFinishedAt == 0.0 && !ui.busyCancel.load();

    // The card never narrows while one job runs.
    static float s_width = 0.0f;
    static double s_widthFor = -1.0;
    // The start time identifies the job, so a new one may begin with a narrower card.
    if (s_widthFor != ui.busyStartTime) {
        s_widthFor = ui.busyStartTime;
        s_width = 0.0f;
    }
    // Text of at least 190, 102 for the rings and 20 for the right margin, plus 102 for the button
    // and its gap: a short label on a cancellable job gives 414.
    const float content =
        std::max({190.0f, labelW, detailW}) + 102.0f + (ui.busyCancellable ? 102.0f : 0.0f) + 20.0f;
    float w = std::min(std::max(display.x - 80.0f, 340.0f), content);
    w = std::round(std::max(w, s_width));
    s_width = w;
    const float textH = detail.empty() ? labelSize : labelSize + 5.0f + detailSize;
    // The height reserves the detail line even when there is none, so the card does not jump when
    // it appears.
    const float h = std::max(labelSize + 5.0f + detailSize, 64.0f) + 40.0f;
    const ImVec2 mn = SnapPx(ImVec2((display.x - w) * 0.5f, (display.y - h) * 0.5f));
    const ImVec2 mx(mn.x + w, mn.y + h);
    g_cardRect = ImVec4(mn.x, mn.y, mx.x, mx.y);
    DrawRaisedCard(list, mn, mx, Col::PopupBg | IM_COL32_A_MASK, 10.0f, false);

    // A click outside the card restarts a border flash that fades over 0.45 seconds.
    if (live && ImGui::IsMouseClicked(0) && !ImRect(mn, mx).Contains(ImGui::GetIO().MousePos))
        g_heldPulseAt = now;
    const float pulse = 1.0f - (float)(now - g_heldPulseAt) / 0.45f;
    if (live && pulse > 0.0f)
        list->AddRect(ImVec2(mn.x + 0.5f, mn.y + 0.5f), ImVec2(mx.x - 0.5f, mx.y - 0.5f),
                      (Col::Text & 0x00FFFFFFu) | ((ImU32)(pulse * 150.0f) << IM_COL32_A_SHIFT), 10.0f, 0, 1.5f);

    const float cy = std::round((mn.y + mx.y) * 0.5f);
    DrawLogoRings(list, ImVec2(mn.x + 52.0f, cy), p, now, ui.busyStartTime);

    const float left = mn.x + 102.0f;
    const float right = mx.x - 20.0f - (ui.busyCancellable ? 102.0f : 0.0f);
    const float top = std::round(cy - textH * 0.5f);
    const std::string label = FitWithEllipsisIn(labelFont, labelSize, ui.busyLabel, right - left);
    list->AddText(labelFont, labelSize, ImVec2(left, top), Col::Text, label.c_str());
    if (!detail.empty()) {
        const std::string d = FitWithEllipsisIn(detailFont, detailSize, detail.c_str(), right - left);
        list->AddText(detailFont, detailSize, ImVec2(left, top + std::round(labelSize + 5.0f)), Col::TextMid,
                      d.c_str());
    }

    if (cancel) {
        // These globals change how widgets are drawn everywhere, so they are set for this one
        // button and put back right after it.
        const CapFrameHook savedHook = g_frameHook;
        const bool savedCap = g_capMaterial;
        const ImU32 savedSurface = g_capSurface;
        g_frameHook = CapMaterialFrame;
        g_capMaterial = true;
        g_capSurface = Col::PopupBg;
        const float fh = ImGui::GetFrameHeight();
        ImGui::SetCursorScreenPos(SnapPx(ImVec2(mx.x - 20.0f - 84.0f, cy - fh * 0.5f)));
        if (Kit::Button("Cancel##busy", ImVec2(84.0f, 0.0f)))
            ui.busyCancel.store(true);
        g_frameHook = savedHook;
        g_capMaterial = savedCap;
        g_capSurface = savedSurface;
    }

    // Scales the alpha byte of each new vertex, so the whole card fades evenly without every draw
    // call having to know about it.
    if (alpha < 0.999f)
        for (int i = vtx0; i < list->VtxBuffer.Size; i++) {
            ImU32& c = list->VtxBuffer[i].col;
            const ImU32 a = (ImU32)((float)(c >> IM_COL32_A_SHIFT) * alpha);
            c = (c & ~IM_COL32_A_MASK) | (a << IM_COL32_A_SHIFT);
        }
}

// Advances the job by one step and, when that step calls for it, draws the frozen window. False
// means nothing was drawn here.
bool BusyFrame()
{
    const ImGuiIO& io = ImGui::GetIO();
    // Escape is not passed on while a text field or another active item may be using it.
    const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true) && !io.WantTextInput &&
                        !ImGui::IsAnyItemActive();
    const double now = Seams::MonoSeconds();
    if (!BusyWorkStep(now, escape))
        return false;

    // The frozen window: the image of the frame that stored the job, and the card.
    const ImVec2 display = io.DisplaySize;
    const bool interactive = ui.busyCancellable && ui.busyFinishedAt == 0.0;
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus |
                             ImGuiWindowFlags_NoSavedSettings;
    // With nothing to cancel, the window takes neither mouse nor keyboard navigation.
    if (!interactive)
        flags |= ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##busy", nullptr, flags);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The image is drawn with its vertical coordinate reversed, from 1 at the top to 0 at the
    // bottom.
    if (ui.busySnapshot)
        list->AddImage((ImTextureID)ui.busySnapshot, ImVec2(0, 0), display, ImVec2(0, 1), ImVec2(1, 0));
    DrawBlockingProgress(list, display, BusyCardAlpha(now, ui.busyStartTime), true);
    ImGui::End();
    ImGui::PopStyleVar(2);
    return true;
}

// Draws the live card while a build that shows its caching runs, and otherwise the fade after a
// card that was seen.
void DrawBusyOverlays()
{
    const double now = Seams::MonoSeconds();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    if (ui.busyRunning.load() && ui.buildCachingShown) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(display);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::Begin("##liveblock", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoBringToFrontOnFocus);
        // Raised each frame so that windows opened meanwhile do not cover the card.
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        DrawBlockingProgress(ImGui::GetWindowDrawList(), display, BusyCardAlpha(now, ui.busyStartTime), true);
        ImGui::End();
        ImGui::PopStyleVar();
        ImGui::PopStyleColor();
        return;
    }
    if (!g_heldShown || ui.busyRunning.load())
        return;
    // The fade starts at the first frame drawn after the job, not at the moment the job ended.
    if (g_heldEndAt < 0.0)
        g_heldEndAt = now;
    const double t = (now - g_heldEndAt) / 0.3;
    // After 0.15 of the 0.3 seconds the card is at half strength. It goes to the foreground list,
    // which belongs to no window and so blocks no clicks.
    if (t < 1.0) {
        DrawBlockingProgress(ImGui::GetForegroundDrawList(), display, (float)(1.0 - t), false);
        return;
    }
    g_heldShown = false;
    g_heldEndAt = -1.0;
}
