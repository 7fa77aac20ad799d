// The displays, and putting the output up and taking it down.
#include "picture/PictureOutputDisplays.h"
#include "picture/PictureOutputEngine.h"
#include "picture/PictureOutputPresenter.h"
#include "picture/PictureOutputUniforms.h"

#include "model/MainWindowHooks.h"
#include "platform/PictureOutputWindow.h"
#include "platform/Window.h"

#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace pe {

// When set, this replaces the real monitor list inside EnumerateScreens, and so in PE_Show's
// search too. PE_OutputOnMainWindowDisplay still asks the platform directly.
std::vector<OutputWindow::Monitor> (*g_monitorsForTests)() = nullptr;
// When set, PE_Show builds this text in place of kOutputFragmentShader, so a text that does not
// compile drives its shader failure path.
const char* g_fragmentShaderForTests = nullptr;

namespace {

std::vector<OutputWindow::Monitor> ShowMonitors()
{
    return g_monitorsForTests ? g_monitorsForTests() : OutputWindow::Monitors();
}

bool ShowTestDisplayOn()
{
    const char* v = getenv(kTestDisplayEnv);
    // Unset, empty and exactly "0" mean off. Any other text turns the test display on, "00" and
    // "false" included.
    return v && v[0] && strcmp(v, "0") != 0;
}

// Wakes the presenter and the refresh follower, which sleep on one condition.
void ShowWakePresenter()
{
    // Taking and dropping linkLock before the notify closes a gap: a waiter that has just found
    // its condition false still holds the lock until it sleeps. Without the lock the notify could
    // fall between that check and the sleep and be lost, and the presenter would notice a cancel
    // only at its 100 ms timeout.
    State& s = S();
    { std::lock_guard<std::mutex> lock(s.linkLock); }
    s.linkCond.notify_all();
}

// The hide steps, in their fixed order: decoder, sampler, refresh follower,
// presenter (which lets go of the output context), then the GPU drain and the
// window with its objects.
void ShowTakeDown()
{
    // Also run by PE_Show before it opens anything and again when a later step fails, so it has to
    // cope with an output that is only partly up. The threads stop before Close because they may
    // still use the window's contexts and GL objects.
    State& s = S();
    StopDecoder();
    s.samplerThread.Stop();
    s.linkThread.Stop();
    s.presenterThread.Stop();
    OutputWindow::Close(); // drains the GPU before anything is deleted
    s.device = false;
    s.window = false;
    s.linkRunning.store(false);
    {
        // The trace file is closed and its pointer cleared under one hold of traceLock, so a
        // writer holding that lock finds either an open file or null.
        std::lock_guard<std::mutex> lock(s.traceLock);
        if (s.traceFile) {
            fclose(s.traceFile);
            __atomic_store_n(&s.traceFile, (FILE*)nullptr, __ATOMIC_RELAXED);
        }
    }
    std::lock_guard<std::mutex> lock(s.statusLock);
    s.status.shown = false;
    s.status.decoderRunning = false;
    s.statusPinned = false;
}

// Compares only what the window and the refresh timing depend on. A changed name or main-window
// flag does not count, while a switch from 60 to 50 Hz on the same monitor does and makes PE_Show
// rebuild the output.
bool ShowSameRecord(const PictureDisplay& a, const PictureDisplay& b)
{
    return a.id == b.id && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
           a.refreshHz == b.refreshHz;
}

} // namespace

uint64_t DisplayIdFromHash(uint64_t hash)
{
    // 0 means "no display" to the preferences; the test id is reserved.
    return hash == 0 || hash == kTestDisplayId ? hash + 1 : hash;
}

// Hashes the identity text byte by byte, xor first and then multiply, wrapping at 64 bits. The
// same text gives the same id on each run, so changing either constant would change the ids of all
// displays.
uint64_t DisplayIdFromIdentity(const std::string& identity)
{
    uint64_t h = 0x14650fb0739d0383ull;
    // The unsigned type matters: a signed char above 127 would sign-extend and flip the upper bits
    // of the hash.
    for (unsigned char c : identity) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return DisplayIdFromHash(h);
}

// Writes at most capacity records and returns how many. Real monitors come first and none is
// skipped, so a record's index equals its monitor's index; PE_Show relies on this when it passes
// the index on as the placement's monitor.
int EnumerateScreens(PictureDisplay* displays, int capacity)
{
    if (!displays || capacity <= 0)
        return 0;
    const std::vector<OutputWindow::Monitor> monitors = ShowMonitors();
    int n = 0;
    for (size_t i = 0; i < monitors.size() && n < capacity; i++) {
        const OutputWindow::Monitor& m = monitors[i];
        PictureDisplay d;
        d.id = DisplayIdFromIdentity(OutputWindow::IdentityText(m));
        if (!m.name.empty())
            snprintf(d.name, sizeof d.name, "%s (display %d)", m.name.c_str(), (int)i + 1);
        else
            snprintf(d.name, sizeof d.name, "Display %d", (int)i + 1);
        d.x = m.x;
        d.y = m.y;
        // X11 screen coordinates are pixels.
        d.width = m.width;
        d.height = m.height;
        // An unknown rate becomes 60, which also keeps PE_Show's 1.0 / refreshHz from dividing by
        // zero.
        d.refreshHz = m.refreshHz > 0 ? (double)m.refreshHz : 60.0;
        d.hasMainWindow = m.holdsMainWindow;
        d.isMainDisplay = m.primary;
        displays[n++] = d;
    }
    // The test display goes last so that it shifts no real monitor's index: with two monitors it
    // is record 2, named "display 3". It borrows the first monitor's origin, so it needs at least
    // one monitor.
    if (ShowTestDisplayOn() && n < capacity && !monitors.empty()) {
        PictureDisplay d;
        d.id = kTestDisplayId;
        snprintf(d.name, sizeof d.name, "Test display (display %d)", n + 1);
        d.x = monitors[0].x;
        d.y = monitors[0].y;
        d.width = kTestDisplayWidth;
        d.height = kTestDisplayHeight;
        d.refreshHz = 60.0;
        displays[n++] = d;
    }
    return n;
}

bool PresentFrameForTests(const SourceFormat& f, const void* const planes[3], int32_t quality)
{
    State& s = S();
    // The window becomes the caller's: the presenter keeps the output context
    // current on its own thread and would draw over the frame.
    s.linkThread.Stop();
    s.presenterThread.Stop();
    // The output context can be made current here only because the presenter, which held it, has
    // been stopped.
    if (!s.window || !OutputWindow::MakeOutputCurrent(true))
        return false;
    const int bytes = f.bitDepth > 8 ? 2 : 1;
    uint32_t tex[3] = {};
    // Planar pictures have three planes; others have two, the second holding Cb and Cr as two
    // channels. Rows are taken as tightly packed: a 960 wide CbCr plane at 10 bits has 960 x 2 x 2
    // = 3840 bytes a row.
    const int count = f.layout == 2 ? 3 : 2;
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        const int w = i == 0 ? f.lumaWidth : f.chromaWidth, h = i == 0 ? f.lumaHeight : f.chromaHeight;
        const int channels = f.layout == 1 && i == 1 ? 2 : 1;
        tex[i] = OutputWindow::CreatePlane(w, h, channels, bytes);
        ok = tex[i] && planes[i] && OutputWindow::UploadPlane(tex[i], w, h, channels, bytes, planes[i], w * channels * bytes);
    }
    if (ok) {
        const Uniforms u = ComputeUniforms(f, s.drawableWidth, s.drawableHeight, quality);
        // The struct is passed as rows of four floats, so its fields must lie in the order the
        // fragment shader unpacks them: three colour rows, crop, view, luma size, chroma size,
        // params.
        OutputWindow::Draw((const float(*)[4])&u, tex, s.drawableWidth, s.drawableHeight);
        OutputWindow::Swap();
        OutputWindow::Finish();
    }
    for (uint32_t t : tex)
        OutputWindow::DeletePlane(t);
    OutputWindow::MakeOutputCurrent(false);
    return ok;
}

} // namespace pe

void PE_SetMainWindow()
{
    assert(OnUIThread());
    pe::S().mainWindowWatched = true;
    OutputWindow::WatchDisplays(PE_NotifyDisplayChanged);
}

int PE_EnumerateDisplays(PictureDisplay* displays, int capacity)
{
    assert(OnUIThread());
    return pe::EnumerateScreens(displays, capacity);
}

bool PE_OutputOnMainWindowDisplay()
{
    assert(OnUIThread());
    pe::State& s = pe::S();
    if (!s.window || !Window::IsOpen())
        return false;
    // The test display stands for another monitor, though it shares the only one.
    if (s.displayId == pe::kTestDisplayId)
        return false;
    const int out = OutputWindow::OutputMonitor();
    // A window whose monitor cannot be told is reported as sharing the main window's display.
    if (out < 0)
        return true;
    const std::vector<OutputWindow::Monitor> monitors = OutputWindow::Monitors();
    return out < (int)monitors.size() && monitors[(size_t)out].holdsMainWindow;
}

// Checks the request first, then tears down and rebuilds. A display that is gone or holds the main
// window is refused before anything is touched, so an output already up stays up; a failure after
// the take-down leaves none.
bool PE_Show(uint64_t id)
{
    assert(OnUIThread());
    pe::State& s = pe::S();
    PictureDisplay list[16];
    const int n = pe::EnumerateScreens(list, 16);
    int at = -1;
    for (int i = 0; i < n && at < 0; i++)
        if (list[i].id == id)
            at = i;
    if (at < 0) {
        pe::SetError("that display is no longer connected");
        return false;
    }
    const PictureDisplay& d = list[at];
    if (d.hasMainWindow) {
        pe::SetError("the main window is on that display");
        return false;
    }
    // Showing the same unchanged display again keeps the running output.
    if (s.window && s.linkRunning.load() && pe::ShowSameRecord(s.display, d) && s.linkThread.Running())
        return true;

    pe::ShowTakeDown();
    pe::OpenTraceFromEnvironment();

    OutputWindow::Placement where;
    if (d.id == pe::kTestDisplayId) {
        where.windowed = true;
        where.x = d.x;
        where.y = d.y;
        where.width = d.width;
        where.height = d.height;
    } else {
        where.monitor = at;
    }
    std::string error;
    if (!OutputWindow::Open(where, error)) {
        pe::SetError(error.c_str());
        return false;
    }
    std::string log;
    OutputWindow::MakeOutputCurrent(true);
    const bool built = OutputWindow::BuildProgram(
        pe::kOutputVertexShader, pe::g_fragmentShaderForTests ? pe::g_fragmentShaderForTests : pe::kOutputFragmentShader,
        log);
    // The context is released on this thread before the presenter starts, since a GL context can
    // be current on only one thread at a time.
    OutputWindow::MakeOutputCurrent(false);
    if (!built) {
        pe::Trace("E,shader,%s", log.empty() ? "?" : log.c_str());
        pe::SetError("could not prepare the output shader");
        pe::ShowTakeDown();
        return false;
    }
    int w = 0, h = 0;
    OutputWindow::FramebufferSize(w, h);
    // Read before the presenter takes the output context to its thread.
    const int bits = OutputWindow::FramebufferBits();
    s.device = true;
    s.window = true;
    s.displayId = d.id;
    s.drawableWidth = w;
    s.drawableHeight = h;
    s.refreshHz = d.refreshHz;

    // Counters, ticks and latencies are reset while no output thread runs, so nothing from the
    // previous display leaks into the new one. The tick count restarts at 0, the value the
    // presenter's own count starts from, so the first tick wakes it.
    for (auto& c : s.counters)
        c.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(s.linkLock);
        s.linkTicks = 0;
        s.linkOutputTime = 0.0;
        s.linkPeriod = 1.0 / d.refreshHz;
    }
    {
        std::lock_guard<std::mutex> lock(s.presentLock);
        s.presentLags.clear();
        s.presentLatency.store(0.0);
    }
    s.tickSource.store((int32_t)(pe::g_tickDriverForTests ? pe::TickSource::Driver : pe::TickSource::Timer));
    s.swapPaced.store(false);
    s.lastSwapTick.store(0.0);
    s.linkRunning.store(true);
    if (!s.presenterThread.Start(pe::PresenterMain, pe::ShowWakePresenter) ||
        !s.linkThread.Start(pe::TickMain, pe::ShowWakePresenter)) {
        pe::SetError("could not follow that display's refresh");
        pe::ShowTakeDown();
        return false;
    }
    s.samplerThread.Start(pe::SamplerMain);
    pe::StartDecoderIfReady();
    // Recorded only once the threads run, for the next call to compare with.
    s.display = d;
    std::lock_guard<std::mutex> lock(s.statusLock);
    s.statusPinned = false;
    s.status.shown = true;
    s.status.displayId = d.id;
    snprintf(s.status.displayName, sizeof s.status.displayName, "%s", d.name);
    s.status.width = w;
    s.status.height = h;
    s.status.outputBits = bits;
    s.status.refreshHz = d.refreshHz;
    s.status.error[0] = 0;
    return true;
}

void PE_Hide()
{
    assert(OnUIThread());
    pe::ShowTakeDown();
}

void PE_Shutdown() { PE_Hide(); }
