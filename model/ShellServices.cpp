/*
 * Holds two cross-thread flags and raises one before waking the window.
 */
#include "model/ShellServices.h"

#include "platform/Window.h"

std::atomic<uint8_t> g_uiWake{0};
std::atomic<bool> g_extendShortSources{true};

void WakeUI()
{
    g_uiWake.store(1, std::memory_order_release);
    Window::Wake();
}
