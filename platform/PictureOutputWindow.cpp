/*
 * Runs a picture output window beside the main one, together with a hidden context that shares its
 * textures and fences, so planes can be uploaded through one context and drawn through the other.
 * Open creates the pair; a caller then makes a context current, builds the program, creates and
 * uploads planes, and draws to the window or to an image in memory. Deletes made where neither
 * context is current are queued until one is. Close frees everything while the output context is
 * current. All state is file-wide, so one output is open at a time.
 */
#include "platform/PictureOutputWindow.h"

#include "platform/GLPlanes.h"
#include "platform/WindowNative.h"

#define GLFW_INCLUDE_NONE
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace OutputWindow {
namespace {

// Outside Open and Close the two windows are either both set or both null; IsOpen and the delete
// paths test only this one.
GLFWwindow* s_outWindow = nullptr;
GLFWwindow* s_decoderContext = nullptr;
// Objects of the output context (vertex arrays are not shared between contexts).
GLPlanes::Program s_outProgram;
GLuint s_outPlaceholder = 0;
GLuint s_outImageFbo = 0, s_outImageTexture = 0;
// The size the image target was built for; 0 x 0 forces DrawToImage to build a new one.
int s_outImageW = 0, s_outImageH = 0;

using OutGetSyncValuesFn = Bool (*)(Display*, GLXDrawable, int64_t*, int64_t*, int64_t*);
// Looked up once per output window: the extension list is the screen's.
std::atomic<int> s_outSyncState{0}; // 0 not looked up, 1 present, -1 absent
// Stays null when the extension is absent, so SyncValues tests this pointer and uses the state
// only to decide on a lookup.
std::atomic<OutGetSyncValuesFn> s_outGetSyncValues{nullptr};

// Counts for Live. Buffers covers vertex arrays and framebuffers. They are atomic because planes
// and fences may be given up on any thread.
std::atomic<int> s_liveTextures{0}, s_liveBuffers{0}, s_livePrograms{0}, s_liveFences{0};
GLint s_outMaxTextureSize = 0;

// Textures and fences given up on a thread with no context of the pair
// current (a frame's last holder may be any thread): deleted the next time
// one is made current here, or when the pair closes.
std::mutex s_outPendingLock;
std::vector<GLuint> s_outPendingTextures; // s_outPendingLock
std::vector<GLsync> s_outPendingFences;   // s_outPendingLock

// Either context will do for a delete, since textures and fences belong to both.
bool OutPairCurrent()
{
    GLFWwindow* now = glfwGetCurrentContext();
    return now && (now == s_outWindow || now == s_decoderContext);
}

// A context of the pair is current on this thread.
void OutDeletePending()
{
    std::vector<GLuint> textures;
    std::vector<GLsync> fences;
    {
        // The lists are swapped out under the lock, so a thread queuing a delete never waits for
        // the GL calls below.
        std::lock_guard<std::mutex> lock(s_outPendingLock);
        textures.swap(s_outPendingTextures);
        fences.swap(s_outPendingFences);
    }
    for (GLsync f : fences) {
        glDeleteSync(f);
        // A queued object counts as live until this point, not from the moment it was given up.
        s_liveFences--;
    }
    if (!textures.empty()) {
        glDeleteTextures((GLsizei)textures.size(), textures.data());
        s_liveTextures -= (int)textures.size();
    }
}

void (*s_displaysChanged)() = nullptr;
GLFWmonitorfun s_prevMonitorFun = nullptr;
GLFWwindowposfun s_prevPosFun = nullptr;

void OutOnMonitor(GLFWmonitor* monitor, int event)
{
    // The callback that was installed before ours still hears every event, and hears it first.
    if (s_prevMonitorFun)
        s_prevMonitorFun(monitor, event);
    if (s_displaysChanged)
        s_displaysChanged();
}

void OutOnMainPos(GLFWwindow* w, int x, int y)
{
    if (s_prevPosFun)
        s_prevPosFun(w, x, y);
    if (s_displaysChanged)
        s_displaysChanged();
}

// The monitor holding a window's centre, as Window::CurrentDisplay finds it;
// -1 when none does.
int OutMonitorAtCentre(GLFWwindow* window) { return WindowNative::MonitorIndexAtCentre(window); }

// Needs the output context current, because the vertex array exists only there. The counts are
// adjusted from the handles before those are handed over for deletion.
void OutDeleteProgram()
{
    if (s_outProgram.program)
        s_livePrograms--;
    if (s_outProgram.vertexArray)
        s_liveBuffers--;
    GLPlanes::DeleteProgram(s_outProgram);
}

// Also cleans up a half-built target: each handle is tested on its own, and zeroing it makes a
// second call harmless. Framebuffers are not shared between contexts, so the one that built it
// must be current.
void OutDeleteImage()
{
    if (s_outImageFbo) {
        glDeleteFramebuffers(1, &s_outImageFbo);
        s_outImageFbo = 0;
        s_liveBuffers--;
    }
    if (s_outImageTexture) {
        glDeleteTextures(1, &s_outImageTexture);
        s_outImageTexture = 0;
        s_liveTextures--;
    }
    s_outImageW = s_outImageH = 0;
}

// Draws into whatever framebuffer the caller has bound; this is the common path of Draw and
// DrawToImage.
void OutDrawBound(const float uniforms[8][4], const uint32_t planes[3], int width, int height)
{
    GLPlanes::Draw(s_outProgram, s_outPlaceholder, uniforms, planes, width, height);
}

} // namespace

// A monitor's position in this list is the index Open expects in Placement, as both follow
// glfwGetMonitors. It holds only until the set of displays changes.
std::vector<Monitor> Monitors()
{
    std::vector<Monitor> out;
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    if (!monitors)
        return out;
    GLFWmonitor* primary = glfwGetPrimaryMonitor();
    // -1 when no monitor holds the centre, which then marks none of the entries below.
    const int mainAt = OutMonitorAtCentre(WindowNative::MainWindow());
    for (int i = 0; i < count; i++) {
        Monitor m;
        const char* name = glfwGetMonitorName(monitors[i]);
        m.name = name ? name : "";
        glfwGetMonitorPos(monitors[i], &m.x, &m.y);
        if (const GLFWvidmode* mode = glfwGetVideoMode(monitors[i])) {
            m.width = mode->width;
            m.height = mode->height;
            m.refreshHz = mode->refreshRate;
        }
        glfwGetMonitorContentScale(monitors[i], &m.scaleX, &m.scaleY);
        m.primary = monitors[i] == primary;
        m.holdsMainWindow = i == mainAt;
        out.push_back(m);
    }
    return out;
}

// The position tells apart two displays of the same name, and a nameless one at 1920,0 gives
// "display@1920,0". Moving a display in the desktop layout therefore changes its identity.
std::string IdentityText(const Monitor& m)
{
    char pos[48];
    snprintf(pos, sizeof pos, "@%d,%d", m.x, m.y);
    return (m.name.empty() ? std::string("display") : m.name) + pos;
}

void WatchDisplays(void (*changed)())
{
    // Passing null only stops the reports; the installed callbacks stay and keep forwarding to the
    // ones they replaced.
    s_displaysChanged = changed;
    if (!changed)
        return;
    // Installed again on every call: a new GLFW session or main window has
    // lost ours. The callbacks found there are chained, never our own.
    const GLFWmonitorfun prevMonitor = glfwSetMonitorCallback(OutOnMonitor);
    // On a repeated call GLFW hands back our own callback. Storing it would make OutOnMonitor call
    // itself without end, so the one saved earlier is kept.
    if (prevMonitor != OutOnMonitor)
        s_prevMonitorFun = prevMonitor;
    // Moving the main window can change which monitor holds it, so that is reported as a display
    // change too.
    if (GLFWwindow* main = WindowNative::MainWindow()) {
        const GLFWwindowposfun prevPos = glfwSetWindowPosCallback(main, OutOnMainPos);
        if (prevPos != OutOnMainPos)
            s_prevPosFun = prevPos;
    }
}

// Replaces any output already open. On failure error is set and no output is left, not even the
// earlier one. The context that was current on entry is current again on return, unless it
// belonged to the output just closed.
bool Open(const Placement& where, std::string& error)
{
    Close();
    GLFWmonitor* monitor = nullptr;
    int width = where.width, height = where.height, refresh = GLFW_DONT_CARE;
    if (!where.windowed) {
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        // The index may come from a list read before a display was unplugged.
        if (!monitors || where.monitor < 0 || where.monitor >= count) {
            error = "that display is no longer connected";
            return false;
        }
        monitor = monitors[where.monitor];
        const GLFWvidmode* mode = glfwGetVideoMode(monitor);
        if (!mode) {
            error = "that display is no longer connected";
            return false;
        }
        // The monitor's current mode: GLFW then switches nothing.
        width = mode->width;
        height = mode->height;
        refresh = mode->refreshRate;
    }
    if (width < 1 || height < 1) {
        error = "the display has no size";
        return false;
    }
    GLFWwindow* previous = glfwGetCurrentContext();
    // GLFW hints are global and persist, so they are reset before use and again on each way out;
    // otherwise later windows would inherit them.
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    // This hint and the next keep keyboard focus where it is when the output appears.
    glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
    // Without this a full-screen window minimises itself when it loses focus.
    glfwWindowHint(GLFW_AUTO_ICONIFY, GLFW_FALSE);
    glfwWindowHint(GLFW_REFRESH_RATE, refresh);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    s_outWindow = glfwCreateWindow(width, height, "Tarnwell Picture", monitor, nullptr);
    if (!s_outWindow) {
        glfwDefaultWindowHints();
        error = "could not open the output window";
        return false;
    }
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    // Only the context of this small hidden window is used. The last argument makes it share
    // objects with the output window, and the version and profile hints set above still apply.
    s_decoderContext = glfwCreateWindow(16, 16, "Tarnwell Picture decoder", nullptr, s_outWindow);
    glfwDefaultWindowHints();
    if (!s_decoderContext) {
        // The output window is not kept without its partner.
        glfwDestroyWindow(s_outWindow);
        s_outWindow = nullptr;
        glfwMakeContextCurrent(previous);
        error = "could not open the output's decoding context";
        return false;
    }
    // A full-screen window is placed by its monitor instead.
    if (where.windowed)
        glfwSetWindowPos(s_outWindow, where.x, where.y);
    glfwSetInputMode(s_outWindow, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
    glfwMakeContextCurrent(s_outWindow);
    // The interval applies to the current context, so this has to follow the switch above.
    glfwSwapInterval(1);
    // The placeholder plane: 1 x 1, never written; bound where a plane is missing.
    s_outPlaceholder = GLPlanes::CreatePlaceholder();
    if (s_outPlaceholder)
        s_liveTextures++;
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    s_outMaxTextureSize = 0;
    // Read once here so MaxTextureSize can answer without a current context.
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &s_outMaxTextureSize);
    glfwMakeContextCurrent(previous);
    glfwShowWindow(s_outWindow);
    return true;
}

// Both contexts must be released by every other thread first: GLFW cannot make a context current
// here, or destroy its window, while another thread holds it.
void Close()
{
    if (!s_outWindow)
        return;
    GLFWwindow* previous = glfwGetCurrentContext();
    // A context about to be destroyed must not be restored afterwards.
    if (previous == s_outWindow || previous == s_decoderContext)
        previous = nullptr;
    glfwMakeContextCurrent(s_outWindow);
    // Must run while the pair still exists; once s_outWindow is null, deletes only adjust the
    // counts.
    OutDeletePending();
    OutDeleteProgram();
    OutDeleteImage();
    if (s_outPlaceholder) {
        glDeleteTextures(1, &s_outPlaceholder);
        s_outPlaceholder = 0;
        s_liveTextures--;
    }
    glFinish();
    glfwMakeContextCurrent(previous);
    glfwDestroyWindow(s_decoderContext);
    s_decoderContext = nullptr;
    glfwDestroyWindow(s_outWindow);
    s_outWindow = nullptr;
    // The next window may be on another X screen, so the extension is looked up again.
    s_outSyncState.store(0);
}

bool IsOpen() { return s_outWindow != nullptr; }

void FramebufferSize(int& width, int& height)
{
    width = height = 0;
    if (s_outWindow)
        glfwGetFramebufferSize(s_outWindow, &width, &height);
}

// Bits per colour channel, judged by red alone. The query names the back buffer, which is valid
// only while framebuffer 0 is bound; the drawing code here leaves it so.
int FramebufferBits()
{
    if (!s_outWindow)
        return 0;
    GLFWwindow* previous = glfwGetCurrentContext();
    glfwMakeContextCurrent(s_outWindow);
    GLint bits = 0;
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE,
                                          &bits);
    glfwMakeContextCurrent(previous);
    // Falls back to 8 when the query gives nothing.
    return bits > 0 ? bits : 8;
}

int MaxTextureSize() { return s_outWindow ? (int)s_outMaxTextureSize : 0; }

int OutputMonitor() { return OutMonitorAtCentre(s_outWindow); }

namespace {
// The context current on this thread before ours was made current.
thread_local GLFWwindow* t_outPrevious = nullptr;

// One release undoes any number of switches within the pair: main, then output, then decoder, then
// false goes back to main. A second release leaves no context current.
bool OutMakeCurrent(GLFWwindow* context, bool current)
{
    if (current) {
        if (!context)
            return false;
        GLFWwindow* now = glfwGetCurrentContext();
        // Only a context from outside the pair is remembered, so going from one of ours to the
        // other does not lose it.
        if (now != s_outWindow && now != s_decoderContext)
            t_outPrevious = now;
        glfwMakeContextCurrent(context);
        OutDeletePending();
        return true;
    }
    glfwMakeContextCurrent(t_outPrevious);
    t_outPrevious = nullptr;
    // After Close a release still restores the old context but returns false.
    return context != nullptr;
}
} // namespace

bool MakeOutputCurrent(bool current) { return OutMakeCurrent(s_outWindow, current); }

bool MakeDecoderCurrent(bool current) { return OutMakeCurrent(s_decoderContext, current); }

// Call with the output context current, since the vertex array is usable only there. The old
// program goes first, so a failed build does not bring it back.
bool BuildProgram(const char* vertexSource, const char* fragmentSource, std::string& log)
{
    OutDeleteProgram();
    if (!GLPlanes::BuildProgram(s_outProgram, vertexSource, fragmentSource, log))
        return false;
    s_livePrograms++;
    s_liveBuffers++;
    return true;
}

uint32_t CreatePlane(int width, int height, int channels, int bytesPerSample)
{
    const uint32_t t = GLPlanes::CreatePlane(width, height, channels, bytesPerSample);
    // Only a real texture is counted; DeletePlane takes it off again.
    if (t)
        s_liveTextures++;
    return t;
}

bool UploadPlane(uint32_t texture, int width, int height, int channels, int bytesPerSample, const void* pixels,
                 int strideBytes)
{
    return GLPlanes::UploadPlane(texture, width, height, channels, bytesPerSample, pixels, strideBytes);
}

// Callable from any thread. With one of the pair current the texture goes at once; with the output
// open but not current it is queued; after Close only the count is left to correct.
void DeletePlane(uint32_t texture)
{
    if (!texture)
        return;
    GLuint t = texture;
    if (OutPairCurrent()) {
        glDeleteTextures(1, &t);
        s_liveTextures--;
    } else if (s_outWindow) {
        std::lock_guard<std::mutex> lock(s_outPendingLock);
        s_outPendingTextures.push_back(t);
    } else {
        s_liveTextures--; // went with its context
    }
}

void Draw(const float uniforms[8][4], const uint32_t planes[3], int width, int height)
{
    // Framebuffer 0 belongs to the current context, so the output context must be current for this
    // to reach the visible window.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    OutDrawBound(uniforms, planes, width, height);
}

void Swap()
{
    if (s_outWindow)
        glfwSwapBuffers(s_outWindow);
}

// Affects the current context, which must exist; 0 makes swaps stop waiting for the display's
// refresh.
void SetSwapInterval(int interval) { glfwSwapInterval(interval); }

// Draws the same picture off screen and returns it as 8-bit RGBA, top row first. Needs the output
// context current.
bool DrawToImage(const float uniforms[8][4], const uint32_t planes[3], int width, int height,
                 std::vector<uint8_t>& rgba)
{
    if (width < 1 || height < 1)
        return false;
    // The target is kept between calls and rebuilt only when the size changes.
    if (width != s_outImageW || height != s_outImageH) {
        OutDeleteImage();
        glGenTextures(1, &s_outImageTexture);
        s_liveTextures++;
        glBindTexture(GL_TEXTURE_2D, s_outImageTexture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        glGenFramebuffers(1, &s_outImageFbo);
        s_liveBuffers++;
        glBindFramebuffer(GL_FRAMEBUFFER, s_outImageFbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_outImageTexture, 0);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            // Leaves the stored size at 0 x 0, so the next call tries again instead of drawing to
            // a broken target.
            OutDeleteImage();
            return false;
        }
        s_outImageW = width;
        s_outImageH = height;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, s_outImageFbo);
    OutDrawBound(uniforms, planes, width, height);
    std::vector<uint8_t> bottomUp((size_t)width * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The drawable's rows run top first, as the window's do.
    rgba.resize(bottomUp.size());
    const size_t row = (size_t)width * 4;
    // glReadPixels delivers the bottom row first: with height 3, output row 0 comes from row 2 and
    // row 2 from row 0.
    for (int y = 0; y < height; y++)
        memcpy(&rgba[(size_t)y * row], &bottomUp[(size_t)(height - 1 - y) * row], row);
    // GL keeps an error until it is read, so one raised before this call also gives false,
    // although rgba has been filled.
    return glGetError() == GL_NO_ERROR;
}

void Finish() { glFinish(); }

void* InsertFence()
{
    GLsync s = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (s)
        s_liveFences++;
    // The fence has to be sent to the GPU now. A wait in the other context flushes only its own
    // commands and might otherwise never see this one signalled.
    glFlush();
    return (void*)s;
}

// A null fence counts as already passed, and a timeout of 0 only polls. False means timed out or
// failed; either way the caller still owns the fence.
bool WaitFence(void* fence, uint64_t timeoutNs)
{
    if (!fence)
        return true;
    const GLenum r = glClientWaitSync((GLsync)fence, GL_SYNC_FLUSH_COMMANDS_BIT, timeoutNs);
    return r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED;
}

// Follows the same three cases as DeletePlane: at once, queued, or only the count.
void DeleteFence(void* fence)
{
    if (!fence)
        return;
    if (OutPairCurrent()) {
        glDeleteSync((GLsync)fence);
        s_liveFences--;
    } else if (s_outWindow) {
        std::lock_guard<std::mutex> lock(s_outPendingLock);
        s_outPendingFences.push_back((GLsync)fence);
    } else {
        s_liveFences--; // went with its context
    }
}

// Reads the display's timestamp and its count of vertical retraces. On false both outputs are left
// as they were.
bool SyncValues(int64_t& ustMicros, int64_t& msc)
{
    GLFWwindow* window = s_outWindow;
    Display* display = glfwGetX11Display();
    if (!window || !display)
        return false;
    if (s_outSyncState.load() == 0) {
        const char* list = glXQueryExtensionsString(display, DefaultScreen(display));
        OutGetSyncValuesFn fn = nullptr;
        if (list && strstr(list, "GLX_OML_sync_control"))
            fn = (OutGetSyncValuesFn)glXGetProcAddressARB((const GLubyte*)"glXGetSyncValuesOML");
        // Stored before the state, so a thread that sees the lookup as done also finds its result.
        s_outGetSyncValues.store(fn);
        // Recording absence as -1 spares later calls the extension search until Close resets it.
        s_outSyncState.store(fn ? 1 : -1);
    }
    OutGetSyncValuesFn fn = s_outGetSyncValues.load();
    if (!fn)
        return false;
    const GLXWindow drawable = glfwGetGLXWindow(window);
    int64_t ust = 0, count = 0, sbc = 0;
    if (!drawable || !fn(display, drawable, &ust, &count, &sbc) || ust <= 0)
        return false;
    ustMicros = ust;
    msc = count;
    return true;
}

// Each counter is read separately, so the result is not one instant's picture while other threads
// create or delete.
LiveObjects Live()
{
    LiveObjects l;
    l.textures = s_liveTextures.load();
    l.buffers = s_liveBuffers.load();
    l.programs = s_livePrograms.load();
    l.fences = s_liveFences.load();
    return l;
}

// Copies the whole X root window, so whatever covers the output is in the image too. The outputs
// are written only when the pixel format is accepted.
bool ScreenImage(std::vector<uint8_t>& rgba, int& width, int& height)
{
    Display* display = glfwGetX11Display();
    if (!display)
        return false;
    // libX11 is already loaded by GLFW; the program itself does not link it.
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD succeeds only for a library already in memory; otherwise it is loaded here.
    if (!lib)
        lib = dlopen("libX11.so.6", RTLD_NOW);
    if (!lib)
        return false;
    using GetImageFn = XImage* (*)(Display*, Drawable, int, int, unsigned, unsigned, unsigned long, int);
    using SyncFn = int (*)(Display*, int);
    auto getImage = (GetImageFn)dlsym(lib, "XGetImage");
    auto sync = (SyncFn)dlsym(lib, "XSync");
    bool ok = false;
    if (getImage && sync) {
        // Waits until the server has handled the requests sent so far, so the capture includes
        // them.
        sync(display, 0);
        const ::Window root = DefaultRootWindow(display);
        const int w = DisplayWidth(display, DefaultScreen(display));
        const int h = DisplayHeight(display, DefaultScreen(display));
        XImage* image = getImage(display, root, 0, 0, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
        // The loop below reads four bytes per pixel; other layouts are refused.
        if (image && image->bits_per_pixel == 32) {
            width = w;
            height = h;
            rgba.resize((size_t)w * h * 4);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    uint32_t p;
                    // Rows are stepped by bytes_per_line because they may be padded beyond w * 4.
                    memcpy(&p, image->data + (size_t)y * image->bytes_per_line + (size_t)x * 4, 4);
                    uint8_t* o = &rgba[((size_t)y * w + x) * 4];
                    // The mask picks the channel and its trailing zeros give the shift: with mask
                    // 0xFF0000, pixel 0x336699 gives 0x33.
                    o[0] = (uint8_t)((p & image->red_mask) >> __builtin_ctzl(image->red_mask));
                    o[1] = (uint8_t)((p & image->green_mask) >> __builtin_ctzl(image->green_mask));
                    o[2] = (uint8_t)((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
                    // The alpha byte is set to opaque instead of being read from the pixel.
                    o[3] = 255;
                }
            ok = true;
        }
        // Frees a refused image as well. XDestroyImage is a macro that calls through the image's
        // own function pointers, so it needs no lookup.
        if (image)
            XDestroyImage(image);
    }
    // Drops only the reference taken above; GLFW's own use keeps the library loaded.
    dlclose(lib);
    return ok;
}

} // namespace OutputWindow
