#include "picture/VideoPlayer.h"

#include "model/InitOrder.h"
#include "model/PictureServices.h"

VideoPlayer video TW_INIT_ORDER(TW_INIT_VIDEO);

bool PictureLoaded() { return video.loaded; }
float PictureOffset() { return video.offset; }
void SetPictureOffset(float seconds) { video.offset = seconds; }
