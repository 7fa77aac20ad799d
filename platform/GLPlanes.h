#pragma once
// The YCbCr picture's GL pieces, for whichever context is current on the
// calling thread: plane textures, the picture's shader program and its draw
// of one full-screen triangle. The picture output draws with them on its own
// context, the docked picture on the main window's; each context keeps its
// own Program (vertex arrays are not shared between contexts).
#include <cstdint>
#include <string>

namespace GLPlanes {

// A linked program, the locations the draw sets and the vertex array the
// core profile wants bound.
struct Program {
    uint32_t program = 0;
    uint32_t vertexArray = 0;
    int32_t uniformLoc = -1; // "u": eight vec4s
    int32_t heightLoc = -1;  // "drawableHeight"
};

// Compiles and links the program from GLSL text into p (empty before);
// false with the compiler's or linker's log, p left empty.
bool BuildProgram(Program& p, const char* vertexSource, const char* fragmentSource, std::string& log);
// Frees what BuildProgram made; an empty p is left alone.
void DeleteProgram(Program& p);

// A plane texture: one (R) or two (RG) channels of 8 or 16 bits, linear
// filtering, clamped at its edges. 0 on failure.
uint32_t CreatePlane(int width, int height, int channels, int bytesPerSample);
// Replaces the plane's pixels: rows of `strideBytes` (at least width x
// channels x bytes), top first. Leaves GL_TEXTURE_2D unbound.
bool UploadPlane(uint32_t texture, int width, int height, int channels, int bytesPerSample, const void* pixels,
                 int strideBytes);
// The 1 x 1 plane bound where a plane is missing (never written). 0 on failure.
uint32_t CreatePlaceholder();

// Into the bound framebuffer, width x height: clears it black and draws the
// triangle with the eight uniform vectors and the three planes (the
// placeholder where a plane is 0). Leaves the program, vertex array and
// planes unbound and texture unit 0 active; blending, depth and scissor off.
void Draw(const Program& p, uint32_t placeholder, const float uniforms[8][4], const uint32_t planes[3], int width,
          int height);

} // namespace GLPlanes
