#pragma once
// The main window: one GLFW window with a GL 3.3 core context, Dear ImGui's
// GLFW and OpenGL 3 back ends, and the window-system events the shell acts on.
// The shell calls only this, so nothing above platform/ names GLFW or GL.
// Everything runs on the UI thread except Window::Wake, which any thread may
// call.
#include <cstdint>
#include <string>
#include <vector>

namespace Window {

// Window-system events since the shell last took them. The callbacks only
// record; the shell acts on them between frames.
struct Events {
    bool closeRequested = false; // the close button (the window stays open)
    bool focusGained = false;
    bool focusLost = false;
    bool iconified = false;
    bool restored = false;       // de-iconified
    bool exposed = false;        // resized, moved or uncovered: needs a frame
    std::vector<std::string> dropped; // paths dropped onto the window, in order
};

// Records paths as the window system's drop callback does (tests drive a
// drop through the shell this way).
void InjectDrop(const std::vector<std::string>& paths);

// The monitor holding the window's centre.
struct DisplayInfo {
    bool valid = false;
    std::string id;             // monitor name plus position: stable while it stays put
    int widthMM = 0, heightMM = 0;   // physical size as the monitor reports it
    int widthPts = 0, heightPts = 0; // current video mode, in screen coordinates
    int workX = 0, workY = 0, workW = 0, workH = 0; // work area
    float scaleX = 1.0f, scaleY = 1.0f; // content scale
    int refreshHz = 0; // of the current video mode; 0 when the monitor reports none
};

// Connects to the display. False with a message when there is none.
bool Init(std::string& error);
// Opens the decorated main window centred on the primary monitor, makes its
// context current with swap interval 0 (the shell paces frames) and starts the
// GUI back ends on the current Dear ImGui context. Callbacks are installed
// before the back ends, which chain to them. False with a message on failure;
// Close undoes what was done.
bool Open(const char* title, int width, int height, int minWidth, int minHeight, std::string& error);
// Stops the back ends, destroys the window and disconnects. Safe to repeat.
void Close();
// Keeps every library loaded now loaded for the process's life; Open calls it
// once its context is made, and so does any other place that makes the first
// GL context, so a leak check at exit can name what those libraries hold.
void KeepGlLibrariesLoaded();
bool IsOpen();

// Waits up to `seconds` for events (0: only takes what is there) and runs
// the callbacks.
void WaitEvents(double seconds);
// Makes a waiting WaitEvents return at once. Any thread; not from a signal handler.
void Wake();
Events TakeEvents();

// Input events the GUI has not seen yet (since the last BeginFrame).
int PendingInput();
// While set, input reaches the shell's callbacks but not the GUI.
void SetInputDropped(bool dropped);
// Drops input not yet given to the GUI and releases every key.
void DiscardInput();
bool InputDropped();
// The close button was pressed and the shell has not taken the request yet.
bool CloseRequestPending();

// The GUI back ends' frame start (display size, time, mouse, keys).
void BeginFrame();
// After BeginFrame: the GUI lays out in points zoomed by `zoom` (display size
// and mouse position divided, framebuffer scale multiplied). A zoom of 1, 0
// or less leaves the frame as it is.
void ApplyZoom(float zoom);
// Clears to `clear` (RGBA 0..1), draws the GUI's draw data.
void Render(const float clear[4]);
// Copies the drawn back buffer (before Present) as RGBA rows, top row first.
bool Capture(std::vector<uint8_t>& rgba, int& width, int& height);
void Present();

bool Focused();
// The window's X11 id, as a desktop dialog names its parent; 0 with no window.
unsigned long X11Id();
bool Iconified();
bool Visible();
void WindowSize(int& width, int& height);
void FramebufferSize(int& width, int& height);
void SetTitle(const char* title);
void SetMinSize(int width, int height);
DisplayInfo CurrentDisplay();
// Cursor position in window coordinates; false outside the window.
bool CursorInWindow(double& x, double& y);
// GLFW button state (0 left, 1 right, 2 middle).
bool MouseButtonDown(int button);

bool FullScreen();
// Full screen on the window's monitor at its current mode, or back to the
// position and size saved on entering.
void SetFullScreen(bool on);
void ToggleMaximise();
void RequestAttention();
void Focus();

// A GL texture of an image file (straight alpha) as a GUI texture id, with its
// size in pixels. Null when the file is not a readable regular image file of
// at least 1 x 1 pixel, or no window exists; width and height are then left
// as they were. The caller releases it with ReleaseTexture (null is ignored).
void* LoadTexture(const char* path, int* width, int* height);
void ReleaseTexture(void* texture);
// A texture of width x height from tightly packed BGRA rows, top first (the
// layout a movie frame is scaled into); null pixels give opaque black. Null
// without a window, for an empty size or on a GL failure. ReleaseTexture frees it.
void* CreateTextureBGRA(const uint8_t* bgra, int width, int height);
// Replaces all pixels of a texture made by CreateTextureBGRA with that size.
bool UpdateTextureBGRA(void* texture, const uint8_t* bgra, int width, int height);
// Reads a texture's pixels back as BGRA rows, top first (checks and tests).
bool ReadTextureBGRA(void* texture, int width, int height, std::vector<uint8_t>& out);
// The window's GL context, which every picture texture belongs to; null
// without a window. Opaque: only tells whether textures can be made.
void* GraphicsContext();

// The docked picture converted on the GPU: planes of YCbCr samples drawn by
// the caller's shader (the picture output's, whose eight uniform vectors and
// "drawableHeight" it sets) into an RGBA8 texture such as CreateTextureBGRA
// makes. These calls work on the GL context current on the calling thread
// (the window's; a tool's own); up to four variants of the program (0..3,
// the caller's choice of text each) are built there, each at its first call,
// and answer from then on until the window closes or another context asks.
// False, with the compiler's log or the reason, when no context is current
// or its GL cannot build it (the caller then converts on the CPU).
bool PlaneProgram(int variant, const char* vertexSource, const char* fragmentSource, std::string& log);
// The current context's GL draws on the CPU (Mesa's llvmpipe, softpipe or swrast).
bool SoftwareRenderer();
// A one-channel plane texture of 8 or 16 bits; 0 before a plane program was
// tried or on a GL failure. Freed with ReleasePlaneTexture.
uint32_t CreatePlaneTexture(int width, int height, int bytesPerSample);
// Replaces a plane's samples: rows of strideBytes, top first.
bool UploadPlaneTexture(uint32_t texture, int width, int height, int bytesPerSample, const void* pixels,
                        int strideBytes);
void ReleasePlaneTexture(uint32_t texture);
// Draws the planes (Y, Cb, Cr) with a built variant into all width x height
// pixels of `texture`. The shader's drawable rows count from the top of its
// target while the texture's first row is the picture's top, so the caller's
// view rectangle is given flipped (y from the bottom, a negative height).
// Leaves what was bound (framebuffer, program, textures) and the viewport
// as they were.
bool DrawPlanesToTexture(int variant, void* texture, int width, int height, const float uniforms[8][4],
                         const uint32_t planes[3]);
// The current GL context's drawn back buffer (before Present, width x height
// framebuffer pixels from the bottom left) copied into a new texture on the
// GPU; its rows run bottom up (draw it with v flipped). Null for an empty
// size or a GL failure. Released with ReleaseTexture.
void* SnapshotTexture(int width, int height);
// The same copy of what the window shows now (the front buffer, or the back
// buffer where only it still holds the last frame). Null when neither does.
void* ScreenSnapshotTexture(int width, int height);

// Writes RGBA rows (top first) as a PNG file.
bool WritePng(const std::string& path, const std::vector<uint8_t>& rgba, int width, int height);

// Tests: input and a close request as the window system would deliver them.
void InjectCursorMoveForTests(double x, double y);
// key is a GLFW key code ('A' for the A key).
void InjectKeyForTests(int key, bool press);
// A typed character (a Unicode code point).
void InjectCharForTests(unsigned int c);
// A mouse button (0 left) pressed or released at the cursor.
void InjectMouseButtonForTests(int button, bool press);
void InjectCloseForTests();

} // namespace Window
