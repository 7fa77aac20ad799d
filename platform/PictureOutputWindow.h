#pragma once
// The picture output's window-system and GL layer: the monitor list, the
// borderless output window with its GL 3.3 core context and a hidden decoder
// context sharing its objects, the YCbCr shader program, plane textures,
// fences and the draw of one refresh. The engine in picture/ drives it; nothing
// above platform/ names GLFW or GL.
//
// Window, monitor and context set-up run on the UI thread. The draw and
// texture calls run on whichever thread has made the matching context current
// (MakeOutputCurrent / MakeDecoderCurrent); a context is current on one
// thread at a time.
#include <cstdint>
#include <string>
#include <vector>

namespace OutputWindow {

// One monitor as GLFW lists it, in GLFW's order.
struct Monitor {
    std::string name;              // may be empty
    int x = 0, y = 0;              // position in screen coordinates
    int width = 0, height = 0;     // current video mode in screen coordinates
    int refreshHz = 0;             // 0 when the system reports none
    float scaleX = 1.0f, scaleY = 1.0f; // content scale
    bool primary = false;
    bool holdsMainWindow = false;  // the main window's centre is on it
};

// The monitors now (empty before Window::Init).
std::vector<Monitor> Monitors();
// The identity text of a monitor: its name plus position, as
// Window::DisplayInfo::id spells it.
std::string IdentityText(const Monitor& m);
// Calls `changed` whenever a monitor is connected or disconnected and whenever
// the main window moves (it may have moved to another monitor). Chains to the
// callbacks already installed. Null removes ours.
void WatchDisplays(void (*changed)());

// Where and how the output opens.
struct Placement {
    int monitor = -1;            // index in Monitors(): full screen at its current mode
    bool windowed = false;       // instead: an ordinary undecorated window at x, y
    int x = 0, y = 0, width = 0, height = 0;
};

// Opens the output window (not focused, cursor hidden, clicks ignored, no
// auto-iconify), its context with swap interval 1 and the hidden decoder
// context sharing it. No context is left current on the calling thread
// beyond the one current before. False with a message; nothing is left open.
bool Open(const Placement& where, std::string& error);
// Destroys what Open and the calls below made. Safe when closed.
void Close();
bool IsOpen();
// The output's framebuffer in pixels.
void FramebufferSize(int& width, int& height);
// Bits per colour channel of the output's framebuffer (red's).
int FramebufferBits();
// The largest texture side the output's GL takes; 0 without a window.
int MaxTextureSize();
// The monitor holding the output window's centre; -1 without a window.
int OutputMonitor();

// Makes the output's (or the decoder's) context current on the calling thread;
// false puts back the context that was current before. Returns false when the
// window is not open.
bool MakeOutputCurrent(bool current);
bool MakeDecoderCurrent(bool current);

// Output context current. Compiles and links the program from GLSL text; false
// with the compiler's log. A program built before is replaced.
bool BuildProgram(const char* vertexSource, const char* fragmentSource, std::string& log);

// A plane texture: one (R) or two (RG) channels of 8 or 16 bits. Any context of
// the pair current. 0 on failure.
uint32_t CreatePlane(int width, int height, int channels, int bytesPerSample);
// Replaces the plane's pixels: rows of `strideBytes` (at least width x
// channels x bytes), top first.
bool UploadPlane(uint32_t texture, int width, int height, int channels, int bytesPerSample, const void* pixels,
                 int strideBytes);
// Without a context of the pair current on this thread, the deletion waits
// for the next MakeOutputCurrent / MakeDecoderCurrent or Close.
void DeletePlane(uint32_t texture);

// Output context current. Draws one refresh into the window's back buffer
// (or, with an image target, into it): the full-screen triangle with the eight
// uniform vectors and up to three planes (0 binds the placeholder).
void Draw(const float uniforms[8][4], const uint32_t planes[3], int width, int height);
// Output context current. Shows the back buffer (waits for the refresh where
// the system syncs).
void Swap();
// Output context current. 1: swaps wait for the retrace (as opened); 0: they
// do not (a test's refresh driver paces the output instead).
void SetSwapInterval(int interval);
// Output context current. Draws into an offscreen image of width x height and
// reads it back as RGBA rows, top first.
bool DrawToImage(const float uniforms[8][4], const uint32_t planes[3], int width, int height,
                 std::vector<uint8_t>& rgba);
// Waits until every command issued in the current context has run.
void Finish();

// A fence after the commands issued so far in the current context; null on failure.
void* InsertFence();
// True once the fence has passed (waits up to timeoutNs).
bool WaitFence(void* fence, uint64_t timeoutNs);
// Deferred as DeletePlane is.
void DeleteFence(void* fence);

// The output window's refresh counter through GLX_OML_sync_control: the
// system time in microseconds (UST) of the latest vertical retrace and its
// count (MSC). False when the window is closed, the driver does not list the
// extension or the call fails. Any thread; no context needs to be current.
bool SyncValues(int64_t& ustMicros, int64_t& msc);

// GL objects this layer made that are still alive (leak checks).
struct LiveObjects {
    int textures = 0, buffers = 0, programs = 0, fences = 0;
};
LiveObjects Live();

// Screen pixels of the whole X screen as RGBA rows, top first (tests take
// screenshots of a virtual display with it).
bool ScreenImage(std::vector<uint8_t>& rgba, int& width, int& height);

} // namespace OutputWindow
