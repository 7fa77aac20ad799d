#pragma once
// What the output's shader is given each refresh: the YCbCr-to-RGB rows, the
// crop, the picture rectangle (letterboxed or pillarboxed, centred), the plane
// sizes and the sampling filter; and the shader's own text.
#include "picture/PictureOutputSource.h"

#include <cstdint>
#include <string>

namespace pe {

enum class PictureFilter : int32_t { Point = 0, Bilinear = 1, Bicubic = 2, BoxDown = 3 };

// Eight four-component vectors, in the shader's order.
struct Uniforms {
    float rowR[4] = {}, rowG[4] = {}, rowB[4] = {}; // x, y, z times Y, Cb, Cr; w added
    float crop[4] = {};       // scale x, y from picture to luma texture coordinates; offset x, y
    float view[4] = {};       // picture rectangle in drawable pixels: x, y, width, height
    float lumaSize[4] = {};   // width, height, 1/width, 1/height
    float chromaSize[4] = {};
    float params[4] = {};     // sample scale, planar (1) or bi-planar (0), filter, black (1)
};
static_assert(sizeof(Uniforms) == 128, "eight vectors of four floats");

// The uniforms that show a picture of this format on a drawable of that size
// (quality 1 is Draft).
Uniforms ComputeUniforms(const SourceFormat& format, int drawableWidth, int drawableHeight, int32_t quality);
// The uniforms of a refresh with no frame: black.
Uniforms BlackUniforms();

// The GLSL 330 program: a full-screen triangle from the vertex index and the
// YCbCr fragment stage (point taps by texelFetch, bilinear, Catmull-Rom
// bicubic, box-down).
extern const char* const kOutputVertexShader;
extern const char* const kOutputFragmentShader;
// The fragment stage with its filter fixed at compile time. Where the
// shader runs on the CPU (a software renderer) every branch of the filter
// choice costs, taken or not: a fixed filter does a fraction of the taps.
std::string FragmentShaderWithFilter(PictureFilter filter);

} // namespace pe
