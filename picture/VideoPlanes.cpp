/*
 * Draws a decoded frame's three planes into the docked picture's texture with a GL shader.
 * VideoPlanesAvailable tells whether this path can be used at all, and VideoPlanesDescribe whether
 * a given frame suits it. VideoPlanesDraw then uploads the planes, reusing textures while sizes
 * and depth stay the same, and draws them with computed uniforms. Failures come back as false, on
 * which the player has the decode worker convert to BGRA instead.
 */
#include "picture/VideoPlanes.h"

#include "picture/FFDecode.h"
#include "picture/PictureOutputUniforms.h"
#include "picture/VideoImplLinux.h"
#include "platform/Window.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

std::atomic<VideoPlanesMode> g_videoPlanesMode{VideoPlanesMode::Auto};

bool VideoPlanesDescribe(const AVFrame* f, pe::SourceFormat& format)
{
    if (!f || f->width < 1 || f->height < 1)
        return false;
    format = pe::SourceFormat();
    format.lumaWidth = format.cropWidth = f->width;
    format.lumaHeight = format.cropHeight = f->height;
    std::string error;
    if (!pe::FfDecoder::DescribePixels(f->format, format, error))
        return false;
    // All three planes must be present with a positive row stride; a frame stored bottom-up, with
    // negative strides, goes to the CPU conversion.
    for (int i = 0; i < 3; i++)
        if (!f->data[i] || f->linesize[i] <= 0)
            return false;
    // The matrix and range the CPU conversion gives swscale, so a picture
    // looks the same whichever way it went.
    bool full = false;
    switch (FFFrameColorMatrix(f, &full)) {
    case SWS_CS_ITU709:
        format.matrix = 709;
        break;
    case SWS_CS_ITU601:
        format.matrix = 601;
        break;
    case SWS_CS_BT2020:
        format.matrix = 2020;
        break;
    default:
        return false;
    }
    format.fullRange = full;
    return true;
}

namespace {

// The fragment stage for each filter, its text made once.
const char* PlanesShader(pe::PictureFilter filter)
{
    // Indexed by the filter's numeric value, so the entries must keep the enum's order. The
    // strings live until exit, which keeps the returned pointers valid.
    static const std::string s_text[4] = {
        pe::FragmentShaderWithFilter(pe::PictureFilter::Point),
        pe::FragmentShaderWithFilter(pe::PictureFilter::Bilinear),
        pe::FragmentShaderWithFilter(pe::PictureFilter::Bicubic),
        pe::FragmentShaderWithFilter(pe::PictureFilter::BoxDown),
    };
    return s_text[std::clamp((int)filter, 0, 3)].c_str();
}

bool PlanesProgram(pe::PictureFilter filter, std::string& log)
{
    return Window::PlaneProgram((int)filter, pe::kOutputVertexShader, PlanesShader(filter), log);
}

// Says once why the docked picture converts on the CPU.
void PlanesSayCpu(const std::string& why)
{
    // A plain flag without a lock, as this runs on the UI thread alone.
    static bool s_told = false;
    if (s_told)
        return;
    s_told = true;
    std::printf("[Video] the docked picture converts on the CPU: %s\n", why.c_str());
    std::fflush(stdout);
}

} // namespace

bool VideoPlanesAvailable()
{
    const VideoPlanesMode mode = g_videoPlanesMode.load(std::memory_order_relaxed);
    if (mode == VideoPlanesMode::Never)
        return false;
    if (mode == VideoPlanesMode::Auto && Window::SoftwareRenderer()) {
        PlanesSayCpu("the window's GL draws on the CPU as well");
        return false;
    }
    std::string log;
    // The bilinear program stands as the probe; the program for another filter is requested when a
    // draw first needs it.
    if (PlanesProgram(pe::PictureFilter::Bilinear, log))
        return true;
    if (!log.empty()) // empty: no context is current here at all
        PlanesSayCpu(log);
    return false;
}

bool VideoPlanesDraw(VideoImplLinux& impl, const AVFrame* f)
{
    pe::SourceFormat format;
    if (!impl.frameTexture || impl.textureWidth < 1 || impl.textureHeight < 1 || !VideoPlanesDescribe(f, format))
        return false;
    // Samples deeper than 8 bits take two bytes each, so a 10-bit movie needs other textures than
    // an 8-bit one of equal size.
    const int32_t bytes = format.bitDepth > 8 ? 2 : 1;
    // For a 1920 x 1080 frame in 4:2:0 the planes are 1920 x 1080, 960 x 540 and 960 x 540.
    const int32_t w[3] = {format.lumaWidth, format.chromaWidth, format.chromaWidth};
    const int32_t h[3] = {format.lumaHeight, format.chromaHeight, format.chromaHeight};
    bool same = bytes == impl.planeBytes;
    for (int i = 0; i < 3; i++)
        same = same && impl.planeTex[i] && impl.planeW[i] == w[i] && impl.planeH[i] == h[i];
    if (!same) {
        VideoPlanesRelease(impl);
        for (int i = 0; i < 3; i++) {
            impl.planeTex[i] = Window::CreatePlaneTexture(w[i], h[i], bytes);
            impl.planeW[i] = w[i];
            impl.planeH[i] = h[i];
            if (!impl.planeTex[i]) {
                // A partial set is dropped whole, so the next draw starts again from nothing.
                VideoPlanesRelease(impl);
                return false;
            }
        }
        impl.planeBytes = bytes;
    }
    // The stride goes along with the width because FFmpeg may pad its rows.
    for (int i = 0; i < 3; i++)
        if (!Window::UploadPlaneTexture(impl.planeTex[i], w[i], h[i], bytes, f->data[i], f->linesize[i]))
            return false;

    // The whole texture is the picture (the player's size keeps the movie's
    // shape), drawn as the CPU conversion scales: bilinear, or a box well
    // below size so fine detail does not alias.
    const double W = impl.textureWidth, H = impl.textureHeight;
    // Stretches the picture to fill the texture exactly despite rounded sizes: 1998 x 1080 shown
    // at 1280 x 691 gives about 1.0013, where an exact fit gives 1.
    format.pixelAspect = (W / H) / ((double)format.cropWidth / (double)format.cropHeight);
    pe::Uniforms u = pe::ComputeUniforms(format, impl.textureWidth, impl.textureHeight, 1);
    u.view[0] = 0.0f;
    u.view[1] = (float)H; // flipped: the texture's first row is the picture's top
    u.view[2] = (float)W;
    u.view[3] = (float)-H;
    // The chosen filter arrives as a float among the uniforms; it is rounded and clamped because
    // it also selects the program.
    const pe::PictureFilter filter = (pe::PictureFilter)std::clamp((int)std::lround(u.params[2]), 0, 3);
    std::string log;
    if (!PlanesProgram(filter, log))
        return false;
    const uint32_t planes[3] = {impl.planeTex[0], impl.planeTex[1], impl.planeTex[2]};
    // The uniforms are passed as rows of four floats, so pe::Uniforms must keep that layout.
    return Window::DrawPlanesToTexture((int)filter, impl.frameTexture, impl.textureWidth, impl.textureHeight,
                                       (const float(*)[4])&u, planes);
}

// Can be called repeatedly. The zeroed byte size matches neither 1 nor 2, so the next draw makes
// new textures. The frame in `landedPlanes` is left alone.
void VideoPlanesRelease(VideoImplLinux& impl)
{
    for (int i = 0; i < 3; i++) {
        Window::ReleasePlaneTexture(impl.planeTex[i]);
        impl.planeTex[i] = 0;
        impl.planeW[i] = impl.planeH[i] = 0;
    }
    impl.planeBytes = 0;
}
