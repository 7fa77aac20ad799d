/*
 * Provides the single definition behind the header's extern declaration; the list starts empty.
 */
#include "library/LibPref.h"

std::vector<LibPref> g_deferredLibPaths;
