#include "app/AppViewController.h"
#include "app/AudioDiagLine.h"

#include "app/AppDelegate.h"
#include "app/DropIntake.h"
#include "app/FramePacing.h"
#include "app/Version.h"
#include "audio/generators/AlloyOutputCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/generators/ScatterAudioCache.h"
#include "library/LibraryState.h"
#include "model/MainWindowHooks.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/Desktop.h"
#include "platform/FilePanels.h"
#include "platform/PortalPanel.h"
#include "picture/PictureOutput.h"
#include "picture/VideoPacer.h"
#include "picture/VideoPlayer.h"
#include "platform/Files.h"
#include "platform/ModalLoop.h"
#include "platform/Resources.h"
#include "platform/Seams.h"
#include "platform/Window.h"
#include "ui/MainWindow.h"
#include "ui/jobs/BusyWork.h"
#include "ui/window/FrameUpkeep.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Theme.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

bool g_inDrawUI = false;
double g_lastInteractionTime = -1.0e9;
bool g_pictureDue = false;
bool g_uiTyping = false;
UIFrameStats g_uiFrameStats;

void UIFrameStats::CountFrame(double start, double ms, double gapMs)
{
    totalFrameMs += ms;
    if (ms > longestFrameMs)
        longestFrameMs = ms;
    if (lastFrameStart >= 0.0 && gapMs > longestGapMs)
        longestGapMs = gapMs;
    if (firstFrameStart < 0.0)
        firstFrameStart = start;
    if (periodStart < 0.0)
        periodStart = start;
    if (lastFrameStart >= 0.0 && gapMs > periodLongestGapMs)
        periodLongestGapMs = gapMs;
    periodWorkMs += ms;
    periodLongestFrameMs = ms > periodLongestFrameMs ? ms : periodLongestFrameMs;
    periodMeasured++;
    periodFrames++;
    lastFrameStart = start;
    frames++;
}

void UIFrameStats::FormatAndReset(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    const double elapsed = lastFrameStart - periodStart;
    if (periodFrames < 2 || !(elapsed > 0.0)) {
        snprintf(buffer, size, "ui[fps=n/a]");
    } else {
        const double n = periodMeasured > 0 ? (double)periodMeasured : 1.0;
        snprintf(buffer, size,
                 "ui[fps=%.1f work=%.1f/%.1fms gap=%.0fms pre=%.1f/%.1f evict=%.1f/%.1f panels=%.1f/%.1f tl=%.1f/%.1f]",
                 (double)(periodFrames - 1) / elapsed, periodWorkMs / n, periodLongestFrameMs, periodLongestGapMs,
                 pre.totalMs / n, pre.maxMs, evict.totalMs / n, evict.maxMs, panels.totalMs / n, panels.maxMs,
                 timeline.totalMs / n, timeline.maxMs);
    }
    // The next period starts at the last frame, which counts as its first.
    pre = evict = panels = timeline = Phase();
    periodFrames = lastFrameStart >= 0.0 ? 1 : 0;
    periodStart = lastFrameStart;
    periodMeasured = 0;
    periodWorkMs = periodLongestFrameMs = periodLongestGapMs = 0.0;
}

namespace AppViewController {

void (*g_waitEvents)(double seconds) = Window::WaitEvents;

namespace {

using namespace FramePacing;

Options s_options;
bool s_redraw = false;
GateState s_gate;
KeepAliveState s_keepAlive;
TimerList s_timers;
int s_blinkTick = 0;
double s_lastAudioUpkeepAt = -1.0e9;
double s_lastTrimAt = -1.0e9;
std::string s_lastDisplay;
float s_lastAuto = 1.0f;
float s_lastMinZoom = 0.0f;
int s_smokeResult = 0;
bool s_quitKey = false; // Ctrl+Q seen in the frame
bool s_imguiUp = false;
double s_modalAtLastStart = 0.0; // modal seconds counted when the last frame started

constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 720;
constexpr int kMinWidth = 960;
constexpr int kMinHeight = 540;

// The fonts of the resources folder (the built-in font when they are
// missing, said in the log) and the theme.
void SetupFontsAndStyle()
{
    ui.resourcePath = ResourcesDir();
    ui.appVersion = kAppVersion;
    const FontLoadReport report = LoadFonts(ui.resourcePath);
    for (const std::string& line : report.Messages())
        printf("[Init] %s\n", line.c_str());
    ApplyTheme(ClampTheme(g_currentTheme));
    SetupStyle();
}

// A hand-off the desktop did not take: said on the status line, no dialog.
void SayHandOffFailed(const std::string& what)
{
    if (!Desktop::HelperAvailable())
        ui.statusText = "Nothing here opens files for Tarnwell: xdg-open (xdg-utils) is not installed";
    else if (!what.empty())
        ui.statusText = what;
    else
        return;
    ui.statusSeconds = 6.0f;
}

// What the UI needs of the desktop goes through hooks, so the UI calls no
// platform interface. The panels are modal: each runs its own frames and
// returns the path within the frame that asked.
void InstallPlatformHooks()
{
    GetMainWindowHooks().framePhases = [](double titleDone, double evictMs, double panelsMs, double timelineMs) {
        UIFrameStats& st = g_uiFrameStats;
        // The eviction pass runs inside the pre-frame work; each is shown alone.
        if (st.frameStart >= 0.0)
            st.pre.Add(std::max(0.0, (titleDone - st.frameStart) * 1000.0 - evictMs));
        st.evict.Add(evictMs);
        st.panels.Add(panelsMs);
        st.timeline.Add(timelineMs);
    };
    ModalLoop::g_zoom = []() { return ui.interfaceZoom > 0.0f ? ui.interfaceZoom : 1.0f; };
    ModalLoop::g_abortCheck = []() { return g_quitSignal.load(std::memory_order_relaxed); };
    ui.chooseFolder = [](const char* message) { return FilePanels::ChooseFolder(message); };
    ui.openFileDialog = [](const char* title, const char* extensions) {
        return FilePanels::OpenFile(title, extensions);
    };
    ui.saveFileDialog = [](const char* title, const char* extension, const char* name) {
        return FilePanels::SaveFile(title, extension, name);
    };
    ui.exportSavePanelHook = []() { return FilePanels::ExportSave(ui.projectPath); };
    // The desktop's own chooser first, unless the preference asks for the
    // built-in browser; it falls back to the browser by itself.
    FilePanels::g_desktopPanel = [](const FilePanels::Request& r, std::string& path) {
        return ui.systemFileDialogs && PortalPanel::Show(r, path);
    };
    ui.revealInFinder = [](const std::string& path) {
        if (!Desktop::Reveal(path))
            SayHandOffFailed("Cannot show \"" + Files::BaseName(path) + "\": its folder is not there");
    };
    ui.openFile = [](const std::string& path) {
        if (!Desktop::OpenFile(path))
            SayHandOffFailed(Desktop::FileTypeAllowed(path) || Files::IsDirectory(path)
                                 ? std::string()
                                 : "Not opened: \"" + Files::BaseName(path) +
                                       "\" is not a kind of file Tarnwell hands to other programs");
    };
    ui.openURL = [](const std::string& url) {
        if (!Desktop::OpenUrl(url) && Desktop::UrlAllowed(url))
            SayHandOffFailed("");
    };
    ui.loadTexture = Window::LoadTexture;
    ui.releaseTexture = Window::ReleaseTexture;
    InstallBusyWork();
}

void StartAudio()
{
    const int rate = ui.projectSampleRate > 0 ? ui.projectSampleRate : 48000;
    mixer.sampleRate = rate;
    InitReverbUnit(*mixer.reverbUnit, rate);
    mixer.InitMonitor();
    g_audioOutput.counter = &mixer.playhead;
    g_audioOutput.Init([](float* left, float* right, int frames) { mixer.Render(left, right, frames); },
                       &mixer.playing, rate,
                       [](float* out, int channels, int frames) { mixer.RenderMonitor(out, channels, frames); });
    ApplyMonitorChannelMap();
    mixer.diagExtraLine = AudioDiagLine;
    if (!g_audioOutput.status.empty())
        printf("[Init] audio output: %s\n", g_audioOutput.status.c_str());
}

// The interface zoom of this frame; applied to the GUI's display size and
// mouse position so it lays out in zoomed points.
void ApplyInterfaceZoom()
{
    const Window::DisplayInfo d = Window::CurrentDisplay();
    if (d.valid && d.id != s_lastDisplay) {
        s_lastDisplay = d.id;
        s_lastAuto = AutoZoom((float)d.widthMM, (float)d.heightMM, (float)d.widthPts, (float)d.heightPts);
        // The picture pacer ticks at this monitor's refresh rate (its id as
        // a non-zero number).
        VideoPaceSetDisplay((uint32_t)std::hash<std::string>{}(d.id) | 1u);
    } else if (!d.valid && !s_lastDisplay.empty()) {
        s_lastDisplay.clear();
        s_lastAuto = 1.0f;
    }
    ui.autoInterfaceZoom = s_lastAuto;
    const float zoom = EffectiveZoom(ui.interfaceSizePct, s_lastAuto);
    ui.interfaceZoom = zoom;
    if (d.valid && zoom != s_lastMinZoom) {
        int w, h;
        MinWindowSize(zoom, (float)(d.workW > 0 ? d.workW : d.widthPts), (float)(d.workH > 0 ? d.workH : d.heightPts),
                      w, h);
        Window::SetMinSize(w, h);
        s_lastMinZoom = zoom;
    }
    Window::ApplyZoom(zoom);
}

void Screenshot()
{
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    if (!Window::Capture(rgba, w, h) || !Window::WritePng(s_options.screenshotPath, rgba, w, h)) {
        printf("[Init] screenshot to '%s' failed\n", s_options.screenshotPath.c_str());
        s_smokeResult = 1;
        return;
    }
    printf("[Smoke] screenshot %dx%d written to %s\n", w, h, s_options.screenshotPath.c_str());
}

// One frame, once the gate let it through. `now` is the frame's start.
void DrawFrame(double now)
{
    g_uiFrameStats.frameStart = now;
    ui.windowVisible = Window::Visible();
    ui.windowFullScreen = Window::FullScreen();
    if (ui.windowFullScreen)
        ui.titleLeftInset = 0.0f;
    if (ui.pendingMenuTag == 64) {
        ui.pendingMenuTag = 0;
        AppDelegate::ToggleFullScreen();
    }
    if (g_reactivateFrames > 0) {
        ImGui::GetIO().AddFocusEvent(true);
        g_reactivateFrames--;
        RequestRedraw();
    }
    int fbw = 0, fbh = 0;
    Window::FramebufferSize(fbw, fbh);
    if (fbw <= 0 || fbh <= 0)
        return; // minimised: nothing to draw into; the next request tries again

    RecordUIThread();
    const double modalBefore = ModalLoop::SecondsInLoops();
    Window::BeginFrame();
    ApplyInterfaceZoom();
    ImGui::NewFrame();
    DrawUI();
    // Held back from the next frame on while a job that cannot be cancelled runs.
    Window::SetInputDropped(ui.busyInputHeld);
    ImGuiIO& io = ImGui::GetIO();
    ui.textInputActive = io.WantTextInput;
    // Ctrl+Q is Quit: a key equivalent the main window's shortcuts leave to
    // the shell. Keys are GLFW key codes; a letter's is its capital.
    if (io.KeyCtrl && !io.KeyShift && !io.KeyAlt && ImGui::IsKeyPressed('Q', false))
        s_quitKey = true;
    if (ui.quitItemChosen) {
        ui.quitItemChosen = false;
        s_quitKey = true;
    }
    ImGui::Render();

    const ImVec4 bg = ImGui::ColorConvertU32ToFloat4(Col::Bg);
    const float clear[4] = {bg.x, bg.y, bg.z, 1.0f};
    Window::Render(clear);
    if (ui.busySnapshotWanted) {
        // The frame that stored a blocking job becomes the image under its card.
        if (ui.busySnapshot && ui.releaseTexture)
            ui.releaseTexture(ui.busySnapshot);
        ui.busySnapshot = Window::SnapshotTexture(fbw, fbh);
        ui.busySnapshotWanted = false;
    }
    const int frameNumber = g_uiFrameStats.frames + 1;
    if (s_options.smokeFrames > 0 && frameNumber == s_options.smokeFrames && !s_options.screenshotPath.empty())
        Screenshot();
    Window::Present();
    // The drop has been drawn once as a hover; now it goes into the queues
    // and the next frame takes it in. Alt is this platform's Option key.
    if (DropIntake::Pending()) {
        DropIntake::Finish(ImGui::GetIO().KeyAlt);
        RequestRedraw();
    }

    // A modal panel's own frames ran inside this one: the time the user spent
    // in it is neither frame time nor a gap between frames.
    UIFrameStats& st = g_uiFrameStats;
    const double end = Seams::MonoSeconds();
    const double modal = ModalLoop::SecondsInLoops();
    const double ms = std::max(0.0, end - now - (modal - modalBefore)) * 1000.0;
    const double gap = (now - st.lastFrameStart - (modalBefore - s_modalAtLastStart)) * 1000.0;
    s_modalAtLastStart = modalBefore;
    st.CountFrame(now, ms, gap);
    if (st.frames == 1)
        printf("[Init] first frame drawn\n");
}

// After a frame: whether more frames must follow.
void DecideKeepAlive(double now, bool tookInput)
{
    const ImGuiIO& io = ImGui::GetIO();
    KeepAliveInputs in;
    in.now = now;
    in.redrawOnce = ui.requestFrame;
    ui.requestFrame = false;
    // Playback keeps frames coming itself unless the picture pacer wakes the
    // window for each new movie frame.
    in.playingWithoutPicturePacer = mixer.playing.load(std::memory_order_relaxed) && !VideoPacing();
    in.busyJobActive = ui.busyRunning.load(std::memory_order_relaxed);
    in.traceRunning = ui.traceRunning;
    in.animating = ui.animating || ui.keepAnimating;
    ui.keepAnimating = false;
    in.libraryScanRunning = sfxLib.scanning.load(std::memory_order_relaxed);
    in.exportRunning = ui.exportRunning;
    in.pictureLoading = VideoLoading();
    in.dropHover = ui.dropHovering;
    in.tookInput = tookInput;
    in.itemActive = ImGui::IsAnyItemActive();
    in.wantTextInput = io.WantTextInput;
    in.anyMouseDown = ImGui::IsAnyMouseDown();
    in.mouseMoved = io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f;
    in.wheelMoved = io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f;
    in.popupOpen = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    g_uiTyping = io.WantTextInput;
    s_keepAlive.lastInteractionTime = g_lastInteractionTime;
    const bool more = KeepAlive(s_keepAlive, in);
    g_lastInteractionTime = s_keepAlive.lastInteractionTime;
    if (more)
        RequestRedraw();
}

// One redraw request through the pacing gate.
void FrameRequest(double now)
{
    if (g_inDrawUI || g_fullscreenTransitioning)
        return;
    const bool input = Window::PendingInput() > 0;
    if (input)
        g_lastInteractionTime = now;
    const GateResult r = Gate(s_gate, now, g_lastInteractionTime, g_pictureDue);
    if (r.schedule)
        s_timers.Schedule(TimerId::Gate, now + r.delay);
    if (!r.draw)
        return;
    g_pictureDue = false;
    g_inDrawUI = true;
    const int before = g_uiFrameStats.frames;
    DrawFrame(now);
    g_inDrawUI = false;
    if (g_uiFrameStats.frames == before)
        return;
    DecideKeepAlive(now, input);
    if (s_quitKey) {
        s_quitKey = false;
        AppDelegate::ApplicationShouldTerminate();
    }
    if (s_options.smokeFrames > 0) {
        if (g_uiFrameStats.frames >= s_options.smokeFrames) {
            printf("[Smoke] %d frames drawn\n", g_uiFrameStats.frames);
            if (!AppDelegate::ApplicationShouldTerminate()) {
                printf("[Smoke] the quit rule kept the session open\n");
                s_smokeResult = 1;
                g_reallyQuitting = true;
            }
        } else {
            RequestRedraw();
        }
    }
}

// The 100 ms timer: the caret blink, the status and autosave clock, helpers
// to collect and the audio upkeep.
void UpkeepTick(double now)
{
    if (g_inDrawUI)
        return;
    if (CaretTick(s_blinkTick, g_uiTyping))
        RequestRedraw();
    // The status line's time and the autosave's run on while nothing is
    // drawn: an idle window still backs up unsaved work, and a status message
    // that runs out is taken off the screen.
    if (FrameUpkeep::ClockUpkeep(now))
        RequestRedraw();
    Desktop::ReapChildren();
    if (!PeriodDue(s_lastAudioUpkeepAt, now, kAudioUpkeepPeriod))
        return;
    // While frames come the frame trims the caches itself; the timer covers
    // the idle stretches between them.
    const double frameAt = FrameUpkeep::LastAudioUpkeepAt();
    if (now >= frameAt && now - frameAt < kAudioUpkeepPeriod)
        return;
    FrameUpkeep::TimerAudioUpkeep();
    if (now >= frameAt && now - frameAt < kCacheTrimPeriod)
        return;
    if (PeriodDue(s_lastTrimAt, now, kCacheTrimPeriod)) {
        g_audioCache.TrimIdle(kCacheIdleSeconds);
        g_nativeCache.TrimIdle(kCacheIdleSeconds);
        g_alloyCache.TrimIdle(kCacheIdleSeconds);
        g_scatterCache.TrimIdle(kCacheIdleSeconds);
    }
}

void TakeWindowEvents()
{
    Window::Events ev = Window::TakeEvents();
    if (ev.focusGained)
        AppDelegate::WindowDidBecomeKey();
    if (ev.focusLost)
        AppDelegate::WindowDidResignKey();
    if (ev.iconified)
        AppDelegate::WindowDidMiniaturize();
    if (ev.restored)
        AppDelegate::WindowDidDeminiaturize();
    if (ev.exposed)
        RequestRedraw();
    if (!ev.dropped.empty()) {
        double cx = 0.0, cy = 0.0;
        Window::CursorInWindow(cx, cy);
        const float z = ui.interfaceZoom > 0.0f ? ui.interfaceZoom : 1.0f;
        DropIntake::Begin(std::move(ev.dropped), (float)(cx / z), (float)(cy / z));
        RequestRedraw();
    }
    // Closing the only window is quitting: the quit rule decides at once, and
    // asks the main window when there is something to lose.
    if (ev.closeRequested && !AppDelegate::ApplicationShouldTerminate())
        AppDelegate::WindowShouldClose();
    if (Window::PendingInput() > 0)
        RequestRedraw();
}

} // namespace

bool Launch(const Options& options, std::string& error)
{
    s_options = options;
    if (!Window::Init(error))
        return false;

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    s_imguiUp = true;
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.IniFilename = nullptr; // no window layout on disk
    io.LogFilename = nullptr;
    SetupFontsAndStyle();

    if (!Window::Open("Tarnwell", kWindowWidth, kWindowHeight, kMinWidth, kMinHeight, error)) {
        Shutdown();
        return false;
    }
    InstallPlatformHooks();
    AppDelegate::InstallHooks();
    // Picture textures are made on this context; it outlives every movie.
    video.device = Window::GraphicsContext();
    VideoSetFrameDueHandler(&OnPictureFrameDue);
    // The picture output follows the monitors and the sound's sample counter.
    PE_SetMainWindow();
    PE_SetClock(&mixer.playhead);
    // Both pictures follow the played clock where the device gives one.
    PE_SetPlayedClock(&g_audioOutput.played);
    VideoSetPlayedClock(&g_audioOutput.played);
    if (options.audio)
        StartAudio();
    if (!options.openPath.empty())
        ui.pendingOpenPath = options.openPath;

    const double now = Seams::MonoSeconds();
    s_timers.Schedule(TimerId::Upkeep, now + kTimerPeriod);
    RequestRedraw();
    return true;
}

void Step()
{
    double now = Seams::MonoSeconds();
    g_waitEvents(WaitSeconds(s_timers, now, s_redraw));
    now = Seams::MonoSeconds();
    TakeWindowEvents();
    // A worker's wake-up also ends the wait at once (WakeUI posts an empty
    // event), so its frame need not wait for the next timer tick.
    if (!g_inDrawUI && g_uiWake.exchange(0, std::memory_order_acq_rel) != 0)
        RequestRedraw();
    // The picture pacer's post (it raised g_uiWake too) becomes the
    // frame-due call here, on this thread.
    if (!g_inDrawUI)
        VideoPaceDeliver();
    if (g_quitSignal.exchange(false, std::memory_order_relaxed)) {
        printf("[Exit] quit signal\n");
        AppDelegate::ApplicationShouldTerminate();
    }
    if (g_reallyQuitting)
        return;
    // A reason to draw raised between frames (a close request, a quit signal,
    // focus coming back) is drawn now: nothing else would wake an idle window.
    // A deferred frame already pending draws it when its timer fires.
    if (ui.requestFrame && !g_inDrawUI && !s_timers.Pending(TimerId::Gate))
        RequestRedraw();
    TimerId id;
    while (s_timers.PopDue(now, id)) {
        if (id == TimerId::Upkeep) {
            UpkeepTick(now);
            s_timers.Schedule(TimerId::Upkeep, now + kTimerPeriod);
        } else if (id == TimerId::Gate) {
            s_gate.timerPending = false;
            RequestRedraw();
        }
    }
    if (s_redraw) {
        s_redraw = false;
        FrameRequest(now);
    }
}

void Run()
{
    while (!g_reallyQuitting)
        Step();
}

void Shutdown()
{
    if (s_imguiUp) {
        Window::Close();
        ImGui::DestroyContext();
        s_imguiUp = false;
    } else {
        Window::Close();
    }
}

void ResetForTests()
{
    s_options = Options();
    s_redraw = false;
    s_gate = GateState();
    s_keepAlive = KeepAliveState();
    s_timers = TimerList();
    s_blinkTick = 0;
    s_lastAudioUpkeepAt = s_lastTrimAt = -1.0e9;
    s_lastDisplay.clear();
    s_lastAuto = 1.0f;
    s_lastMinZoom = 0.0f;
    s_smokeResult = 0;
    s_quitKey = false;
    s_modalAtLastStart = ModalLoop::SecondsInLoops();
    g_inDrawUI = false;
    g_lastInteractionTime = -1.0e9;
    g_pictureDue = false;
    g_uiTyping = false;
    g_uiFrameStats = UIFrameStats();
    g_reallyQuitting = false;
    g_fullscreenTransitioning = false;
    g_reactivateFrames = 0;
    g_quitSignal.store(false);
    g_waitEvents = Window::WaitEvents;
}

void RequestRedraw() { s_redraw = true; }
bool RedrawRequested() { return s_redraw; }
bool FrameWanted() { return s_redraw || s_timers.Pending(TimerId::Gate); }
int FramesDrawn() { return g_uiFrameStats.frames; }
int SmokeResult() { return s_smokeResult; }

void OnPictureFrameDue()
{
    g_pictureDue = true;
    RequestRedraw();
}

} // namespace AppViewController
