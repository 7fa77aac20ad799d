#pragma once
// The docked picture converted on the GPU: the decode worker hands over the
// decoded frame itself, and the UI thread uploads its Y, Cb and Cr planes
// and draws them into the player's frame texture with the picture output's
// shader and uniforms. What the shader cannot show as the CPU conversion
// would (another pixel format, a matrix other than BT.601, BT.709 or
// BT.2020), and everything when the window's GL cannot build the program,
// still goes through the conversion to BGRA on the worker.
#include "picture/PictureOutputSource.h"

#include <atomic>
#include <cstdint>

extern "C" {
struct AVFrame;
}

struct VideoImplLinux;

// Where the planes are drawn. Auto: wherever the window's GL builds the
// program and runs on a GPU; on a software renderer the shader would run on
// the same processors as the decoder, several times slower than swscale.
// Always: on a software renderer too; Never: the CPU conversion everywhere.
// Benches and tests choose; read when a docked decoder starts.
enum class VideoPlanesMode : int32_t { Auto = 0, Always = 1, Never = 2 };
extern std::atomic<VideoPlanesMode> g_videoPlanesMode;

// Any thread: describes f as the shader takes it (planar layout, sizes,
// depth, matrix and range as the CPU conversion reads them). False when the
// shader cannot show it so: that frame is converted on the CPU.
bool VideoPlanesDescribe(const AVFrame* f, pe::SourceFormat& format);
// UI thread: the GL context current here (the main window's) draws the
// planes (the program is built at the first call). False without a current
// context, as g_videoPlanesMode decides, or when the program does not build
// (said once on standard output).
bool VideoPlanesAvailable();
// UI thread: uploads f's planes into the player's plane textures (made or
// remade for its sizes) and draws them into impl.frameTexture, which shows
// them from then on. False when f cannot go so or GL failed; the frame
// texture may then hold anything and the caller converts instead.
bool VideoPlanesDraw(VideoImplLinux& impl, const AVFrame* f);
// UI thread: frees the player's plane textures.
void VideoPlanesRelease(VideoImplLinux& impl);
