/*
 * Gets a GLFW window's X11 id through GLFW's native access.
 */
#include "platform/WindowNative.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace WindowNative {

unsigned long X11Id(GLFWwindow* window)
{
    if (!window)
        return 0;
    // On an error GLFW returns None, which is 0.
    return (unsigned long)glfwGetX11Window(window);
}

} // namespace WindowNative
