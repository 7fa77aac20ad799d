// The desktop's file chooser through the portal: a stand-in portal on a
// private bus answers as each test tells it, and the dialog must come back
// with the path, empty, or a request for the built-in browser.
#include "platform/Portal.h"
#include "platform/Seams.h"
#include "tests/support/FakePortalBus.h"
#include "tests/support/SeamPins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <unistd.h>

namespace {

std::mutex s_mutex;
std::condition_variable s_woken;
int s_wakes = 0;

// The dialog's worker calls this whenever the dialog moves on.
void Wake()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_wakes++;
    s_woken.notify_all();
}

// Waits for a wake until done() holds; the real-time deadline is reached
// only by a broken dialog.
template <class F>
bool WaitFor(F done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock<std::mutex> lock(s_mutex);
    for (;;) {
        const int seen = s_wakes;
        lock.unlock();
        if (done())
            return true;
        lock.lock();
        if (!s_woken.wait_until(lock, until, [&] { return s_wakes != seen; }))
            return false;
    }
}

Portal::Status Settle(Portal::Dialog* d, std::string& path)
{
    Portal::Status s = Portal::Status::Waiting;
    WaitFor([&] { return (s = Portal::Poll(d, path)) != Portal::Status::Waiting; });
    return s;
}

bool HasLine(const std::vector<std::string>& log, const std::string& line)
{
    return std::find(log.begin(), log.end(), line) != log.end();
}

Portal::Request SaveRequest()
{
    Portal::Request r;
    r.kind = Portal::Kind::Save;
    r.title = "Export";
    r.proposedName = "Film";
    r.filters = Portal::ExtensionFilters({"wav"}, "WAV files");
    r.currentFolder = "/tmp/Reels Ä";
    r.parentWindow = "x11:3a00007";
    return r;
}

TEST(Portal, AnswersBecomePathsOrCancels)
{
    struct Case {
        Portal::Kind kind;
        const char* answer;
        Portal::Status status;
        const char* path;
    };
    const Case cases[] = {
        {Portal::Kind::Open, "uri:file:///home/sd/Reel%201/Fo%C3%A9%20d%C3%BCr.wav", Portal::Status::Chosen,
         "/home/sd/Reel 1/Foé dür.wav"},
        {Portal::Kind::Save, "uri:file:///home/sd/Mix.wav", Portal::Status::Chosen, "/home/sd/Mix.wav"},
        {Portal::Kind::Folder, "uri:file:///srv/Sounds%20Lib", Portal::Status::Chosen, "/srv/Sounds Lib"},
        {Portal::Kind::Open, "cancel", Portal::Status::Cancelled, ""},
        {Portal::Kind::Save, "cancel", Portal::Status::Cancelled, ""},
        {Portal::Kind::Folder, "cancel", Portal::Status::Cancelled, ""},
        // A chooser that failed, or answered with a web address, is no choice:
        // the built-in browser takes over.
        {Portal::Kind::Open, "fail", Portal::Status::Failed, ""},
        {Portal::Kind::Open, "bad", Portal::Status::Failed, ""},
    };
    for (const Case& c : cases) {
        FakePortalBus bus({"--answer", c.answer});
        ASSERT_TRUE(bus.ok);
        Portal::Request r;
        r.kind = c.kind;
        r.title = "Choose";
        Portal::Dialog* d = Portal::Begin(r, Wake, bus.address);
        std::string path;
        EXPECT_EQ(Settle(d, path), c.status) << c.answer;
        if (c.status == Portal::Status::Chosen) {
            EXPECT_EQ(path, c.path);
        }
        Portal::End(d);
        const std::vector<std::string> log = bus.Log();
        EXPECT_TRUE(HasLine(log, c.kind == Portal::Kind::Save ? "method SaveFile" : "method OpenFile"));
        EXPECT_EQ(HasLine(log, "directory true"), c.kind == Portal::Kind::Folder);
    }
}

TEST(Portal, RequestArrivesAsSent)
{
    FakePortalBus bus({"--answer", "cancel"});
    ASSERT_TRUE(bus.ok);
    Portal::Dialog* d = Portal::Begin(SaveRequest(), Wake, bus.address);
    std::string path;
    EXPECT_EQ(Settle(d, path), Portal::Status::Cancelled);
    Portal::End(d);
    const std::vector<std::string> log = bus.Log();
    EXPECT_TRUE(HasLine(log, "parent x11:3a00007"));
    EXPECT_TRUE(HasLine(log, "title Export"));
    EXPECT_TRUE(HasLine(log, "current_name Film"));
    EXPECT_TRUE(HasLine(log, "current_folder /tmp/Reels Ä"));
    EXPECT_TRUE(HasLine(log, "filter WAV files (wav) | 0:*.[wW][aA][vV]"));

    // An open panel's extension list reaches the chooser as one filter.
    FakePortalBus bus2({"--answer", "cancel"});
    ASSERT_TRUE(bus2.ok);
    Portal::Request open;
    open.title = "Open Project";
    open.filters = Portal::ExtensionFilters({"wav", "aif"}, "Sound files");
    d = Portal::Begin(open, Wake, bus2.address);
    Settle(d, path);
    Portal::End(d);
    EXPECT_TRUE(HasLine(bus2.Log(), "filter Sound files (wav, aif) | 0:*.[wW][aA][vV] | 0:*.[aA][iI][fF]"));
    EXPECT_FALSE(HasLine(bus2.Log(), "current_name Film"));
}

TEST(Portal, AnswerOnAnotherRequestPathIsHeard)
{
    // Portals older than the handle token pick the request path themselves;
    // the answer comes once a person has chosen, well after the call's reply.
    FakePortalBus bus({"--answer", "uri:file:///a/b.wav", "--other-handle", "--delay-ms", "200"});
    ASSERT_TRUE(bus.ok);
    Portal::Dialog* d = Portal::Begin(Portal::Request(), Wake, bus.address);
    std::string path;
    EXPECT_EQ(Settle(d, path), Portal::Status::Chosen);
    EXPECT_EQ(path, "/a/b.wav");
    Portal::End(d);
}

TEST(Portal, NoPortalMeansBrowser)
{
    struct Case {
        std::vector<std::string> args;
        Portal::Kind kind;
    };
    const Case cases[] = {
        {{"--no-name"}, Portal::Kind::Open},                // a bus without a portal
        {{"--no-chooser"}, Portal::Kind::Open},             // a portal without a file chooser
        {{"--version", "2"}, Portal::Kind::Folder},         // a chooser that cannot pick folders
    };
    for (const Case& c : cases) {
        FakePortalBus bus(c.args);
        ASSERT_TRUE(bus.ok);
        Portal::Request r;
        r.kind = c.kind;
        Portal::Dialog* d = Portal::Begin(r, Wake, bus.address);
        std::string path;
        EXPECT_EQ(Settle(d, path), Portal::Status::Unavailable) << c.args[0];
        Portal::End(d);
        EXPECT_FALSE(HasLine(bus.Log(), "method OpenFile")) << c.args[0];
    }

    // No session bus at all: settled before the first poll.
    const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string keep = saved ? saved : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime", 1);
    EXPECT_EQ(Portal::SessionBusAddress(), "");
    Portal::Dialog* d = Portal::Begin(Portal::Request(), Wake);
    std::string path;
    EXPECT_EQ(Portal::Poll(d, path), Portal::Status::Unavailable);
    Portal::End(d);
    // A dead address fails as quickly.
    d = Portal::Begin(Portal::Request(), Wake, "unix:path=/nonexistent-runtime/bus");
    EXPECT_EQ(Settle(d, path), Portal::Status::Unavailable);
    Portal::End(d);
    if (saved)
        setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
}

TEST(Portal, SilentPortalIsGivenUp)
{
    FakePortalBus bus({"--answer", "silent"});
    ASSERT_TRUE(bus.ok);
    SeamPins::Clocks clocks;
    Portal::Dialog* d = Portal::Begin(Portal::Request(), Wake, bus.address, 5.0);
    std::string path;
    // Wait until the call is with the portal, then let the limit pass.
    for (int i = 0; i < 5000 && !HasLine(bus.Log(), "method OpenFile"); i++) {
        EXPECT_EQ(Portal::Poll(d, path), Portal::Status::Waiting);
        usleep(2000);
    }
    ASSERT_TRUE(HasLine(bus.Log(), "method OpenFile"));
    EXPECT_FALSE(Portal::Accepted(d));
    clocks.Advance(4.9);
    EXPECT_EQ(Portal::Poll(d, path), Portal::Status::Waiting);
    clocks.Advance(0.2);
    EXPECT_EQ(Portal::Poll(d, path), Portal::Status::TimedOut);
    EXPECT_TRUE(Portal::UseBrowser(Portal::Status::TimedOut));
    Portal::End(d);
}

TEST(Portal, OpenChooserHasNoLimitAndCanBeClosed)
{
    // Once the chooser is shown the user takes as long as they like; giving
    // up from our side closes it on the portal.
    FakePortalBus bus({"--answer", "mute"});
    ASSERT_TRUE(bus.ok);
    SeamPins::Clocks clocks;
    Portal::Dialog* d = Portal::Begin(Portal::Request(), Wake, bus.address, 5.0);
    std::string path;
    ASSERT_TRUE(WaitFor([&] { return Portal::Accepted(d); }));
    clocks.Advance(600);
    EXPECT_EQ(Portal::Poll(d, path), Portal::Status::Waiting);
    Portal::Close(d);
    EXPECT_EQ(Portal::Poll(d, path), Portal::Status::Cancelled);
    Portal::End(d);
    for (int i = 0; i < 2000 && !HasLine(bus.Log(), "request Close"); i++)
        usleep(2000);
    EXPECT_TRUE(HasLine(bus.Log(), "request Close"));
}

TEST(Portal, UriToPath)
{
    struct Case {
        const char* uri;
        const char* path; // null: refused
    };
    const Case cases[] = {
        {"file:///home/sd/Reel%201/Fo%C3%A9%20d%C3%BCr.wav", "/home/sd/Reel 1/Foé dür.wav"},
        {"file:///home/sd/%E9%9F%B3.wav", "/home/sd/音.wav"},
        {"file://localhost/srv/a.wav", "/srv/a.wav"},
        {"FILE:///srv/b.wav", "/srv/b.wav"},
        {"file:///srv/100%25.wav", "/srv/100%.wav"},
        {"file://otherhost/srv/a.wav", nullptr},
        {"https://example.com/a.wav", nullptr},
        {"smb://nas/share/a.wav", nullptr},
        {"file:///srv/a%2Fb.wav", nullptr}, // an encoded separator
        {"file:///srv/a%00b.wav", nullptr},
        {"file:relative.wav", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string path = "untouched";
        const bool ok = Portal::PathFromUri(c.uri, path);
        EXPECT_EQ(ok, c.path != nullptr) << c.uri;
        if (c.path) {
            EXPECT_EQ(path, c.path) << c.uri;
        }
    }
}

TEST(Portal, ExtensionFilters)
{
    using V = std::vector<std::string>;
    EXPECT_TRUE(Portal::ExtensionFilters({}, "Files").empty());
    const auto f = Portal::ExtensionFilters({"mp3", "twproj"}, "Files");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].name, "Files (mp3, twproj)");
    EXPECT_EQ(f[0].patterns, (V{"*.[mM][pP]3", "*.[tT][wW][pP][rR][oO][jJ]"}));
    // Anything a glob would read as more than a name is left out.
    const auto g = Portal::ExtensionFilters({"*", "w?v", "[ab]", "a/b", "wav"}, "Files");
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].patterns, (V{"*.[wW][aA][vV]"}));
    EXPECT_TRUE(Portal::ExtensionFilters({"*"}, "Files").empty());
}

} // namespace
