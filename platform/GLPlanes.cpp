/*
 * Wraps the OpenGL calls that build the picture's shader program, create and fill its plane
 * textures and draw them. BuildProgram ties the samplers tex0 to tex2 to texture units 0 to 2, and
 * Draw relies on this when it binds the planes. Each function works on the calling thread's
 * current context, so objects must be used and deleted where they are valid. BuildProgram and
 * CreatePlane delete what they had made before they report a failure.
 */
#include "platform/GLPlanes.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdio>

namespace GLPlanes {
namespace {

// Returns 0 on failure with log filled in; a fixed sentence takes the place of an empty driver
// log.
GLuint PlanesCompile(GLenum type, const char* source, std::string& log)
{
    const GLuint shader = glCreateShader(type);
    if (!shader) {
        log = "no shader object";
        return 0;
    }
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char text[1024] = {};
        // The buffer starts zeroed and the log is cut at its size, so text is terminated even if
        // GL writes nothing.
        glGetShaderInfoLog(shader, sizeof text - 1, nullptr, text);
        log = text[0] ? text : "the shader did not compile";
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

struct PlaneFormat {
    GLint internal;
    GLenum format, type;
};

// Picks the matching storage and upload formats: two channels of 2 bytes give GL_RG16, GL_RG and
// GL_UNSIGNED_SHORT. These are normalized formats, so a shader reads samples as 0 to 1. Other
// counts or sizes return false with f untouched.
bool PlaneFormatOf(int channels, int bytesPerSample, PlaneFormat& f)
{
    if ((channels != 1 && channels != 2) || (bytesPerSample != 1 && bytesPerSample != 2))
        return false;
    f.format = channels == 1 ? GL_RED : GL_RG;
    f.type = bytesPerSample == 1 ? GL_UNSIGNED_BYTE : GL_UNSIGNED_SHORT;
    f.internal = channels == 1 ? (bytesPerSample == 1 ? GL_R8 : GL_R16) : (bytesPerSample == 1 ? GL_RG8 : GL_RG16);
    return true;
}

} // namespace

bool BuildProgram(Program& p, const char* vertexSource, const char* fragmentSource, std::string& log)
{
    // Leaves p empty on each failing return below. It overwrites the names without freeing them,
    // so a program built earlier must go through DeleteProgram first.
    p = Program();
    const GLuint vs = PlanesCompile(GL_VERTEX_SHADER, vertexSource, log);
    if (!vs)
        return false;
    const GLuint fs = PlanesCompile(GL_FRAGMENT_SHADER, fragmentSource, log);
    if (!fs) {
        glDeleteShader(vs);
        return false;
    }
    const GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    // GL keeps an attached shader until its program is deleted, so both can be released here
    // whether or not the link worked.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        char text[1024] = {};
        glGetProgramInfoLog(program, sizeof text - 1, nullptr, text);
        log = text[0] ? text : "the shader program did not link";
        glDeleteProgram(program);
        return false;
    }
    p.program = program;
    p.uniformLoc = glGetUniformLocation(program, "u");
    p.heightLoc = glGetUniformLocation(program, "drawableHeight");
    GLint before = 0;
    // glUniform1i acts on the program in use, so this one is made current for a moment and the
    // caller's is then put back.
    glGetIntegerv(GL_CURRENT_PROGRAM, &before);
    glUseProgram(program);
    for (int i = 0; i < 3; i++) {
        char name[8];
        snprintf(name, sizeof name, "tex%d", i);
        glUniform1i(glGetUniformLocation(program, name), i);
    }
    glUseProgram((GLuint)before);
    // The triangle comes from the vertex index; core profile still wants a vertex array bound.
    GLuint va = 0;
    glGenVertexArrays(1, &va);
    p.vertexArray = va;
    return true;
}

void DeleteProgram(Program& p)
{
    if (p.program)
        glDeleteProgram(p.program);
    if (p.vertexArray) {
        const GLuint va = p.vertexArray;
        glDeleteVertexArrays(1, &va);
    }
    // Clears the names so that a second call does nothing.
    p = Program();
}

uint32_t CreatePlane(int width, int height, int channels, int bytesPerSample)
{
    PlaneFormat f;
    if (width < 1 || height < 1 || !PlaneFormatOf(channels, bytesPerSample, f))
        return 0;
    // Drops errors left by earlier calls, so the check at the end reports only on this texture.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint t = 0;
    glGenTextures(1, &t);
    if (!t)
        return 0;
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, f.internal, width, height, 0, f.format, f.type, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    // A size the driver refuses or cannot find memory for shows up here, not as a return value.
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &t);
        return 0;
    }
    return t;
}

bool UploadPlane(uint32_t texture, int width, int height, int channels, int bytesPerSample, const void* pixels,
                 int strideBytes)
{
    PlaneFormat f;
    if (!texture || !pixels || width < 1 || height < 1 || !PlaneFormatOf(channels, bytesPerSample, f))
        return false;
    const int rowBytes = width * channels * bytesPerSample;
    if (strideBytes < rowBytes || strideBytes % bytesPerSample != 0)
        return false;
    while (glGetError() != GL_NO_ERROR) {
    }
    glBindTexture(GL_TEXTURE_2D, texture);
    // Rows may start at any byte; GL's default of 4 would assume padding that the source may not
    // have.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, strideBytes / (channels * bytesPerSample));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, f.format, f.type, pixels);
    // Row length is context state and would skew later uploads by other code if left set.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    return glGetError() == GL_NO_ERROR;
}

uint32_t CreatePlaceholder()
{
    GLuint t = 0;
    glGenTextures(1, &t);
    if (!t)
        return 0;
    glBindTexture(GL_TEXTURE_2D, t);
    const uint8_t zero[4] = {};
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, 1, 1, 0, GL_RED, GL_UNSIGNED_BYTE, zero);
    // The default minifying filter expects mipmaps; with a single level the texture would be
    // incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
}

void Draw(const Program& p, uint32_t placeholder, const float uniforms[8][4], const uint32_t planes[3], int width,
          int height)
{
    glViewport(0, 0, width, height);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    // glClear obeys the scissor box, so this must come before it for the whole framebuffer to turn
    // black.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // Without a program the result is a plain black picture.
    if (!p.program)
        return;
    glUseProgram(p.program);
    glUniform4fv(p.uniformLoc, 8, &uniforms[0][0]);
    glUniform1f(p.heightLoc, (float)height);
    for (int i = 0; i < 3; i++) {
        glActiveTexture(GL_TEXTURE0 + i);
        // planes itself may be null; all three units then get the placeholder.
        glBindTexture(GL_TEXTURE_2D, planes && planes[i] ? planes[i] : placeholder);
    }
    glBindVertexArray(p.vertexArray);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindVertexArray(0);
    glUseProgram(0);
    // Counts down so that unit 0 is the active one at the end.
    for (int i = 2; i >= 0; i--) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
}

} // namespace GLPlanes
