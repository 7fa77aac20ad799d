#pragma once
// The picture area: the left part of the top row. The reference picture at
// the playhead (black where the playhead lies outside the movie), its unload
// and picture-out buttons and info line; without a picture the load icon; the
// loading card while a load runs and the soundtrack badge while the movie's
// sound is decoded. The main window draws the pinned mixer here instead.
//
// It never closes or loads the picture itself: the unload button and the load
// icon leave requests (closeVideoRequest, droppedVideoPath) that the picture
// intake of the next frame acts on, and picture-out leaves command 68.
#include <imgui.h>

struct UILayout;

// The child "##video_area" of l.pictureW x l.topH at (0, l.titleH) of the
// current window. UI thread, once per frame.
void DrawPictureArea(const UILayout& l);

namespace PictureArea {

// A picture of w x h fitted into an area of areaW x areaH with its aspect
// kept: full width when it is wider than the area, else full height. Zero
// for a picture without a size.
ImVec2 FittedSize(float w, float h, float areaW, float areaH);

// Progress of a load as the card shows it: clamped to [0, 1], a non-number 0.
float CardProgress(float p);

// Where the last frame drew each part, in screen coordinates (tests and
// screenshots); an empty rectangle when the part was not drawn.
enum class Part { Area, Picture, Unload, PictureOut, LoadIcon, LoadBar, LoadName, Badge, COUNT };
ImVec4 LastRect(Part part);
// Whether the last frame drew the movie's frame (not black) into Picture.
bool LastDrewFrame();

} // namespace PictureArea
