#include "platform/ModalLoop.h"

#include "platform/Seams.h"
#include "platform/Window.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>

namespace ModalLoop {

float (*g_zoom)() = nullptr;
bool (*g_abortCheck)() = nullptr;
std::function<void(int frame)> g_beforeFrameForTests;
void (*g_waitEvents)(double seconds) = Window::WaitEvents;

namespace {

int s_depth = 0;
bool s_frameRequested = false;
double s_secondsInLoops = 0.0;

// Frames drawn after the last input, so hover and release states settle.
constexpr int kSettleFrames = 3;
// The longest wait between frames while something moves (the caret, a
// held item) and while nothing does; a worker's wake ends either at once.
constexpr double kBusyWait = 1.0 / 60.0;
constexpr double kIdleWait = 0.5;

// A context that draws with the main context's fonts, style, key map and
// back ends. The back ends keep their state per context in the IO's user
// data; lending the main context's to this one sends the window's input here
// and renders through the same GL objects and font texture.
ImGuiContext* MakeNestedContext(ImGuiContext* outer)
{
    ImGuiIO& oio = ImGui::GetIO();
    const ImGuiStyle style = ImGui::GetStyle();
    ImGuiContext* ctx = ImGui::CreateContext(oio.Fonts);
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags = oio.ConfigFlags;
    io.BackendFlags = oio.BackendFlags;
    memcpy(io.KeyMap, oio.KeyMap, sizeof io.KeyMap);
    io.BackendPlatformUserData = oio.BackendPlatformUserData;
    io.BackendRendererUserData = oio.BackendRendererUserData;
    io.BackendPlatformName = oio.BackendPlatformName;
    io.BackendRendererName = oio.BackendRendererName;
    io.GetClipboardTextFn = oio.GetClipboardTextFn;
    io.SetClipboardTextFn = oio.SetClipboardTextFn;
    io.ClipboardUserData = oio.ClipboardUserData;
    io.FontDefault = oio.FontDefault;
    io.FontGlobalScale = oio.FontGlobalScale;
    io.ConfigInputTextCursorBlink = oio.ConfigInputTextCursorBlink;
    io.ConfigWindowsMoveFromTitleBarOnly = oio.ConfigWindowsMoveFromTitleBarOnly;
    io.KeyRepeatDelay = oio.KeyRepeatDelay;
    io.KeyRepeatRate = oio.KeyRepeatRate;
    io.MouseDoubleClickTime = oio.MouseDoubleClickTime;
    ImGui::GetStyle() = style;
    (void)outer;
    return ctx;
}

void DestroyNestedContext(ImGuiContext* ctx, ImGuiContext* outer)
{
    ImGuiIO& io = ImGui::GetIO();
    // Nothing the loop's input left behind reaches the main context.
    Window::DiscardInput();
    io.BackendPlatformUserData = nullptr;
    io.BackendRendererUserData = nullptr;
    ImGui::SetCurrentContext(outer);
    ImGui::DestroyContext(ctx);
    ImGui::SetCurrentContext(outer);
}

} // namespace

bool Active() { return s_depth > 0; }

double SecondsInLoops() { return s_secondsInLoops; }

void RequestFrame() { s_frameRequested = true; }

End Run(const std::function<bool()>& frame)
{
    ImGuiContext* outer = ImGui::GetCurrentContext();
    if (!outer || !Window::IsOpen() || !ImGui::GetIO().BackendPlatformUserData ||
        !ImGui::GetIO().BackendRendererUserData)
        return End::NoWindow;

    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const bool atlasLocked = atlas->Locked;
    const bool inputDropped = Window::InputDropped();
    int fbw = 0, fbh = 0;
    Window::FramebufferSize(fbw, fbh);
    // What the screen shows now: the frame that called us has not drawn yet.
    void* still = Window::ScreenSnapshotTexture(fbw, fbh);

    ImGuiContext* ctx = MakeNestedContext(outer);
    // The main window may hold its input back (a blocking job); the loop
    // needs its own.
    Window::SetInputDropped(false);
    Window::DiscardInput();
    const double startedAt = Seams::MonoSeconds();
    s_depth++;

    End end = End::Done;
    int settle = kSettleFrames;
    for (int n = 0;; n++) {
        if (g_abortCheck && g_abortCheck()) {
            end = End::Aborted;
            break;
        }
        if (Window::CloseRequestPending()) {
            end = End::Closed;
            break;
        }
        if (g_beforeFrameForTests)
            g_beforeFrameForTests(n);
        const bool input = Window::PendingInput() > 0;
        s_frameRequested = false;

        Window::BeginFrame();
        Window::ApplyZoom(g_zoom ? g_zoom() : 1.0f);
        ImGui::NewFrame();
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        ImDrawList* bg = ImGui::GetBackgroundDrawList();
        if (still)
            bg->AddImage(still, ImVec2(0, 0), size, ImVec2(0, 1), ImVec2(1, 0)); // GL rows run bottom up
        bg->AddRectFilled(ImVec2(0, 0), size, IM_COL32(0, 0, 0, 110));
        const bool more = frame();
        const ImGuiIO& io = ImGui::GetIO();
        const bool moving = ImGui::IsAnyItemActive() || io.WantTextInput || ImGui::IsAnyMouseDown() ||
                            io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f || io.MouseWheel != 0.0f;
        ImGui::Render();
        const float clear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        Window::Render(clear);
        Window::Present();
        if (!more)
            break;

        settle = input || moving ? kSettleFrames : settle - 1;
        if (s_frameRequested)
            g_waitEvents(0.0);
        else
            g_waitEvents(settle > 0 ? kBusyWait : kIdleWait);
    }

    s_depth--;
    if (s_depth == 0)
        s_secondsInLoops += std::max(0.0, Seams::MonoSeconds() - startedAt);
    DestroyNestedContext(ctx, outer);
    if (inputDropped)
        Window::SetInputDropped(true);
    // Keys held when the loop started were released to the loop's context;
    // the main context would otherwise keep them down.
    Window::DiscardInput();
    atlas->Locked = atlasLocked;
    if (still)
        Window::ReleaseTexture(still);
    return end;
}

} // namespace ModalLoop
