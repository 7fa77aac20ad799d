#pragma once
// The window system's own handle of a GLFW window, kept apart from
// Window.cpp because the X11 headers it needs name a type Window.
struct GLFWwindow;

namespace WindowNative {

// The X11 window id; 0 for null or a window that is not an X11 one.
unsigned long X11Id(GLFWwindow* window);
// The main window (Window::Open's), null when none is open; defined in
// Window.cpp. The picture output's window layer checks displays against it.
GLFWwindow* MainWindow();
// The index in glfwGetMonitors of the monitor holding the window's centre;
// -1 for null or a centre on no monitor. Defined in Window.cpp.
int MonitorIndexAtCentre(GLFWwindow* window);

} // namespace WindowNative
