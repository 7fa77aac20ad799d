// The picture area's scenarios: a real movie's frame fitted into the area
// (the movie named by TW_SHOT_MOVIE, shown at frame TW_SHOT_FRAME), the
// loading card at 37 % and the soundtrack badge over a picture. The frame's
// shot has a second screen, so both buttons show; with TW_SHOT_PLANES=1 its
// frame is drawn from the decoded planes by the shader, as the docked
// picture does where the GL runs on a GPU, instead of converted by swscale.
#include "tools/ui_shots/UiShots.h"

#include "model/UIState.h"
#include "picture/PictureOutput.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlanes.h"
#include "picture/VideoPlayer.h"
#include "ui/window/MainLayout.h"
#include "ui/picture/PictureArea.h"

#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void MarkPicturePart(const char* name, PictureArea::Part part)
{
    const ImVec4 r = PictureArea::LastRect(part);
    if (r.z > r.x && r.w > r.y)
        Mark(name, ImVec2(r.x, r.y), ImVec2(r.z, r.w));
}

// The area where the main window puts it, alone in a full-display window.
void DrawPictureAreaShot()
{
    const ImGuiIO& io = ImGui::GetIO();
    const bool shown = video.loaded && video.impl;
    const float aspect = video.height > 0 ? (float)video.width / (float)video.height : 0.0f;
    const UILayout l = ComputeLayout(io.DisplaySize.x, io.DisplaySize.y, ImGui::GetFontSize(), shown, aspect);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##picture_shot", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    DrawPictureArea(l);
    ImGui::End();
    MarkPicturePart("area", PictureArea::Part::Area);
    MarkPicturePart("picture", PictureArea::Part::Picture);
    MarkPicturePart("bar", PictureArea::Part::LoadBar);
    MarkPicturePart("name", PictureArea::Part::LoadName);
    MarkPicturePart("badge", PictureArea::Part::Badge);
    MarkPicturePart("unload", PictureArea::Part::Unload);
    MarkPicturePart("pictureout", PictureArea::Part::PictureOut);
}

// The movie decoded in order up to the frame asked for, that frame put on a
// texture of the tool's GL context (the player makes its own textures only
// on the program's window).
bool LoadMovieAtFrame(const char* path, int frame)
{
    video.device = glfwGetCurrentContext();
    if (!VideoLoad(video, path))
        return false;
    VideoImplLinux& impl = *video.impl;
    double t = 0.0;
    for (int n = 0; n < frame; n++)
        if (!VideoDecodeNext(impl, video.width, video.height, &t))
            return false;
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, video.width, video.height, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                 impl.pixels.data());
    video.texture = (void*)(intptr_t)tex;
    impl.pixelsFresh = false;
    const char* planes = std::getenv("TW_SHOT_PLANES");
    if (planes && std::atoi(planes) == 1) {
        g_videoPlanesMode.store(VideoPlanesMode::Always);
        impl.frameTexture = video.texture;
        impl.textureWidth = video.width;
        impl.textureHeight = video.height;
        const bool drawn = VideoPlanesAvailable() && VideoPlanesDraw(impl, impl.frame);
        impl.frameTexture = nullptr; // the tool's own texture, not the player's to release
        if (!drawn) {
            std::fprintf(stderr, "picture-frame: the planes were not drawn\n");
            return false;
        }
    }
    // Stopped on that frame: the area's seek finds the picture already there.
    video.position = (float)frame / video.fps;
    ui.playhead = video.offset + video.position;
    ui.playing = false;
    return true;
}

void DrawPictureFrameShot()
{
    static bool s_loaded = false;
    if (!s_loaded) {
        s_loaded = true;
        // A second screen beside the window's: the picture-out button shows.
        PictureDisplay main, second;
        main.id = 1;
        main.hasMainWindow = true;
        second.id = 2;
        g_pictureDisplays = {main, second};
        const char* path = std::getenv("TW_SHOT_MOVIE");
        const char* frame = std::getenv("TW_SHOT_FRAME");
        if (!path || !LoadMovieAtFrame(path, frame ? std::atoi(frame) : 0))
            std::fprintf(stderr, "picture-frame: no movie shown from %s\n", path ? path : "(TW_SHOT_MOVIE unset)");
    }
    DrawPictureAreaShot();
}

void DrawPictureLoadingShot()
{
    ui.videoLoadState = 1;
    ui.videoLoadPath = "/media/Reels/Reel 2 v3.mov";
    g_videoLoadProgress.store(0.37f);
    DrawPictureAreaShot();
}

// A 16:9 picture without a frame yet (black) while its sound is decoded.
void DrawPictureBadgeShot()
{
    if (!video.impl) {
        video.impl = new VideoImplLinux();
        video.loaded = true;
        video.width = 1920;
        video.height = 1080;
        video.duration = 12.0f;
        video.impl->refAudioProgress.store(0.42f);
        video.impl->refAudioState.store(1);
        ui.playing = true;
    }
    DrawPictureAreaShot();
}

} // namespace

void AddPictureScenarios(std::map<std::string, std::function<void()>>& table)
{
    table["picture-frame"] = DrawPictureFrameShot;
    table["picture-loading"] = DrawPictureLoadingShot;
    table["picture-badge"] = DrawPictureBadgeShot;
}
