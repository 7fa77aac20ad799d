// The file browser opening a folder of 100,000 entries: the folder is read on
// a worker while frames keep coming, so no frame may wait for it. Reports the
// longest frame (the GUI's own work: taking in what arrived, drawing the
// visible rows) and how long the whole listing took.
#include "platform/FileBrowser.h"
#include "platform/Worker.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kEntries = 100000;

// Made once per run under /tmp and removed at exit.
const std::string& BigFolder()
{
    static std::string s_dir = []() {
        char tmpl[] = "/tmp/tw-bench-folder-XXXXXX";
        std::string dir = mkdtemp(tmpl) ? tmpl : "";
        for (int i = 0; i < kEntries && !dir.empty(); i++) {
            char name[64];
            snprintf(name, sizeof name, "/Take %06d.wav", i);
            const int fd = open((dir + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0)
                close(fd);
        }
        // Kept apart from s_dir, which is gone by the time exit handlers run.
        static std::string* s_remove = new std::string("rm -rf '" + dir + "'");
        atexit([]() {
            if (system(s_remove->c_str()) != 0)
                fprintf(stderr, "could not run %s\n", s_remove->c_str());
        });
        return dir;
    }();
    return s_dir;
}

} // namespace

static void BM_FileBrowserOpens100kFolder(benchmark::State& state)
{
    const std::string& dir = BigFolder();
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280.0f, 800.0f);
    io.Fonts->AddFontDefault();
    unsigned char* px;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
    double longest = 0.0, listing = 0.0;
    int frames = 0;
    size_t entries = 0;
    for (auto _ : state) {
        FilePanels::Request r;
        r.folder = dir;
        r.extensions = "wav";
        const auto start = std::chrono::steady_clock::now();
        FileBrowser b(r);
        // Frames as fast as they come until every entry is in and sorted;
        // the selection moves each frame so rows are really drawn.
        while (b.probe->job || !b.listing->complete) {
            const auto f0 = std::chrono::steady_clock::now();
            io.DeltaTime = 1.0f / 60.0f;
            ImGui::NewFrame();
            b.Draw();
            ImGui::Render();
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count();
            longest = std::max(longest, ms);
            frames++;
            std::this_thread::yield();
        }
        listing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        entries = b.listing->entries.size();
        // Typing to jump through the whole list, and a frame that scrolls to it.
        const auto j0 = std::chrono::steady_clock::now();
        io.AddInputCharacter('T');
        ImGui::NewFrame();
        b.Draw();
        ImGui::Render();
        io.KeysDown[GLFW_KEY_END] = true;
        ImGui::NewFrame();
        b.Draw();
        ImGui::Render();
        io.KeysDown[GLFW_KEY_END] = false;
        longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - j0).count() / 2.0);
    }
    state.counters["longest_frame_ms"] = longest;
    state.counters["listing_ms"] = listing;
    state.counters["frames"] = frames;
    state.counters["entries"] = (double)entries;
    ImGui::DestroyContext(ctx);
    StopAllWorkers();
}
BENCHMARK(BM_FileBrowserOpens100kFolder)->Iterations(3)->Unit(benchmark::kMillisecond);
