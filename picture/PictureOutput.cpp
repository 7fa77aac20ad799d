#include "picture/PictureOutput.h"

std::vector<PictureDisplay> g_pictureDisplays;
PictureStatus g_pictureStatus;

bool PE_Supported() { return true; }

PictureStatus PE_GetStatus() { return g_pictureStatus; }
