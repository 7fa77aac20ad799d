// Handing paths and addresses to the desktop: only expected types and https
// addresses go out, each as one argument of xdg-open with no shell between.
#include "platform/Desktop.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Desktop, WhatMayBeOpened)
{
    struct Case {
        const char* text;
        bool allowed;
    };
    const Case files[] = {
        {"/m/Film.WAV", true}, {"/m/cut.mov", true},   {"/m/notes.txt", true}, {"/m/guide.pdf", true},
        {"/m/tool.sh", false}, {"/m/app.desktop", false}, {"/m/run", false},   {"/m.wav/run", false},
    };
    for (const Case& c : files)
        EXPECT_EQ(Desktop::FileTypeAllowed(c.text), c.allowed) << c.text;
    const Case urls[] = {
        {"https://tarnwell.example/releases", true},
        {"http://tarnwell.example/", false},
        {"file:///etc/passwd", false},
        {"-https://x", false},
        {"https://", false},
        {"https://x.example/a b", false},
        {"https://x.example/\n--help", false},
        {"javascript:alert(1)", false},
        {"-x", false},
        {" https://x.example/", false},
    };
    for (const Case& c : urls)
        EXPECT_EQ(Desktop::UrlAllowed(c.text), c.allowed) << c.text;
}

TEST(Desktop, EachRequestIsOneArgumentOfXdgOpenWithoutAShell)
{
    // A stand-in xdg-open first on PATH records its arguments.
    const std::string dir = TestEnv::MakeScratchDir("desktop");
    const std::string log = dir + "/args.log";
    const std::string tool = dir + "/xdg-open";
    {
        std::ofstream f(tool);
        f << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log << "'\n";
    }
    chmod(tool.c_str(), 0755);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    EXPECT_TRUE(Desktop::HelperAvailable());

    const std::string sound = dir + "/take 1.wav";
    std::ofstream(sound) << "x";
    const std::string tricky = "https://x.example/?q=$(touch${IFS}" + dir + "/pwned)";
    EXPECT_TRUE(Desktop::Reveal(sound));
    const std::string sub = dir + "/Reel 1";
    mkdir(sub.c_str(), 0755);
    EXPECT_TRUE(Desktop::Reveal(sub + "/"));
    EXPECT_TRUE(Desktop::OpenFile(sound));
    EXPECT_TRUE(Desktop::OpenUrl(tricky));
    EXPECT_FALSE(Desktop::OpenFile(tool));
    EXPECT_FALSE(Desktop::OpenUrl("javascript:alert(1)"));
    EXPECT_FALSE(Desktop::OpenUrl("file://" + sound));
    EXPECT_FALSE(Desktop::OpenUrl("-x"));
    EXPECT_FALSE(Desktop::OpenFile("-x.wav"));
    EXPECT_FALSE(Desktop::Reveal("-x/take.wav"));
    Desktop::WaitChildrenForTests();
    setenv("PATH", oldPath.c_str(), 1);

    // The helpers run side by side, so their lines come in any order.
    std::ifstream in(log);
    std::multiset<std::string> got;
    for (std::string line; std::getline(in, line);)
        got.insert(line);
    EXPECT_EQ(got, (std::multiset<std::string>{"1|" + dir, "1|" + dir, "1|" + sound, "1|" + tricky}));
    struct stat st;
    EXPECT_NE(stat((dir + "/pwned").c_str(), &st), 0) << "the address reached a shell";
}

} // namespace

TEST(Desktop, TheHelperGetsNoDescriptorOfOursAndIsReaped)
{
    const std::string dir = TestEnv::MakeScratchDir("desktopfd");
    const std::string log = dir + "/fds.log";
    // A descriptor left open without close-on-exec, as a library might.
    const int leak = open((dir + "/held").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(leak, 3);
    const std::string tool = dir + "/xdg-open";
    {
        std::ofstream f(tool);
        f << "#!/bin/sh\nif [ -e /proc/self/fd/" << leak << " ]; then echo leaked; else echo closed; fi >> '" << log
          << "'\n";
    }
    chmod(tool.c_str(), 0755);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", dir.c_str(), 1);
    EXPECT_TRUE(Desktop::Reveal(dir));
    Desktop::WaitChildrenForTests();
    close(leak);
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "closed");
    // Reaped: no child of ours is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);

    // Without xdg-open nothing starts and nothing is said here: the caller
    // puts a note on the status line.
    const std::string empty = TestEnv::MakeScratchDir("nopath");
    setenv("PATH", empty.c_str(), 1);
    EXPECT_FALSE(Desktop::HelperAvailable());
    EXPECT_FALSE(Desktop::Reveal(dir));
    EXPECT_FALSE(Desktop::OpenUrl("https://x.example/"));
    setenv("PATH", oldPath.c_str(), 1);
}
