/*
 * Defines the shared display list and a support query that always says yes.
 */
#include "picture/PictureOutput.h"

std::vector<PictureDisplay> g_pictureDisplays;

bool PE_Supported() { return true; }

