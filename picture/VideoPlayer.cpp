#include "picture/VideoPlayer.h"

#include "model/InitOrder.h"
#include "model/PictureServices.h"
#include "model/UIState.h"

#include <cstring>

VideoPlayer video TW_INIT_ORDER(TW_INIT_VIDEO);

bool PictureLoaded() { return video.loaded; }
float PictureOffset() { return video.offset; }
void SetPictureOffset(float seconds) { video.offset = seconds; }

#include <algorithm>
#include <cmath>

void VideoSeek(VideoPlayer& player, float seconds)
{
    if (!player.loaded || !std::isfinite(seconds))
        return;
    const float t = seconds - player.offset;
    player.position = std::clamp(t, 0.0f, std::max(player.duration, 0.0f));
}

void VideoPlay(VideoPlayer& player)
{
    if (player.loaded)
        player.playing = true;
}

void VideoPause(VideoPlayer& player) { player.playing = false; }

void VideoSetVolume(VideoPlayer& player, float volume)
{
    player.volume = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 0.0f;
}

char* VideoOpenFileDialog()
{
    if (!ui.openFileDialog)
        return nullptr;
    const std::string path = ui.openFileDialog("Open Video", "mov,mp4,m4v,avi,mkv,mxf,mpg,webm");
    return path.empty() ? nullptr : strdup(path.c_str());
}
