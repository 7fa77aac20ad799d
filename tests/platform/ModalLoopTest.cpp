// The modal loop in a real window on a private virtual display: a panel asked
// for in the middle of a frame runs its own frames, a scripted session types
// into it, the path comes back, and the frame that asked carries on.
#include "platform/FilePanels.h"
#include "platform/ModalLoop.h"
#include "platform/Window.h"
#include "tests/support/TestEnv.h"
#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

void PollOnly(double) { Window::WaitEvents(0.0); }

class ModalLoopWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(xvfb.OpenWindow("modal", error)) << error;
        // The focus the new window takes arrives as events; a loss of focus
        // the GUI sees releases every key, so the scripted keys wait until
        // the window holds the focus and its events have been taken. The
        // bound only keeps a display that never gives it from hanging.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Window::Focused() && std::chrono::steady_clock::now() < giveUp) {
            Window::WaitEvents(0.0);
            std::this_thread::yield();
        }
        ASSERT_TRUE(Window::Focused()) << "the test window never took the focus";
        Window::WaitEvents(0.0);
        Window::TakeEvents();
        ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        ModalLoop::g_waitEvents = PollOnly;
        dir = TestEnv::MakeScratchDir("modal");
        ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Door Slam.wav", "x"));
    }
    void TearDown() override
    {
        ModalLoop::g_waitEvents = Window::WaitEvents;
        ModalLoop::g_beforeFrameForTests = nullptr;
        xvfb.CloseWindow();
    }

    // An outer frame that asks for a panel from inside a window of its own
    // and keeps drawing afterwards; returns the panel's answer.
    std::string AskInsideAFrame(const FilePanels::Request& r)
    {
        ImGuiContext* outer = ImGui::GetCurrentContext();
        Window::BeginFrame();
        ImGui::NewFrame();
        ImGui::Begin("Main");
        ImGui::Button("Place Audio File...");
        ImGui::BeginChild("inner", ImVec2(200, 100), true);
        const std::string path = FilePanels::Browse(r);
        EXPECT_EQ(ImGui::GetCurrentContext(), outer);
        ImGui::Text("after the panel: %s", path.c_str());
        ImGui::EndChild();
        ImGui::End();
        ImGui::Render();
        const float clear[4] = {0.1f, 0.1f, 0.1f, 1.0f};
        Window::Render(clear);
        Window::Present();
        // And a whole frame more, as the main window would draw next.
        Window::BeginFrame();
        ImGui::NewFrame();
        ImGui::Begin("Main");
        ImGui::Text("next frame");
        ImGui::End();
        ImGui::Render();
        Window::Render(clear);
        Window::Present();
        return path;
    }

    // Frames of the script: each entry is done before the frame of its index.
    // A panel still open well after the script's last step has lost what it
    // was sent: that fails, and Escape closes it so the suite goes on.
    void Script(std::vector<std::function<void()>> steps)
    {
        ModalLoop::g_beforeFrameForTests = [steps = std::move(steps)](int frame) {
            const int last = (int)steps.size();
            if (frame < last) {
                if (steps[frame])
                    steps[frame]();
            } else if (frame == last + kAnswerFrames) {
                ADD_FAILURE() << "the panel did not answer within " << kAnswerFrames << " frames of its script";
            } else if (frame > last + kAnswerFrames) {
                Window::InjectKeyForTests(GLFW_KEY_ESCAPE, (frame & 1) == 0);
            }
        };
    }
    static constexpr int kAnswerFrames = 300;
    static std::function<void()> Key(int key, bool press)
    {
        return [=]() { Window::InjectKeyForTests(key, press); };
    }

    XvfbDisplay xvfb;
    std::string dir;
};

TEST_F(ModalLoopWindow, AScriptedSessionChoosesAFileFromInsideAFrame)
{
    // The Ctrl key that asked for the panel is still down in the main context.
    ImGui::GetIO().KeysDown[GLFW_KEY_LEFT_CONTROL] = true;
    const std::string target = dir + "/Door Slam.wav";
    // Typed fast: two characters in most frames, from the "/" that opens
    // the path field on.
    std::vector<std::function<void()>> steps = {nullptr, nullptr};
    for (size_t i = 0; i < target.size(); i += 2) {
        const std::string two = target.substr(i, 2);
        steps.push_back([two]() {
            for (char c : two)
                Window::InjectCharForTests((unsigned char)c);
        });
    }
    steps.push_back(Key(GLFW_KEY_ENTER, true));
    steps.push_back(Key(GLFW_KEY_ENTER, false));
    Script(steps);
    FilePanels::Request r;
    r.mode = FilePanels::Mode::Open;
    r.title = "Place Audio File";
    r.extensions = "wav";
    EXPECT_EQ(AskInsideAFrame(r), target);
    EXPECT_FALSE(ModalLoop::Active());
    EXPECT_FALSE(ImGui::GetIO().KeysDown[GLFW_KEY_LEFT_CONTROL]) << "a key stayed held in the main window";
}

TEST_F(ModalLoopWindow, EscapeAndTheCloseButtonAnswerNothing)
{
    FilePanels::Request r;
    r.mode = FilePanels::Mode::Save;
    r.proposedName = "Film";
    r.folder = dir;
    Script({nullptr, nullptr, nullptr, Key(GLFW_KEY_ESCAPE, true), Key(GLFW_KEY_ESCAPE, false)});
    EXPECT_EQ(AskInsideAFrame(r), "");

    Script({nullptr, nullptr, []() { Window::InjectCloseForTests(); }});
    EXPECT_EQ(AskInsideAFrame(r), "");
    // The close request stays for the shell to answer.
    EXPECT_TRUE(Window::TakeEvents().closeRequested);
}

// The loop draws over a still, dimmed copy of what the window showed.
TEST_F(ModalLoopWindow, TheWindowStaysVisibleUnderTheLoop)
{
    const float red[4] = {0.8f, 0.1f, 0.1f, 1.0f};
    Window::BeginFrame();
    ImGui::NewFrame();
    ImGui::Render();
    Window::Render(red);
    Window::Present();

    unsigned char px[4] = {};
    Window::BeginFrame();
    ImGui::NewFrame();
    ModalLoop::Run([&]() {
        if (ImGui::GetFrameCount() == 3) {
            // The frame before, as shown: a corner outside any window. Mesa's
            // software driver shows nothing of its front buffer but keeps
            // the last frame in the back one.
            for (GLenum buffer : {GL_FRONT, GL_BACK}) {
                glReadBuffer(buffer);
                glReadPixels(2, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
                if (px[3] != 0)
                    break;
            }
            glReadBuffer(GL_BACK);
        }
        return ImGui::GetFrameCount() < 4;
    });
    ImGui::Render();
    EXPECT_GT(px[0], 60) << "the window's image is not under the loop";
    EXPECT_LT(px[0], 190) << "the image is not dimmed";
    EXPECT_LT(px[1], 40);
}

TEST_F(ModalLoopWindow, LoopsNestAndEndWhenTheCallbackSays)
{
    int outerFrames = 0, innerFrames = 0;
    Window::BeginFrame();
    ImGui::NewFrame();
    const ModalLoop::End end = ModalLoop::Run([&]() {
        ImGui::Begin("waiting");
        ImGui::Text("frame %d", outerFrames);
        if (outerFrames == 2)
            ModalLoop::Run([&]() {
                ImGui::Begin("inner");
                ImGui::End();
                return ++innerFrames < 3;
            });
        ImGui::End();
        return ++outerFrames < 5;
    });
    EXPECT_EQ(end, ModalLoop::End::Done);
    EXPECT_EQ(outerFrames, 5);
    EXPECT_EQ(innerFrames, 3);
    ImGui::Render();
}

} // namespace
