#include "tests/support/XvfbDisplay.h"

#include "platform/Window.h"

#include <imgui.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Mesa unloads its DRI driver when the last display connection closes, and
// a few blocks the driver keeps for its whole life (112 bytes) are then held
// by nothing: LeakSanitizer reports them at exit from a module it can no
// longer name, so no suppression can match them. Kept loaded for the test's
// life, the driver's globals still hold them and only real leaks remain.
static void XvfbKeepGlDriverLoaded()
{
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            const char* name = info->dlpi_name;
            const size_t n = name ? std::strlen(name) : 0;
            if (n > 7 && std::strcmp(name + n - 7, "_dri.so") == 0)
                static_cast<std::vector<std::string>*>(out)->push_back(name);
            return 0;
        },
        &drivers);
    // Outside the walk, which holds the loader's lock.
    for (const std::string& d : drivers)
        dlopen(d.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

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
    if (!Window::Open(title, 1000, 700, 640, 480, error))
        return false;
    XvfbKeepGlDriverLoaded();
    return true;
}

void XvfbDisplay::CloseWindow()
{
    Window::Close();
    if (ImGui::GetCurrentContext())
        ImGui::DestroyContext();
}
