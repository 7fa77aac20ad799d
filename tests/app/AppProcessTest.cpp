// The program as a process: the smoke run draws the window and writes its
// image, SIGTERM takes the quit path and exits 0 after the clean exit, and
// without a display it says so and fails.
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include "ui/widgets/Palette.h"
#include "ui/widgets/Theme.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern "C" unsigned char* stbi_load(char const* filename, int* x, int* y, int* comp, int req_comp);
extern "C" void stbi_image_free(void* retval_from_stbi_load);

namespace {

const char* kExe = TW_TARNWELL_EXE;

TEST(AppProcess, SmokeRunDrawsTheWindowAndWritesItsImage)
{
    XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.ok);
    const std::string png = TestEnv::MakeScratchDir("smoke") + "/out.png";
    // The window itself, without the project launcher over it.
    ASSERT_TRUE(TestEnv::WriteBytes(GetPrefsPath(), "showLauncherOnStartup=0\n"));
    int status = -1;
    const std::string out =
        TestShell::Run(std::string(kExe) + " --no-audio --smoke-frames 30 --screenshot '" + png + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[Smoke] 30 frames drawn"), std::string::npos) << out;

    int w = 0, h = 0, comp = 0;
    unsigned char* px = stbi_load(png.c_str(), &w, &h, &comp, 4);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    // The theme's background fills the timeline's frame around the recessed
    // track well (about an eighth of the window), the panel colour the title
    // band, the tab body and the transport bar (the toolbar colour is the
    // panel's in this theme); text is drawn on them.
    ApplyTheme(0);
    auto near = [](const unsigned char* p, ImU32 c, int tolerance) {
        return abs(p[0] - (int)(c & 0xFF)) + abs(p[1] - (int)((c >> 8) & 0xFF)) + abs(p[2] - (int)((c >> 16) & 0xFF)) <=
               tolerance;
    };
    size_t same = 0, panel = 0, text = 0;
    for (size_t i = 0; i < (size_t)w * h; i++) {
        const unsigned char* p = px + i * 4;
        if (near(p, Col::Bg, 3))
            same++;
        else if (near(p, Col::Panel, 3))
            panel++;
        else if (!near(p, Col::Bg, 120))
            text++;
    }
    EXPECT_GT(same, (size_t)w * h / 10);
    EXPECT_GT(panel, (size_t)w * h / 10);
    EXPECT_GT(text, 200u) << "no text in the window";
    stbi_image_free(px);

    // With the bundled fonts beside the program, none is reported missing.
    const std::string fonts = std::string(kExe).substr(0, std::string(kExe).rfind('/')) + "/resources/Fonts/";
    if (Files::IsRegularFile(fonts + "Roboto-Regular.ttf") && Files::IsRegularFile(fonts + "Roboto-Medium.ttf")) {
        EXPECT_EQ(out.find("Font file missing"), std::string::npos) << out;
        EXPECT_EQ(out.find("built-in font"), std::string::npos) << out;
    }
}

// Starts the program, waits for its first frame, sends SIGTERM and returns
// everything it printed; status gets its exit status.
std::string RunUntilSigterm(int& status)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(kExe, kExe, "--no-audio", (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    std::string log;
    char line[512];
    bool ready = false;
    while (out && fgets(line, sizeof line, out)) {
        log += line;
        if (std::string(line).find("[Init] first frame drawn") == 0) {
            ready = true;
            break;
        }
    }
    if (ready)
        kill(pid, SIGTERM);
    else
        kill(pid, SIGKILL);
    while (out && fgets(line, sizeof line, out))
        log += line;
    if (out)
        fclose(out);
    status = -1;
    waitpid(pid, &status, 0);
    return log;
}

TEST(AppProcess, SigtermOnACleanSessionExitsZeroAfterTheCleanExit)
{
    XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.ok);
    int status = 0;
    const std::string log = RunUntilSigterm(status);
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;

    const char* order[] = {"[Exit] quit signal", "[Exit] preferences saved", "[Exit] blocking job stopped",
                           "[Exit] picture loader stopped", "[Exit] picture output closed",
                           "[Exit] picture pacer and decoder stopped",
                           "[Exit] reference audio loader stopped",
                           "[Exit] all workers stopped", "[Exit] compound-file library closed"};
    size_t at = 0;
    for (const char* step : order) {
        const size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " missing or out of order in:\n" << log;
        at = found;
    }
}

// A preferences file that cannot be written is not reported as saved.
TEST(AppProcess, TheExitLogSaysWhenThePreferencesWereNotSaved)
{
    XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.ok);
    ASSERT_TRUE(Files::MakeDirs(GetPrefsPath())); // a folder where the file goes
    int status = 0;
    const std::string log = RunUntilSigterm(status);
    ASSERT_TRUE(WIFEXITED(status)) << log;
    const size_t failed = log.find("[SavePrefs] write failed");
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find("[Exit] preferences not saved", failed), std::string::npos) << log;
    EXPECT_EQ(log.find("[Exit] preferences saved"), std::string::npos) << log;
}

TEST(AppProcess, WithoutADisplayItSaysSoAndFails)
{
    int status = -1;
    const std::string out =
        TestShell::Run("env -u DISPLAY -u WAYLAND_DISPLAY " + std::string(kExe) + " --no-audio 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("no display"), std::string::npos) << out;
}

} // namespace
