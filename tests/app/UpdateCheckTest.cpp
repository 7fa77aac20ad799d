// The update check: the manifest reduced against the running version, the
// request against a loopback HTTPS server made at test time (statuses, an
// http redirect, a body past the cap, a stall, a closed port, a quit), the
// hand-over to the window, and which page Download may open.
#include "app/UpdateCheck.h"

#include "app/Preferences.h"
#include "app/Version.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/Desktop.h"
#include "platform/UserDirs.h"
#include "platform/Worker.h"
#include "tests/support/TestEnv.h"
#include "ui/jobs/ConditionNotes.h"
#include "ui/project/StartupSteps.h"
#include "ui/window/UpdateResult.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A manifest of releases given as (version, has a linux entry, its url).
std::string Manifest(const std::string& releases, const std::string& extra = "")
{
    // The extra text lands between two members of the object, so it has to bring its own leading
    // comma, as the changelogUrl case does.
    return "{\"schemaVersion\": 1" + extra + ", \"releases\": [" + releases + "]}";
}
// Builds one release entry. With linux set and no url the linux object is empty, so the page must
// come from elsewhere in the manifest; without linux only a macos file is listed and url is
// ignored. The 3 among the notes is a wrong type put there on purpose.
std::string Release(const char* version, bool linux, const char* url = nullptr, const char* date = "2027-01-02")
{
    std::string files = linux ? (url ? std::string("{\"linux\": {\"url\": \"") + url + "\"}}" : "{\"linux\": {}}")
                              : "{\"macos\": {\"url\": \"https://x/m\"}}";
    return std::string("{\"version\": \"") + version + "\", \"date\": \"" + date +
           "\", \"notes\": [\"Faster\", 3, \"Safer\"], \"files\": " + files + "}";
}

TEST(UpdateManifest, ReducedAgainstTheRunningVersion)
{
    struct Case {
        const char* what;
        std::string bytes;
        // The return value of ReduceUpdateManifest, which is separate from whether a release was
        // found. A valid manifest with nothing newer, such as one holding only 0.0.1, gives true
        // with an empty result; a manifest that cannot be used gives false.
        bool posts;
        const char* version; // of the result; nullptr: empty result
        const char* page;
        // Compared with the whole captured output, so an empty string demands silence. Malformed
        // JSON is rejected without a message, while a wrong schemaVersion is reported.
        const char* stderrLine;
    };
    const Case cases[] = {
        {"first of two equal versions", Manifest(Release("2.0", true, "https://r/a") + "," + Release("2.0.0", true, "https://r/b")),
         true, "2.0", "https://r/a", ""},
        {"newer without linux never chosen", Manifest(Release("9.0", false) + "," + Release("2.0", true, "https://r/2")), true,
         "2.0", "https://r/2", ""},
        {"none for linux", Manifest(Release("9.0", false)), true, nullptr, "",
         "[Update] no release found for platform \"linux\".\n"},
        {"schemaVersion as a string", "{\"schemaVersion\": \"1\", \"releases\": [" + Release("2.0", true) + "]}", false,
         nullptr, "", "[Update] manifest missing schemaVersion - skipping.\n"},
        {"schemaVersion 2", "{\"schemaVersion\": 2, \"releases\": [" + Release("2.0", true) + "]}", false, nullptr, "",
         "[Update] manifest schemaVersion 2 > supported 1 - skipping.\n"},
        {"equal to the running version", Manifest(Release(kAppVersion, true)), true, nullptr, "", ""},
        {"older than the running version", Manifest(Release("0.0.1", true)), true, nullptr, "", ""},
        {"changelog page without a url", Manifest(Release("3.0", true), ", \"changelogUrl\": \"https://r/changes\""), true,
         "3.0", "https://r/changes", ""},
        {"malformed", "{\"schemaVersion\": 1, \"releases\": [" + Release("2.0", true), false, nullptr, "", ""},
        {"array root", "[" + Release("2.0", true) + "]", false, nullptr, "", ""},
        {"empty releases", Manifest(""), false, nullptr, "", ""},
        {"garbage", "not json", false, nullptr, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<UIState::UpdateInfo> out;
        out.emplace(); // replaced whatever happens
        testing::internal::CaptureStderr();
        const bool posts = ReduceUpdateManifest(c.bytes, kAppVersion, out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrLine);
        EXPECT_EQ(posts, c.posts);
        // An assertion rather than an expectation, since the checks below dereference the result.
        ASSERT_EQ(out.has_value(), c.version != nullptr);
        if (!out)
            continue;
        EXPECT_EQ(out->version, c.version);
        EXPECT_EQ(out->pageUrl, c.page);
        EXPECT_EQ(out->date, "2027-01-02");
        EXPECT_EQ(out->notes, (std::vector<std::string>{"Faster", "Safer"})); // the number is skipped
    }
}

// A loopback HTTPS server in Python with a certificate made for 127.0.0.1.
struct LoopbackServer {
    // Stays -1 until Start forks, so the destructor of a server that never started has no process
    // to kill.
    pid_t pid = -1;
    int port = 0;

    // Makes the certificate and the script once per test process and gives the same folder to
    // every server. An empty string means openssl failed, which Start turns into false.
    static const std::string& Dir()
    {
        static std::string s_dir = [] {
            const std::string d = TestEnv::MakeScratchDir("update-server");
            // The server is reached by address, and a TLS client matches an address against
            // subjectAltName, not against the common name. The certificate is self-signed, so
            // cert.pem also serves as the CA file in Decisions.
            const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                    "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                    d + "/key.pem' -out '" + d + "/cert.pem' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0)
                return std::string();
            // The script binds port 0, lets the system pick a free port and prints it for Start to
            // read. In stall mode it accepts plain TCP connections and never begins the TLS
            // handshake; the conns list keeps the sockets referenced, since Python would otherwise
            // close them. In big mode it sends 80 * 65536 = 5242880 bytes without a
            // Content-Length, so the client can't know the size beforehand, and it ignores the
            // write error when the client hangs up.
            std::ofstream(d + "/serve.py") << R"PY(
import http.server, socket, ssl, sys, time
mode, d = sys.argv[1], sys.argv[2]
if mode == 'stall':
    s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)
    print(s.getsockname()[1], flush=True)
    conns = []
    while True:
        c, _ = s.accept(); conns.append(c)
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if mode == 'ok':
            body = open(d + '/manifest.json', 'rb').read()
            self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()
            self.wfile.write(body)
        elif mode == 'missing':
            self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers()
        elif mode == 'plainredirect':
            self.send_response(302); self.send_header('Location', 'http://127.0.0.1:9/releases/changelog.json')
            self.send_header('Content-Length', '0'); self.end_headers()
        elif mode == 'big':
            self.send_response(200); self.end_headers()
            chunk = b' ' * 65536
            try:
                for _ in range(80): self.wfile.write(chunk)
            except Exception: pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(d + '/cert.pem', d + '/key.pem')
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";
            return d;
        }();
        return s_dir;
    }

    // Forks the Python server and returns once it has printed its port. The script prints only
    // after it listens, so a caller may connect right after true. If python3 cannot be run, the
    // child exits, the pipe ends without a digit, port becomes 0 and the result is false.
    bool Start(const char* mode)
    {
        if (Dir().empty())
            return false;
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            // The child's standard output becomes the pipe, which is where the script prints its
            // port.
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            // Dir() was already filled in by the parent above, so the child only reads the string
            // and does not run openssl again.
            execlp("python3", "python3", (Dir() + "/serve.py").c_str(), mode, Dir().c_str(), (char*)nullptr);
            // Reached only when exec fails. _exit skips the exit handlers and buffered output that
            // the child copied from the test process.
            _exit(127);
        }
        // The parent has to drop its own write end, or the read below would never see the end of
        // the pipe when the child dies without printing.
        close(fds[1]);
        char line[32] = {};
        size_t got = 0;
        // Reads one byte at a time up to the newline and at most 31 bytes, so the zeroed last byte
        // still ends the string for atoi.
        while (got < sizeof line - 1) {
            const ssize_t n = read(fds[0], line + got, 1);
            if (n <= 0 || line[got] == '\n')
                break;
            got++;
        }
        close(fds[0]);
        port = std::atoi(line);
        return port > 0;
    }
    // Waiting after the kill matters: when waitpid returns the process is gone and its port is
    // closed, which the closed-port test depends on.
    ~LoopbackServer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Valid only after Start has succeeded, since the host carries the port. Fields not set here,
    // such as the body cap and the time limits, keep their defaults.
    UpdateDecisions Decisions() const
    {
        UpdateDecisions d;
        d.host = "127.0.0.1:" + std::to_string(port);
        d.caFile = Dir() + "/cert.pem";
        d.downloadPage = "https://127.0.0.1/download";
        return d;
    }
};

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    // The check is stopped first, so no worker is still running when the override is dropped and
    // the shared state is reset.
    void TearDown() override
    {
        StopUpdateCheck();
        g_updateDecisionsOverride = nullptr;
        Reset();
        // The saves of the hand-over wrote the shared test preferences.
        std::remove(GetPrefsPath().c_str());
    }
    // Puts the posted result, guarded by its mutex, and the update fields of the global ui back to
    // a known start. The failure test also calls it between its cases, because they share one
    // fixture.
    static void Reset()
    {
        std::lock_guard<std::mutex> lock(g_updateResultMtx);
        g_updateResult.reset();
        g_updateResultPosted = false;
        ui.updateInfo.reset();
        ui.lastUpdateCheck.store(0);
        ui.updateCheckEnabled = true;
    }
    // Runs one check through the worker and waits for its end.
    static void CheckAndWait()
    {
        // Joining the worker makes the outcome settled for the checks that follow. A result is
        // then only posted; ui.updateInfo changes when TakeUpdateResult runs.
        CheckForUpdateAsync();
        g_updateWorker.Join();
    }
    static bool Posted()
    {
        std::lock_guard<std::mutex> lock(g_updateResultMtx);
        return g_updateResultPosted;
    }
    // g_updateDecisionsOverride points at this member, so it has to outlive any check started by
    // the test.
    UpdateDecisions d;
};

TEST_F(UpdateCheckTest, ManifestOverHttpsIsPostedAndTheNextFrameSavesIt)
{
    LoopbackServer s;
    // The script opens the manifest on each request, so the file only has to be complete before
    // the check starts.
    std::ofstream(LoopbackServer::Dir() + "/manifest.json") << Manifest(Release("9.1", true, "https://127.0.0.1/r/9.1"));
    ASSERT_TRUE(s.Start("ok")) << "python3 and openssl make the test server";
    d = s.Decisions();
    g_updateDecisionsOverride = &d;
    CheckAndWait();
    EXPECT_GT(ui.lastUpdateCheck.load(), 0);
    EXPECT_FALSE(g_updateCheckInFlight.load());
    ASSERT_TRUE(Posted());
    // Moves the posted result into ui.updateInfo and saves the preferences. The second call below
    // finds nothing posted and returns false.
    ASSERT_TRUE(TakeUpdateResult());
    ASSERT_TRUE(ui.updateInfo.has_value());
    EXPECT_EQ(ui.updateInfo->version, "9.1");
    EXPECT_FALSE(TakeUpdateResult()) << "taken once";
    const std::string prefs = TestEnv::ReadBytes(GetPrefsPath());
    EXPECT_NE(prefs.find("updateAvailableVersion=9.1"), std::string::npos);
    EXPECT_NE(prefs.find("lastUpdateCheck="), std::string::npos);
}

TEST_F(UpdateCheckTest, FailuresPostNothingAndKeepTheEarlierUpdate)
{
    struct Case {
        const char* mode;
        const char* what;
    } cases[] = {{"missing", "404"}, {"plainredirect", "a redirect to http"}, {"big", "5 MB past the 1 MiB cap"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        // An update found earlier. A failed check must not replace it with an empty result, as a
        // valid manifest without a newer release may do.
        ui.updateInfo = UIState::UpdateInfo{"5.0", "https://127.0.0.1/r/5", "", {}};
        LoopbackServer s;
        ASSERT_TRUE(s.Start(c.mode));
        d = s.Decisions();
        g_updateDecisionsOverride = &d;
        std::string body;
        long status = 0;
        // Fetches directly first, to see the status and body that the worker doesn't expose, then
        // the same server is asked again through the worker.
        const bool fetched = FetchUpdateManifest(d, body, status, nullptr);
        // Failures may show in either of two ways: the fetch itself fails, or it completes with a
        // status other than 200, such as the 404. Both are accepted here.
        EXPECT_TRUE(!fetched || status != 200);
        // Even when the server sends 5242880 bytes, what is kept in the body stays within the cap.
        EXPECT_LE(body.size(), d.bodyCap);
        CheckAndWait();
        EXPECT_GT(ui.lastUpdateCheck.load(), 0) << "the time is kept after a failure too";
        EXPECT_FALSE(Posted());
        EXPECT_FALSE(TakeUpdateResult());
        ASSERT_TRUE(ui.updateInfo.has_value());
        EXPECT_EQ(ui.updateInfo->version, "5.0");
    }
}

TEST_F(UpdateCheckTest, StallClosedPortSecondCallAndQuit)
{
    // A closed port: a listening socket closed again leaves its number free.
    {
        // The server dies at the end of this block while d keeps its port, so the next fetch goes
        // to a port where nothing listens.
        LoopbackServer s;
        ASSERT_TRUE(s.Start("stall"));
        d = s.Decisions();
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::string body;
    long status = 0;
    EXPECT_FALSE(FetchUpdateManifest(d, body, status, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "refused at once";

    // A server that accepts and never answers is given up at the (lowered) limit.
    LoopbackServer s;
    ASSERT_TRUE(s.Start("stall"));
    d = s.Decisions();
    // The TCP connection succeeds and the handshake then hangs, so the fetch ends only when a
    // limit runs out. One second keeps the test short.
    d.connectSeconds = 1;
    d.totalSeconds = 1;
    g_updateDecisionsOverride = &d;
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_FALSE(FetchUpdateManifest(d, body, status, nullptr));
    const auto gaveUp = std::chrono::steady_clock::now() - t1;
    // The lower bound shows that the fetch really waited for the limit instead of failing at once,
    // with 100 ms of slack for timing.
    EXPECT_GE(gaveUp, std::chrono::milliseconds(900));
    EXPECT_LT(gaveUp, std::chrono::seconds(5));

    // While one check stalls a second starts nothing; the quit abandons it.
    d.connectSeconds = 5;
    // Raised well above the 500 ms checked below, so a quick end can only come from
    // StopUpdateCheck and not from a limit. No check is running here, so d may be changed while
    // the override points at it.
    d.totalSeconds = 10;
    const int made = g_updateRequestsMade.load();
    CheckForUpdateAsync();
    CheckForUpdateAsync();
    EXPECT_TRUE(g_updateCheckInFlight.load());
    // Waits until the worker has begun its request; otherwise the stop could arrive before there
    // was anything to interrupt.
    while (g_updateRequestsMade.load() == made)
        std::this_thread::yield();
    const auto t2 = std::chrono::steady_clock::now();
    StopUpdateCheck();
    const auto quit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t2);
    // The request loop wakes every 50 ms; the bound leaves room for a loaded machine.
    EXPECT_LT(quit.count(), 500);
    // Two calls but one request: the second found the first in flight. Counting from the value
    // taken before the calls leaves out the requests of earlier tests.
    EXPECT_EQ(g_updateRequestsMade.load(), made + 1);
    EXPECT_FALSE(Posted());
}

TEST_F(UpdateCheckTest, NoHostConfiguredMakesNoRequestAndTheStartupStepHonoursTheDay)
{
    // With default decisions no worker is started and the time of the last check stays 0. That
    // differs from a failed request, which does record its time.
    d = UpdateDecisions{};
    g_updateDecisionsOverride = &d;
    const int made = g_updateRequestsMade.load();
    CheckForUpdateAsync();
    EXPECT_FALSE(g_updateCheckInFlight.load());
    EXPECT_FALSE(g_updateWorker.Joinable());
    EXPECT_EQ(g_updateRequestsMade.load(), made);
    EXPECT_EQ(ui.lastUpdateCheck.load(), 0);

    const int64_t now = 2000000000;
    // A day is 86400 seconds and the limit is inclusive: one second less is not due, exactly a day
    // is. With the setting switched off the check is not due even then.
    ui.lastUpdateCheck.store(now - 86399);
    EXPECT_FALSE(UpdateCheckDue(now));
    ui.lastUpdateCheck.store(now - 86400);
    EXPECT_TRUE(UpdateCheckDue(now));
    ui.updateCheckEnabled = false;
    EXPECT_FALSE(UpdateCheckDue(now));
}

TEST_F(UpdateCheckTest, DownloadOpensOnlyThePagesItMay)
{
    // A stand-in xdg-open first on PATH records its arguments.
    const std::string dir = TestEnv::MakeScratchDir("update-open");
    const std::string log = dir + "/args.log";
    const std::string tool = dir + "/xdg-open";
    std::ofstream(tool) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log << "'\n";
    chmod(tool.c_str(), 0755);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    // Put in front of the old PATH rather than replacing it, so other tools are still found.
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    ui.openURL = [](const std::string& url) { Desktop::OpenUrl(url); };

    d.downloadPage = "https://get.example/tarnwell";
    g_updateDecisionsOverride = &d;
    // Only the first page is https on the host of downloadPage, and it opens as given. Another
    // host, plain http, a leading dash, which a tool could take for an option, and an empty page
    // each lead to downloadPage instead.
    const char* pages[] = {"https://get.example/tarnwell/9.1", "https://elsewhere.example/9.1",
                           "http://get.example/9.1", "-https://get.example/9.1", ""};
    for (const char* page : pages) {
        ui.updateInfo = UIState::UpdateInfo{"9.1", page, "", {}};
        ConditionNotes::Download();
        Desktop::WaitChildrenForTests(); // one at a time, so the log keeps their order
    }
    // Without a download page even the address accepted above opens nothing, which is why six
    // calls leave five lines in the log.
    d.downloadPage.clear();
    ui.updateInfo = UIState::UpdateInfo{"9.1", "https://get.example/tarnwell/9.1", "", {}};
    ConditionNotes::Download(); // no page configured: nothing starts
    Desktop::WaitChildrenForTests();
    setenv("PATH", oldPath.c_str(), 1);
    ui.openURL = nullptr;

    EXPECT_EQ(TestEnv::ReadBytes(log), "1|https://get.example/tarnwell/9.1\n"
                                       "1|https://get.example/tarnwell\n"
                                       "1|https://get.example/tarnwell\n"
                                       "1|https://get.example/tarnwell\n"
                                       "1|https://get.example/tarnwell\n");
}

} // namespace
