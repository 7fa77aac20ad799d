/*
 * Turns a picture's format and the drawable's size into the eight vectors the fragment shader
 * reads, and holds the shader texts. ComputeUniforms works out the colour matrix, the centred view
 * rectangle, the crop and the resampling filter on the CPU. For each pixel the shader maps its
 * position through view and crop to a texture coordinate, samples the planes with the chosen
 * filter, scales the samples to full code range and applies the matrix; pixels outside the view
 * come out black. The order of the vectors and the filter numbers are shared between both sides
 * and must change together.
 */
#include "picture/PictureOutputUniforms.h"

#include <cmath>
#include <string>

namespace pe {

Uniforms ComputeUniforms(const SourceFormat& f, int drawableWidth, int drawableHeight, int32_t quality)
{
    Uniforms u;
    // Colour rows: the YCbCr-to-R'G'B' inversion of BT.601, BT.709 or BT.2020.
    double kr = 0.2126, kb = 0.0722;
    if (f.matrix == 601) {
        kr = 0.299;
        kb = 0.114;
    } else if (f.matrix == 2020) {
        kr = 0.2627;
        kb = 0.0593;
    }
    const double kg = 1.0 - kr - kb;
    // The depth is held to 8 to 16 bits, and m is the largest code at that depth, 255 or 1023 for
    // example. The levels below are fractions of m, matching samples already multiplied by
    // sampleScale.
    const int n = f.bitDepth < 8 ? 8 : (f.bitDepth > 16 ? 16 : f.bitDepth);
    const double m = std::ldexp(1.0, n) - 1.0;
    double black, yRange, cRange, mid;
    if (f.fullRange) {
        black = 0.0;
        yRange = cRange = 1.0;
        // Neutral chroma is a whole code, 128 of 255 or about 0.502, not 0.5; using 0.5 would tint
        // greys slightly.
        mid = std::ldexp(1.0, n - 1) / m;
    } else {
        // The 8-bit video levels are shifted up with the depth: at 10 bits s is 4, so black is 64
        // / 1023 and the luma range 876 / 1023.
        const double s = std::ldexp(1.0, n - 8);
        black = 16.0 * s / m;
        yRange = 219.0 * s / m;
        cRange = 224.0 * s / m;
        mid = 128.0 * s / m;
    }
    // Green has no chroma plane of its own, so it is what remains of luma once red and blue are
    // taken out. For full-range BT.709 these weights come to about 0.187 for Cb and 0.468 for Cr.
    const double gCb = 2.0 * kb * (1.0 - kb) / (kg * cRange), gCr = 2.0 * kr * (1.0 - kr) / (kg * cRange);
    // The fourth column gathers the black and neutral-chroma offsets, so the shader needs only a
    // dot product and an addition. With neutral chroma its terms cancel: 8-bit video white gives
    // (235 - 16) / 219 = 1 in all three rows.
    const double rows[3][4] = {
        {1.0 / yRange, 0.0, 2.0 * (1.0 - kr) / cRange, -black / yRange - 2.0 * (1.0 - kr) * mid / cRange},
        {1.0 / yRange, -gCb, -gCr, -black / yRange + (gCb + gCr) * mid},
        {1.0 / yRange, 2.0 * (1.0 - kb) / cRange, 0.0, -black / yRange - 2.0 * (1.0 - kb) * mid / cRange},
    };
    for (int i = 0; i < 4; i++) {
        u.rowR[i] = (float)rows[0][i];
        u.rowG[i] = (float)rows[1][i];
        u.rowB[i] = (float)rows[2][i];
    }

    // The picture rectangle: as large as fits, centred.
    const double cropH = f.cropHeight < 2 ? 1.0 : (double)f.cropHeight;
    const double pictureAspect = f.pixelAspect * (double)f.cropWidth / cropH;
    const double dw = drawableWidth, dh = drawableHeight;
    const double drawableAspect = dh > 0.0 ? dw / dh : 0.0;
    double vw, vh;
    // The wider of the two shapes fills the width, otherwise the picture fills the height. A
    // 1920x1080 picture on a 1920x1200 drawable keeps 1920x1080 with its top at 60; a 1440x1080
    // one on 1920x1080 starts at x 240. Rounding keeps the edges on whole pixels.
    if (pictureAspect > drawableAspect) {
        vw = dw;
        vh = pictureAspect > 0.0 ? std::round(dw / pictureAspect) : 0.0;
    } else {
        vh = dh;
        vw = std::round(pictureAspect * dh);
    }
    u.view[0] = (float)std::round((dw - vw) / 2.0);
    u.view[1] = (float)std::round((dh - vh) / 2.0);
    u.view[2] = (float)vw;
    u.view[3] = (float)vh;

    // Sizes of 0 become 1 so that the divisions and reciprocals stay finite. The crop is stored as
    // a fraction of the luma plane, scale first and offset second, and the shader uses the same
    // coordinate for the chroma planes.
    const double lw = f.lumaWidth > 0 ? f.lumaWidth : 1, lh = f.lumaHeight > 0 ? f.lumaHeight : 1;
    u.crop[0] = (float)(f.cropWidth / lw);
    u.crop[1] = (float)(f.cropHeight / lh);
    u.crop[2] = (float)(f.cropX / lw);
    u.crop[3] = (float)(f.cropY / lh);
    u.lumaSize[0] = (float)lw;
    u.lumaSize[1] = (float)lh;
    u.lumaSize[2] = (float)(1.0 / lw);
    u.lumaSize[3] = (float)(1.0 / lh);
    const double cw = f.chromaWidth > 1 ? f.chromaWidth : 1, ch = f.chromaHeight > 1 ? f.chromaHeight : 1;
    u.chromaSize[0] = (float)cw;
    u.chromaSize[1] = (float)ch;
    u.chromaSize[2] = (float)(1.0 / cw);
    u.chromaSize[3] = (float)(1.0 / ch);

    // 1:1 takes the samples as they are; well below size, a box keeps the
    // detail from aliasing; otherwise Catmull-Rom, or bilinear in Draft.
    const double scale = f.cropWidth > 0 ? vw / (double)f.cropWidth : 0.0;
    PictureFilter filter;
    // Both directions are tested because non-square pixels can leave the width at 1:1 while the
    // height is scaled. Below that only the width decides: 3840 shown at 1920 is 0.5 and takes the
    // box, while 2560 at 1920 is exactly 0.75 and does not.
    if (std::fabs(scale - 1.0) < 0.001 && std::fabs(vh - (double)f.cropHeight) < 0.5)
        filter = PictureFilter::Point;
    else if (scale < 0.75)
        filter = PictureFilter::BoxDown;
    else
        filter = quality == 1 ? PictureFilter::Bilinear : PictureFilter::Bicubic;
    u.params[0] = (float)f.sampleScale;
    u.params[1] = f.layout == 2 ? 1.0f : 0.0f;
    // The filter travels as a float and the shader rounds it back. Its numbers must agree with the
    // shader's Tap: 0 fetches single texels, 2 is bicubic, 3 the box, and others sample linearly.
    u.params[2] = (float)(int32_t)filter;
    u.params[3] = 0.0f;
    return u;
}

Uniforms BlackUniforms()
{
    Uniforms u;
    // The shader tests this flag before anything else and returns black, so the other vectors play
    // no part in the result.
    u.params[3] = 1.0f;
    return u;
}

// Draws one triangle larger than the screen with no vertex buffer: vertex ids 0, 1 and 2 land on
// (-1, 1), (3, 1) and (-1, -3), which covers the whole viewport.
const char* const kOutputVertexShader = R"(#version 330 core
void main()
{
    vec2 uv = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
    gl_Position = vec4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, 0.0, 1.0);
}
)";

// Drawable pixels are counted from the top (the view rectangle's origin),
// GL's fragment coordinates from the bottom: drawableHeight turns them.
const char* const kOutputFragmentShader = R"(#version 330 core
uniform vec4 u[8];
uniform sampler2D tex0;
uniform sampler2D tex1;
uniform sampler2D tex2;
uniform float drawableHeight;
out vec4 color;

vec4 Linear(sampler2D t, vec2 uv) { return textureLod(t, uv, 0.0); }

vec4 Bicubic(sampler2D t, vec2 uv, vec4 size)
{
    vec2 sp = uv * size.xy;
    vec2 t1 = floor(sp - 0.5) + 0.5;
    vec2 f = sp - t1;
    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    vec2 w3 = f * f * (-0.5 + 0.5 * f);
    vec2 w12 = w1 + w2;
    vec2 p0 = (t1 - 1.0) * size.zw;
    vec2 p3 = (t1 + 2.0) * size.zw;
    vec2 p12 = (t1 + w2 / w12) * size.zw;
    vec4 r = vec4(0.0);
    r += Linear(t, vec2(p0.x, p0.y)) * w0.x * w0.y;
    r += Linear(t, vec2(p12.x, p0.y)) * w12.x * w0.y;
    r += Linear(t, vec2(p3.x, p0.y)) * w3.x * w0.y;
    r += Linear(t, vec2(p0.x, p12.y)) * w0.x * w12.y;
    r += Linear(t, vec2(p12.x, p12.y)) * w12.x * w12.y;
    r += Linear(t, vec2(p3.x, p12.y)) * w3.x * w12.y;
    r += Linear(t, vec2(p0.x, p3.y)) * w0.x * w3.y;
    r += Linear(t, vec2(p12.x, p3.y)) * w12.x * w3.y;
    r += Linear(t, vec2(p3.x, p3.y)) * w3.x * w3.y;
    return r;
}

vec4 Tap(sampler2D t, vec2 uv, vec4 size, vec2 foot, int f)
{
    if (f == 0) {
        ivec2 last = textureSize(t, 0) - 1;
        return texelFetch(t, clamp(ivec2(floor(uv * size.xy)), ivec2(0), last), 0);
    }
    if (f == 2)
        return Bicubic(t, uv, size);
    if (f == 3) {
        vec2 d = foot * 0.25;
        return 0.25 * (Linear(t, uv + vec2(-d.x, -d.y)) + Linear(t, uv + vec2(d.x, -d.y)) +
                       Linear(t, uv + vec2(-d.x, d.y)) + Linear(t, uv + vec2(d.x, d.y)));
    }
    return Linear(t, uv);
}

void main()
{
    vec4 rowR = u[0], rowG = u[1], rowB = u[2], crop = u[3], view = u[4];
    vec4 lumaSize = u[5], chromaSize = u[6], params = u[7];
    if (params.w > 0.5) {
        color = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    vec2 p = vec2(gl_FragCoord.x, drawableHeight - gl_FragCoord.y);
    vec2 q = (p - view.xy) / view.zw;
    if (!(q.x >= 0.0 && q.y >= 0.0 && q.x < 1.0 && q.y < 1.0)) {
        color = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    vec2 uv = q * crop.xy + crop.zw;
    vec2 foot = crop.xy / view.zw;
#ifdef FIXED_FILTER
    const int f = FIXED_FILTER;
#else
    int f = int(params.z + 0.5);
#endif
    float y = Tap(tex0, uv, lumaSize, foot, f).r;
    vec2 c;
    if (params.y > 0.5)
        c = vec2(Tap(tex1, uv, chromaSize, foot, f).r, Tap(tex2, uv, chromaSize, foot, f).r);
    else
        c = Tap(tex1, uv, chromaSize, foot, f).rg;
    vec3 yuv = vec3(y, c) * params.x;
    vec3 rgb = vec3(dot(rowR.xyz, yuv) + rowR.w, dot(rowG.xyz, yuv) + rowG.w, dot(rowB.xyz, yuv) + rowB.w);
    color = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// Builds a variant whose filter is a compile-time constant. It ignores the filter number in
// params, while the other uniforms keep their effect.
std::string FragmentShaderWithFilter(PictureFilter filter)
{
    // The define goes right after the version line, which must come first.
    std::string text = kOutputFragmentShader;
    // The shader text opens with the version directive, so the position after its first newline is
    // the start of the second line.
    const size_t line = text.find('\n') + 1;
    text.insert(line, "#define FIXED_FILTER " + std::to_string((int32_t)filter) + "\n");
    return text;
}

} // namespace pe
