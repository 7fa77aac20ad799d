#include "model/ShellServices.h"

std::atomic<uint8_t> g_uiWake{0};
std::atomic<bool> g_extendShortSources{true};
