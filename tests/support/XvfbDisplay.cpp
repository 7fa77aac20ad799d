#include "tests/support/XvfbDisplay.h"

#include "platform/Window.h"

#include <imgui.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

XvfbDisplay::XvfbDisplay()
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (pid == 0) {
        close(fds[0]);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        const std::string fd = std::to_string(fds[1]);
        // -noreset: a test that closes its window and opens another must
        // not meet the server resetting after its last client left.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               "-noreset", (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    char c;
    ssize_t n;
    while ((n = read(fds[0], &c, 1)) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty())
        return;
    name = ":" + number;
    setenv("DISPLAY", name.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    ok = true;
}

XvfbDisplay::~XvfbDisplay()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool XvfbDisplay::OpenWindow(const char* title, std::string& error)
{
    if (!ok) {
        error = "Xvfb could not be started";
        return false;
    }
    if (!Window::Init(error))
        return false;
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    // Window::Open also keeps the GL driver loaded for the leak check.
    return Window::Open(title, 1000, 700, 640, 480, error);
}

void XvfbDisplay::CloseWindow()
{
    Window::Close();
    if (ImGui::GetCurrentContext())
        ImGui::DestroyContext();
}
