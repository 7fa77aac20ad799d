// Tarnwell entry point: opens the main window and runs the frame loop until
// the quit rule ends the process.
#include "app/AppDelegate.h"
#include "app/AppViewController.h"
#include "export/aaf/CompoundFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void PrintUsage()
{
    printf("Usage: tarnwell [options] [project.twproj]\n"
           "  --smoke-frames N   draw N frames, then quit (exit status 0 when all went well)\n"
           "  --screenshot FILE  with --smoke-frames: write the last frame as a PNG file\n"
           "  --no-audio         do not open the audio device\n"
           "  --help             show this text\n");
}

bool EndsWith(const std::string& s, const char* tail)
{
    const size_t n = strlen(tail);
    // The size test comes first because s.size() - n is unsigned and would wrap for a string
    // shorter than the tail.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

} // namespace

// Exit status: 0 for help or a normal run, 2 for bad arguments, 1 when the launch fails; a smoke
// run returns its own result.
int main(int argc, char** argv)
{
    // Unbuffered, so messages appear at once and are not lost in a pipe if the process dies.
    setvbuf(stdout, nullptr, _IONBF, 0);
    AppViewController::Options options;
    for (int i = 1; i < argc; i++) {
        // An option that needs a value but comes last fails its i + 1 test and ends up as an
        // unknown argument.
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage();
            return 0;
        } else if (arg == "--smoke-frames" && i + 1 < argc) {
            char* end = nullptr;
            const long n = strtol(argv[++i], &end, 10);
            // Rejects trailing text such as "12x"; an empty value parses as 0 and an overflowing
            // one as LONG_MAX, so the range test catches both.
            if (!end || *end != '\0' || n < 1 || n > 100000) {
                fprintf(stderr, "tarnwell: --smoke-frames needs a frame count from 1 to 100000\n");
                return 2;
            }
            options.smokeFrames = (int)n;
        } else if (arg == "--screenshot" && i + 1 < argc) {
            options.screenshotPath = argv[++i];
        } else if (arg == "--no-audio") {
            options.audio = false;
        } else if (!arg.empty() && arg[0] != '-' && EndsWith(arg, ".twproj")) {
            // With several project paths, the last one wins.
            options.openPath = arg;
        } else {
            fprintf(stderr, "tarnwell: unknown argument '%s'\n", arg.c_str());
            PrintUsage();
            return 2;
        }
    }
    // Checked after the loop so the two options can come in either order.
    if (!options.screenshotPath.empty() && options.smokeFrames <= 0) {
        fprintf(stderr, "tarnwell: --screenshot needs --smoke-frames\n");
        return 2;
    }

    AppDelegate::InstallQuitSignals();
    // GLib registers libgsf's types without a lock: once, here, before the
    // first frame can start an export worker.
    CompoundFile::Startup();
    std::string error;
    if (!AppViewController::Launch(options, error)) {
        const char* display = getenv("DISPLAY");
        const char* wayland = getenv("WAYLAND_DISPLAY");
        // A variable that is set but empty counts as no display.
        if ((!display || !*display) && (!wayland || !*wayland))
            fprintf(stderr, "Tarnwell cannot start: no display was found (DISPLAY is not set).\n"
                            "It needs a graphical session; to run it without one, use xvfb-run.\n");
        else
            fprintf(stderr, "Tarnwell cannot open its window: %s\n", error.c_str());
        return 1;
    }
    AppViewController::Run();
    AppDelegate::FinalTeardown();
    AppViewController::Shutdown();
    // The smoke result is read after Shutdown, so it has to outlive it.
    return options.smokeFrames > 0 ? AppViewController::SmokeResult() : 0;
}
