/*
 * Owns the program's single GLFW window with its OpenGL context, and the GUI back ends that draw
 * into it. Init comes first, then Open; Close undoes both, so opening again needs another Init.
 * GLFW callbacks run while events are waited for and gather what happened in one shared record,
 * which the caller takes whole once per round. A frame goes from BeginFrame through Render to
 * Present, with captures of the back buffer taken before Present. The texture helpers and the
 * docked picture's plane drawing work on the current context and hand out GL texture names.
 */
#include "platform/Window.h"

#include "platform/Files.h"
#include "platform/GLPlanes.h"
#include "platform/WindowNative.h"

#include "platform/imgui/imgui_impl_glfw.h"
#include "platform/imgui/imgui_impl_opengl3.h"

#include <imgui.h>

#define GLFW_INCLUDE_NONE
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>

#include <atomic>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <vector>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" int stbi_write_png(char const* filename, int w, int h, int comp, const void* data, int stride_in_bytes);
extern "C" unsigned char* stbi_load_from_memory(unsigned char const* buffer, int len, int* x, int* y, int* comp,
                                               int req_comp);
extern "C" void stbi_image_free(void* retval_from_stbi_load);

namespace Window {
namespace {

GLFWwindow* s_window = nullptr;
bool s_glfwUp = false;
bool s_backendsUp = false;
// Filled by the callbacks and emptied by TakeEvents, so flags from several callbacks add up in
// between.
Events s_events;
std::string s_lastError;
// Position and size before full screen, restored on leaving it.
int s_savedX = 0, s_savedY = 0, s_savedW = 0, s_savedH = 0;
std::atomic<bool> s_wakeReady{false}; // GLFW is initialised: Wake may post
// The docked picture's YCbCr programs (one a variant) and the framebuffer
// they draw through, on the context that was current at the first
// PlaneProgram (the window's, or a tool's own).
constexpr int kPlaneVariants = 4;
GLFWwindow* s_planeContext = nullptr;
GLPlanes::Program s_planeProgram[kPlaneVariants];
int s_planeState[kPlaneVariants] = {}; // 0 not tried, 1 built, -1 this GL cannot
// Kept beside the state so that a variant that failed reports the same reason on each later call
// without being built again.
std::string s_planeLog[kPlaneVariants];
GLuint s_planePlaceholder = 0;
GLuint s_planeFbo = 0;

// The window's context is current: frees the plane programs' objects.
void ReleasePlaneObjects()
{
    // Deletes the GL objects but leaves the program records and states as they were, so
    // ForgetPlaneObjects has to follow.
    for (GLPlanes::Program& p : s_planeProgram)
        GLPlanes::DeleteProgram(p);
    if (s_planePlaceholder)
        glDeleteTextures(1, &s_planePlaceholder);
    if (s_planeFbo)
        glDeleteFramebuffers(1, &s_planeFbo);
    s_planePlaceholder = s_planeFbo = 0;
}

// Makes no GL calls: it only drops the names and marks each variant untried. That makes it usable
// when the context that owned them is gone or not current.
void ForgetPlaneObjects()
{
    s_planeContext = nullptr;
    for (int i = 0; i < kPlaneVariants; i++) {
        s_planeProgram[i] = GLPlanes::Program();
        s_planeState[i] = 0;
        s_planeLog[i].clear();
    }
    s_planePlaceholder = s_planeFbo = 0;
}

void OnError(int code, const char* text)
{
    // Copied because GLFW's text need not outlive the callback. Init and Open pass it on as their
    // error.
    s_lastError = text ? text : "";
    (void)code;
}

void OnClose(GLFWwindow* w)
{
    // The window never closes itself: closing is a quit request the shell answers.
    glfwSetWindowShouldClose(w, GLFW_FALSE);
    s_events.closeRequested = true;
}

void OnFocus(GLFWwindow*, int focused)
{
    // Gaining and losing focus are separate flags, so a round in which both happened reports both,
    // though not their order.
    if (focused)
        s_events.focusGained = true;
    else
        s_events.focusLost = true;
}

void OnIconify(GLFWwindow*, int iconified)
{
    if (iconified)
        s_events.iconified = true;
    else
        s_events.restored = true;
}

void OnRefresh(GLFWwindow*) { s_events.exposed = true; }
void OnSize(GLFWwindow*, int, int) { s_events.exposed = true; }

void OnDrop(GLFWwindow*, int count, const char** paths)
{
    // GLFW frees the path strings when the callback returns, hence the copies. Several drops in
    // one round join into one list.
    for (int i = 0; i < count; i++)
        if (paths[i])
            s_events.dropped.push_back(paths[i]);
}

} // namespace

// Adds to the same list as a real drop, so the paths come out with the next TakeEvents.
void InjectDrop(const std::vector<std::string>& paths)
{
    for (const std::string& p : paths)
        s_events.dropped.push_back(p);
}

namespace {

GLFWmonitor* MonitorAtWindowCentre()
{
    // When the centre lies on no monitor the index is -1 and the primary monitor stands in, which
    // can itself be null when none is connected.
    const int at = WindowNative::MonitorIndexAtCentre(s_window);
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    return at >= 0 && at < count ? monitors[at] : glfwGetPrimaryMonitor();
}

} // namespace

bool Init(std::string& error)
{
    // Set before glfwInit, which GLFW allows, so that a failing start leaves its reason in
    // s_lastError.
    glfwSetErrorCallback(OnError);
    if (!glfwInit()) {
        error = s_lastError.empty() ? "the window system could not be reached" : s_lastError;
        return false;
    }
    s_glfwUp = true;
    // The release store pairs with the acquire load in Wake: a thread that sees true also sees
    // GLFW initialised.
    s_wakeReady.store(true, std::memory_order_release);
    return true;
}

// The window system's libraries are loaded at run time (GLFW opens libGL,
// which opens its vendor library and Mesa's DRI driver) and unloaded with the
// last window. A few blocks they keep for their whole life are then held by
// nothing: a leak check at exit reports them from modules it can no longer
// name, so no suppression can match them. Pinned once a context is made,
// their globals still hold them and only real leaks remain.
void KeepGlLibrariesLoaded()
{
    std::vector<std::string> loaded;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            // Only names that are absolute paths are taken. This passes over the program itself,
            // whose name is empty, and the kernel's virtual library, which has no file to open.
            if (info->dlpi_name && info->dlpi_name[0] == '/')
                static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &loaded);
    // Outside the walk, which holds the loader's lock. A library loaded with
    // the program is never unloaded anyway; pinning it changes nothing.
    for (const std::string& d : loaded)
        dlopen(d.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

bool Open(const char* title, int width, int height, int minWidth, int minHeight, std::string& error)
{
    if (!s_glfwUp) {
        error = "the window system is not initialised";
        return false;
    }
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE); // shown once centred
    // Cleared so that a reason reported below belongs to this attempt and not to an earlier error.
    s_lastError.clear();
    s_window = glfwCreateWindow(width, height, title, nullptr, nullptr);
    if (!s_window) {
        error = s_lastError.empty() ? "no window with an OpenGL 3.3 core context could be made" : s_lastError;
        return false;
    }
    // The library pinning, the swap interval and the OpenGL back end that follow all need this
    // context current.
    glfwMakeContextCurrent(s_window);
    KeepGlLibrariesLoaded();
    // Swaps do not wait for the display's refresh, so pacing frames is left to the caller.
    glfwSwapInterval(0);
    glfwSetWindowSizeLimits(s_window, minWidth, minHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);

    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        int x, y, w, h;
        glfwGetMonitorWorkarea(monitor, &x, &y, &w, &h);
        // Centres the window in the work area but never left of or above its corner. With a work
        // area of 1920 at x = 0, a width of 1280 gives 320, while a width of 2200 would give -140
        // and is held at 0, keeping the title bar's start in reach.
        if (w > 0 && h > 0)
            glfwSetWindowPos(s_window, x + (w - width) / 2 > x ? x + (w - width) / 2 : x,
                             y + (h - height) / 2 > y ? y + (h - height) / 2 : y);
    }

    // These must be set before the GUI's back end starts, because it saves the callbacks it finds
    // and calls them from its own. Set later, they would replace the back end's and the GUI would
    // get no input.
    glfwSetWindowCloseCallback(s_window, OnClose);
    glfwSetWindowFocusCallback(s_window, OnFocus);
    glfwSetWindowIconifyCallback(s_window, OnIconify);
    glfwSetWindowRefreshCallback(s_window, OnRefresh);
    glfwSetFramebufferSizeCallback(s_window, OnSize);
    glfwSetDropCallback(s_window, OnDrop);

    // The back ends chain to the callbacks above.
    if (!ImGui_ImplGlfw_InitForOpenGL(s_window, true)) {
        error = "the GUI's window back end could not start";
        Close();
        return false;
    }
    if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
        // s_backendsUp is still false here, so Close would not shut down the window back end that
        // did start. It is done by hand first.
        ImGui_ImplGlfw_Shutdown();
        error = "the GUI's OpenGL back end could not start";
        Close();
        return false;
    }
    s_backendsUp = true;
    glfwShowWindow(s_window);
    return true;
}

void Close()
{
    // The order matters: the back ends free GL objects and callbacks and so need the window alive,
    // and the window must go before GLFW is terminated. Each step checks its own flag, so a partly
    // opened window can be closed, and a second call does nothing.
    if (s_backendsUp) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        s_backendsUp = false;
    }
    if (s_window) {
        // Otherwise they went with a context already gone.
        if (s_planeContext == s_window) {
            // Deleting names while another context is current would hit that context's objects, so
            // without the right one they are left to go with the window.
            if (glfwGetCurrentContext() == s_window)
                ReleasePlaneObjects();
            ForgetPlaneObjects(); // otherwise they went with the context
        }
        glfwDestroyWindow(s_window);
        s_window = nullptr;
    }
    if (s_glfwUp) {
        // Cleared before GLFW is terminated, so that a Wake starting afterwards posts nothing.
        s_wakeReady.store(false, std::memory_order_release);
        glfwTerminate();
        s_glfwUp = false;
    }
}

bool IsOpen() { return s_window != nullptr; }

void WaitEvents(double seconds)
{
    if (!s_glfwUp)
        return;
    // A zero, negative, infinite or NaN wait becomes a plain poll that returns at once. The
    // callbacks run inside either call, on the calling thread.
    if (seconds > 0.0 && std::isfinite(seconds))
        glfwWaitEventsTimeout(seconds);
    else
        glfwPollEvents();
}

// GLFW allows posting an empty event from any thread, so a worker can use this to end a wait in
// WaitEvents early.
void Wake()
{
    if (s_wakeReady.load(std::memory_order_acquire))
        glfwPostEmptyEvent();
}

Events TakeEvents()
{
    // Swapping with a fresh record hands over the gathered events and resets the flags and the
    // drop list in one step.
    Events out;
    std::swap(out, s_events);
    return out;
}

int PendingInput() { return s_backendsUp ? ImGui_ImplGlfw_PendingInputCount() : 0; }
void SetInputDropped(bool dropped)
{
    if (s_backendsUp)
        ImGui_ImplGlfw_SetInputDropped(dropped);
}
void DiscardInput()
{
    if (s_backendsUp)
        ImGui_ImplGlfw_DiscardInput();
}

bool InputDropped() { return s_backendsUp && ImGui_ImplGlfw_InputDropped(); }

// Looks without taking, so the request is still there for the next TakeEvents.
bool CloseRequestPending() { return s_events.closeRequested; }

void BeginFrame()
{
    // Both back ends prepare their part before the caller starts the GUI's own frame with
    // ImGui::NewFrame.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
}

void ApplyZoom(float zoom)
{
    // Written as a negated comparison so that a NaN zoom is refused as well.
    if (!(zoom > 0.0f) || zoom == 1.0f)
        return;
    ImGuiIO& io = ImGui::GetIO();
    // The GUI lays out in a smaller space that is scaled up by the same factor. At zoom 2, a 1600
    // x 900 window is laid out as 800 x 450 with a framebuffer scale of 2 instead of 1, so the
    // pixel size stays the same. The values change in place, so call this once for each fresh
    // display size.
    io.DisplaySize.x /= zoom;
    io.DisplaySize.y /= zoom;
    io.DisplayFramebufferScale.x *= zoom;
    io.DisplayFramebufferScale.y *= zoom;
    // The GUI marks an absent mouse with a huge negative position. Dividing that could turn it
    // into something that looks like a real position.
    if (io.MousePos.x > -1.0e30f && io.MousePos.y > -1.0e30f) {
        io.MousePos.x /= zoom;
        io.MousePos.y /= zoom;
    }
}

void Render(const float clear[4])
{
    int fw = 0, fh = 0;
    // The viewport is in framebuffer pixels, which differ from window units on a scaled display.
    // This needs an open window, so call it only between Open and Close.
    glfwGetFramebufferSize(s_window, &fw, &fh);
    glViewport(0, 0, fw, fh);
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    // There is no valid draw data until a GUI frame has been finished, and until then only the
    // clear colour is drawn.
    if (ImDrawData* data = ImGui::GetDrawData(); data && data->Valid)
        ImGui_ImplOpenGL3_RenderDrawData(data);
}

// Reads the back buffer, whose content is undefined after a swap, so call it after Render and
// before Present. Width and height are overwritten even when it fails on an empty framebuffer.
bool Capture(std::vector<uint8_t>& rgba, int& width, int& height)
{
    if (!s_window)
        return false;
    glfwGetFramebufferSize(s_window, &width, &height);
    if (width <= 0 || height <= 0)
        return false;
    rgba.assign((size_t)width * (size_t)height * 4, 0);
    // An alignment of 1 makes GL write the rows without padding, as the buffer's size assumes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    if (glGetError() != GL_NO_ERROR)
        return false;
    // GL's rows run bottom up.
    const size_t row = (size_t)width * 4;
    std::vector<uint8_t> tmp(row);
    // Swaps rows from the outside in. With 5 rows, 0 and 4 then 1 and 3 change places, and the
    // middle one stays.
    for (int y = 0; y < height / 2; y++) {
        uint8_t* a = rgba.data() + (size_t)y * row;
        uint8_t* b = rgba.data() + (size_t)(height - 1 - y) * row;
        memcpy(tmp.data(), a, row);
        memcpy(a, b, row);
        memcpy(b, tmp.data(), row);
    }
    return true;
}

void Present()
{
    if (s_window)
        glfwSwapBuffers(s_window);
}

unsigned long X11Id() { return s_window ? WindowNative::X11Id(s_window) : 0; }

bool Focused() { return s_window && glfwGetWindowAttrib(s_window, GLFW_FOCUSED) != 0; }
bool Iconified() { return s_window && glfwGetWindowAttrib(s_window, GLFW_ICONIFIED) != 0; }
// An iconified window counts as not visible, whatever GLFW reports for its visibility.
bool Visible() { return s_window && glfwGetWindowAttrib(s_window, GLFW_VISIBLE) != 0 && !Iconified(); }

void WindowSize(int& width, int& height)
{
    // Zeroed first so that a caller gets 0 x 0 when there is no window.
    width = height = 0;
    if (s_window)
        glfwGetWindowSize(s_window, &width, &height);
}

void FramebufferSize(int& width, int& height)
{
    width = height = 0;
    if (s_window)
        glfwGetFramebufferSize(s_window, &width, &height);
}

void SetTitle(const char* title)
{
    if (s_window)
        glfwSetWindowTitle(s_window, title);
}

void SetMinSize(int width, int height)
{
    if (s_window)
        glfwSetWindowSizeLimits(s_window, width, height, GLFW_DONT_CARE, GLFW_DONT_CARE);
}

DisplayInfo CurrentDisplay()
{
    DisplayInfo d;
    if (!s_glfwUp)
        return d;
    GLFWmonitor* monitor = MonitorAtWindowCentre();
    if (!monitor)
        return d;
    const GLFWvidmode* mode = glfwGetVideoMode(monitor);
    if (!mode)
        return d;
    // Set only once the monitor and its video mode are both known. On the earlier returns the
    // caller gets the default record.
    d.valid = true;
    int mx = 0, my = 0;
    glfwGetMonitorPos(monitor, &mx, &my);
    const char* name = glfwGetMonitorName(monitor);
    char pos[48];
    snprintf(pos, sizeof pos, "@%d,%d", mx, my);
    // The position tells apart two monitors of the same model, as in "display@0,0" and
    // "display@1920,0". Moving a monitor in the desktop layout therefore changes its id.
    d.id = std::string(name ? name : "display") + pos;
    glfwGetMonitorPhysicalSize(monitor, &d.widthMM, &d.heightMM);
    d.widthPts = mode->width;
    d.heightPts = mode->height;
    d.refreshHz = mode->refreshRate > 0 ? mode->refreshRate : 0;
    glfwGetMonitorWorkarea(monitor, &d.workX, &d.workY, &d.workW, &d.workH);
    glfwGetMonitorContentScale(monitor, &d.scaleX, &d.scaleY);
    return d;
}

bool CursorInWindow(double& x, double& y)
{
    if (!s_window)
        return false;
    // The position is relative to the window's content area, so the lower bounds are 0. The far
    // edges count as inside, and x and y are filled in even when the answer is false.
    glfwGetCursorPos(s_window, &x, &y);
    int w, h;
    glfwGetWindowSize(s_window, &w, &h);
    return x >= 0.0 && y >= 0.0 && x <= w && y <= h;
}

bool MouseButtonDown(int button)
{
    return s_window && glfwGetMouseButton(s_window, button) == GLFW_PRESS;
}

// GLFW ties a window to a monitor only in full screen.
bool FullScreen() { return s_window && glfwGetWindowMonitor(s_window) != nullptr; }

void SetFullScreen(bool on)
{
    // Returning when nothing changes also protects the saved geometry: a repeated request to enter
    // would otherwise save the full-screen size as the one to go back to.
    if (!s_window || on == FullScreen())
        return;
    if (on) {
        GLFWmonitor* monitor = MonitorAtWindowCentre();
        const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
        if (!mode)
            return;
        // Saved before the switch, since afterwards GLFW reports the full-screen geometry.
        glfwGetWindowPos(s_window, &s_savedX, &s_savedY);
        glfwGetWindowSize(s_window, &s_savedW, &s_savedH);
        // Taking the monitor's current mode and refresh rate avoids a change of display mode.
        glfwSetWindowMonitor(s_window, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
    } else {
        // A size that was never saved, or was saved as zero, falls back to 1280 x 720.
        const int w = s_savedW > 0 ? s_savedW : 1280;
        const int h = s_savedH > 0 ? s_savedH : 720;
        glfwSetWindowMonitor(s_window, nullptr, s_savedX, s_savedY, w, h, 0);
    }
    // Asked for again after the switch so that swaps still do not wait.
    glfwSwapInterval(0);
}

void ToggleMaximise()
{
    if (!s_window)
        return;
    if (glfwGetWindowAttrib(s_window, GLFW_MAXIMIZED))
        glfwRestoreWindow(s_window);
    else
        glfwMaximizeWindow(s_window);
}

void RequestAttention()
{
    if (s_window)
        glfwRequestWindowAttention(s_window);
}

void Focus()
{
    if (s_window)
        glfwFocusWindow(s_window);
}

// A texture object bound to GL_TEXTURE_2D, filtered linearly and clamped at
// its edges, as every image the window draws wants.
static GLuint NewBoundTexture()
{
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return tex;
}

// Decodes an image file to four channels and uploads it. The result is a GL texture name carried
// in a pointer, and null means failure, since GL never hands out the name 0. The caller frees it
// with ReleaseTexture. The new texture is left bound.
void* LoadTexture(const char* path, int* width, int* height)
{
    // Images the program shows are small (logos, badges); anything larger is
    // not one of them.
    constexpr uint64_t kMaxImageBytes = 64ull << 20;
    if (!path || !s_window)
        return nullptr;
    std::string bytes;
    if (!Files::IsRegularFile(path) || !Files::ReadFile(path, bytes, kMaxImageBytes) || bytes.empty())
        return nullptr;
    // The size limit above also keeps the byte count well within the int the decoder takes.
    int w = 0, h = 0, comp = 0;
    unsigned char* px =
        stbi_load_from_memory((const unsigned char*)bytes.data(), (int)bytes.size(), &w, &h, &comp, 4);
    if (!px || w < 1 || h < 1) {
        if (px)
            stbi_image_free(px);
        return nullptr;
    }
    GLuint tex = NewBoundTexture();
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
    stbi_image_free(px);
    if (width)
        *width = w;
    if (height)
        *height = h;
    return (void*)(intptr_t)tex;
}

// Copies the lower-left w x h pixels of the given buffer into a new texture that the caller owns.
// The earlier texture binding is put back, because the GUI's renderer shares the context.
static void* CopyBufferToTexture(GLenum buffer, int w, int h)
{
    if (w <= 0 || h <= 0)
        return nullptr;
    // Drains errors left by earlier calls, so that the check below answers for this copy alone.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    GLuint tex = NewBoundTexture();
    glReadBuffer(buffer);
    // A copy on the GPU: the frame's pixels never come back to the CPU.
    glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, w, h, 0);
    glBindTexture(GL_TEXTURE_2D, (GLuint)bound);
    // Read before the buffer selection below, so it covers the copy and the rebinding.
    const bool failed = glGetError() != GL_NO_ERROR;
    glReadBuffer(GL_BACK);
    if (failed) {
        glDeleteTextures(1, &tex);
        return nullptr;
    }
    return (void*)(intptr_t)tex;
}

// Takes the frame just drawn, so it belongs between Render and Present.
void* SnapshotTexture(int w, int h) { return CopyBufferToTexture(GL_BACK, w, h); }

// Every frame is cleared opaque, so a buffer that reads back a transparent
// centre holds no frame: some drivers (Mesa's software one under Xvfb) give
// nothing for the front buffer but keep the last frame in the back one.
static bool BufferHoldsAFrame(GLenum buffer, int w, int h)
{
    // One pixel at the centre is enough for the test: for 1280 x 720 it is the one at 640, 360.
    // The buffer starts at zero, so a read that gives nothing counts as no frame.
    unsigned char px[4] = {};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(buffer);
    glReadPixels(w / 2, h / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    glReadBuffer(GL_BACK);
    return glGetError() == GL_NO_ERROR && px[3] != 0;
}

void* ScreenSnapshotTexture(int w, int h)
{
    if (!s_window || w <= 0 || h <= 0)
        return nullptr;
    while (glGetError() != GL_NO_ERROR) {
    }
    // The front buffer is what the screen shows, so it is tried first. The back one serves only
    // when the front reads back empty.
    for (GLenum buffer : {GL_FRONT, GL_BACK})
        if (BufferHoldsAFrame(buffer, w, h))
            return CopyBufferToTexture(buffer, w, h);
    return nullptr;
}

void ReleaseTexture(void* texture)
{
    // After Close the textures have gone with their context, so a late release does nothing.
    if (!texture || !s_window)
        return;
    const GLuint tex = (GLuint)(intptr_t)texture;
    glDeleteTextures(1, &tex);
}

void* CreateTextureBGRA(const uint8_t* bgra, int width, int height)
{
    if (!s_window || width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return nullptr;
    std::vector<uint8_t> black;
    if (!bgra) {
        black.assign((size_t)width * (size_t)height * 4, 0);
        // Sets the fourth byte of each pixel, the alpha, so that a texture created without pixels
        // starts as opaque black instead of transparent.
        for (size_t i = 3; i < black.size(); i += 4)
            black[i] = 255;
        bgra = black.data();
    }
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    GLuint tex = NewBoundTexture();
    // Both settings are shared by all uploads in the context. A row length of 0 means rows exactly
    // as wide as the image, whatever an earlier upload had set.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, bgra);
    glBindTexture(GL_TEXTURE_2D, (GLuint)bound);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &tex);
        return nullptr;
    }
    return (void*)(intptr_t)tex;
}

// Replaces pixels in existing storage, starting at the lower-left corner, without allocating. A
// width or height beyond the texture's own is a GL error, and the result is then false.
bool UpdateTextureBGRA(void* texture, const uint8_t* bgra, int width, int height)
{
    if (!s_window || !texture || !bgra || width <= 0 || height <= 0)
        return false;
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, (GLuint)(intptr_t)texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, bgra);
    glBindTexture(GL_TEXTURE_2D, (GLuint)bound);
    return glGetError() == GL_NO_ERROR;
}

bool ReadTextureBGRA(void* texture, int width, int height, std::vector<uint8_t>& out)
{
    if (!s_window || !texture || width <= 0 || height <= 0)
        return false;
    while (glGetError() != GL_NO_ERROR) {
    }
    out.assign((size_t)width * (size_t)height * 4, 0);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, (GLuint)(intptr_t)texture);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // GL returns the whole of level 0 and takes no size here. Width and height must therefore be
    // the texture's own, or the buffer would not match what is written.
    glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, out.data());
    glBindTexture(GL_TEXTURE_2D, (GLuint)bound);
    return glGetError() == GL_NO_ERROR;
}

void* GraphicsContext() { return s_window; }

// Builds a variant on first use and remembers the outcome, so the sources count only at that first
// try and later calls just return the stored answer and log. A change of the current context
// starts all variants afresh.
bool PlaneProgram(int variant, const char* vertexSource, const char* fragmentSource, std::string& log)
{
    GLFWwindow* now = glfwGetCurrentContext();
    if (!now || !vertexSource || !fragmentSource || variant < 0 || variant >= kPlaneVariants)
        return false;
    if (now != s_planeContext) {
        // Another context's objects cannot be freed from here; a context
        // that closed took them along.
        ForgetPlaneObjects();
        s_planeContext = now;
    }
    if (s_planeState[variant] == 0) {
        while (glGetError() != GL_NO_ERROR) {
        }
        // Marked as failed before trying, so that every way out except a successful build leaves
        // it so, and a GL that cannot do it is not asked again each frame.
        s_planeState[variant] = -1;
        GLint bound = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        // The placeholder and the framebuffer are shared by all variants and made once for each
        // context.
        if (!s_planePlaceholder)
            s_planePlaceholder = GLPlanes::CreatePlaceholder();
        glBindTexture(GL_TEXTURE_2D, (GLuint)bound);
        if (!s_planeFbo)
            glGenFramebuffers(1, &s_planeFbo);
        if (!s_planePlaceholder || !s_planeFbo || glGetError() != GL_NO_ERROR)
            s_planeLog[variant] = "no framebuffer to draw the picture through";
        else if (GLPlanes::BuildProgram(s_planeProgram[variant], vertexSource, fragmentSource, s_planeLog[variant]))
            s_planeState[variant] = 1;
    }
    log = s_planeLog[variant];
    return s_planeState[variant] == 1;
}

bool SoftwareRenderer()
{
    if (!glfwGetCurrentContext())
        return false;
    const char* renderer = (const char*)glGetString(GL_RENDERER);
    if (!renderer)
        return false;
    // Substring matches, because the renderer string also carries driver details around these
    // names.
    for (const char* name : {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"})
        if (std::strstr(renderer, name))
            return true;
    return false;
}

uint32_t CreatePlaneTexture(int width, int height, int bytesPerSample)
{
    // PlaneProgram must have run on this same context first, since it records the context and
    // makes the framebuffer. Otherwise the answer is 0, which names no texture.
    if (!s_planeContext || glfwGetCurrentContext() != s_planeContext || !s_planeFbo)
        return 0;
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    const uint32_t t = GLPlanes::CreatePlane(width, height, 1, bytesPerSample);
    glBindTexture(GL_TEXTURE_2D, (GLuint)bound);
    return t;
}

bool UploadPlaneTexture(uint32_t texture, int width, int height, int bytesPerSample, const void* pixels,
                        int strideBytes)
{
    if (!texture || !glfwGetCurrentContext())
        return false;
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    const bool ok = GLPlanes::UploadPlane(texture, width, height, 1, bytesPerSample, pixels, strideBytes);
    glBindTexture(GL_TEXTURE_2D, (GLuint)bound);
    return ok;
}

void ReleasePlaneTexture(uint32_t texture)
{
    if (!texture || !glfwGetCurrentContext())
        return;
    const GLuint t = texture;
    glDeleteTextures(1, &t);
}

// Draws the planes into the given texture through the shared framebuffer, using a variant that
// PlaneProgram has built on this context. It runs in the middle of other drawing, so it saves the
// GL state it disturbs, draws, and puts the state back even when the framebuffer is incomplete.
bool DrawPlanesToTexture(int variant, void* texture, int width, int height, const float uniforms[8][4],
                         const uint32_t planes[3])
{
    if (!s_planeContext || glfwGetCurrentContext() != s_planeContext || variant < 0 || variant >= kPlaneVariants ||
        s_planeState[variant] != 1 || !texture || width <= 0 || height <= 0)
        return false;
    while (glGetError() != GL_NO_ERROR) {
    }
    // What the GUI's renderer and the texture calls find bound stays so.
    GLint drawFbo = 0, readFbo = 0, viewport[4] = {}, program = 0, vertexArray = 0, active = 0, bound = 0;
    GLfloat clear[4] = {};
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFbo);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFbo);
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertexArray);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    const GLboolean blend = glIsEnabled(GL_BLEND), depth = glIsEnabled(GL_DEPTH_TEST),
                    scissor = glIsEnabled(GL_SCISSOR_TEST);
    // A texture binding belongs to a texture unit, so unit 0 is selected before its binding is
    // read. The unit that was active has been saved above.
    glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);

    glBindFramebuffer(GL_FRAMEBUFFER, s_planeFbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, (GLuint)(intptr_t)texture, 0);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete)
        GLPlanes::Draw(s_planeProgram[variant], s_planePlaceholder, uniforms, planes, width, height);
    // Detached so that the framebuffer does not keep the texture's storage alive after its owner
    // deletes it.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);

    // The bind above replaced both the draw and the read framebuffer, and these may have differed,
    // so each is restored separately.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, (GLuint)drawFbo);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)readFbo);
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glUseProgram((GLuint)program);
    glBindVertexArray((GLuint)vertexArray);
    // Unit 0 gets its texture back first, and only then is the earlier active unit selected. The
    // other way round, the texture could land on the wrong unit.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, (GLuint)bound);
    glActiveTexture((GLenum)active);
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    (blend ? glEnable : glDisable)(GL_BLEND);
    (depth ? glEnable : glDisable)(GL_DEPTH_TEST);
    (scissor ? glEnable : glDisable)(GL_SCISSOR_TEST);
    return complete && glGetError() == GL_NO_ERROR;
}

bool WritePng(const std::string& path, const std::vector<uint8_t>& rgba, int width, int height)
{
    // A larger buffer is accepted and its excess ignored. For 100 x 50 at least 20,000 bytes are
    // needed.
    if (width <= 0 || height <= 0 || rgba.size() < (size_t)width * (size_t)height * 4)
        return false;
    return stbi_write_png(path.c_str(), width, height, 4, rgba.data(), width * 4) != 0;
}

void InjectCursorMoveForTests(double x, double y)
{
    // Calls the back end's own callback, so the move takes the same path as one delivered by GLFW.
    if (s_window && s_backendsUp)
        ImGui_ImplGlfw_CursorPosCallback(s_window, x, y);
}

void InjectKeyForTests(int key, bool press)
{
    if (s_window && s_backendsUp)
        ImGui_ImplGlfw_KeyCallback(s_window, key, 0, press ? GLFW_PRESS : GLFW_RELEASE, 0);
}

void InjectCharForTests(unsigned int c)
{
    if (s_window && s_backendsUp)
        ImGui_ImplGlfw_CharCallback(s_window, c);
}

void InjectMouseButtonForTests(int button, bool press)
{
    if (s_window && s_backendsUp)
        ImGui_ImplGlfw_MouseButtonCallback(s_window, button, press ? GLFW_PRESS : GLFW_RELEASE, 0);
}

void InjectCloseForTests()
{
    // Goes through the real close callback, so the request shows up in the events and the window
    // stays open.
    if (s_window)
        OnClose(s_window);
}

} // namespace Window

// Null before Open and after Close.
GLFWwindow* WindowNative::MainWindow() { return Window::s_window; }

int WindowNative::MonitorIndexAtCentre(GLFWwindow* window)
{
    if (!window)
        return -1;
    int wx, wy, ww, wh;
    glfwGetWindowPos(window, &wx, &wy);
    glfwGetWindowSize(window, &ww, &wh);
    // The centre decides for a window that spans monitors. With two monitors 1920 wide side by
    // side, a window at x = 1500 and 1000 wide has its centre at 2000 and belongs to the second.
    const int cx = wx + ww / 2, cy = wy + wh / 2;
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; i++) {
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (!mode)
            continue;
        int mx, my;
        glfwGetMonitorPos(monitors[i], &mx, &my);
        // The right and bottom edges are excluded, so a centre on the border between two adjoining
        // monitors matches only one of them.
        if (cx >= mx && cx < mx + mode->width && cy >= my && cy < my + mode->height)
            return i;
    }
    return -1;
}
