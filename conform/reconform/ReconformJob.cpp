/*
 * Takes a returned session file from a pending path to an applied plan, over several frames.
 * ReconformFrameStep picks up the path, StartAAFReconform probes the file's kind and hands
 * ReconformRunJob to the busy work, and a later frame step lands the result through ReconformLand.
 * The session and plan travel in globals without a lock: the job alone writes them until it raises
 * g_reconformReady, and the landing touches them only after seeing that flag.
 */
#include "conform/reconform/ReconformJob.h"

#include "conform/reconform/AAFSession.h"
#include "conform/reconform/ProToolsSessionInfo.h"
#include "conform/reconform/ReconformApply.h"
#include "export/interchange/ImportText.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

AafImportSession g_reconformSession;
ReconformPlan g_reconformPlan;
std::string g_reconformName;
// Guards the session, plan and out-of-memory flag. The job stores it with release as its last act,
// and the frame step's acquire load then sees everything written before it.
std::atomic<bool> g_reconformReady{false};
std::atomic<bool> g_reconformOutOfMemory{false};

namespace {

constexpr std::string_view kRjSessionKey = "SESSION NAME:";
// Pieces the probe reads, so a binary file stops at its first NUL after a
// few kilobytes rather than after the whole probe.
constexpr size_t kRjProbePiece = 4096;

std::string RjTemporaryFolder()
{
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::temp_directory_path(ec);
    return ec || p.empty() ? std::string("/tmp") : p.string();
}

// The probe's bytes up to its first NUL; false when a NUL was met.
bool RjReadProbe(const std::string& path, std::string& text)
{
    // A file that cannot be opened also gives false, so the probe calls it an AAF and the failure
    // is left to that reader.
    const int fd = Files::OpenInputFd(path);
    if (fd < 0)
        return false;
    text.clear();
    bool clean = true;
    char piece[kRjProbePiece];
    while (text.size() < ImportText::kBinaryProbeBytes) {
        const size_t want = std::min(sizeof piece, ImportText::kBinaryProbeBytes - text.size());
        const ssize_t got = ::read(fd, piece, want);
        // A signal cut the read short before any byte arrived, so it is simply tried again. End of
        // file and other errors end the loop below, and what was read so far still counts as text.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        const void* nul = std::memchr(piece, 0, (size_t)got);
        if (nul) {
            clean = false;
            break;
        }
        text.append(piece, (size_t)got);
    }
    ::close(fd);
    return clean;
}

} // namespace

// Goes from the cheapest test to the dearest: a NUL byte means AAF, the session key at the very
// start means text, and otherwise the probed bytes are parsed. That parse must find at least one
// clip, and its result is thrown away because the job reads the file again.
ReconformFileKind ReconformProbe(const std::string& path)
{
    std::string text;
    if (!RjReadProbe(path, text))
        return ReconformFileKind::Aaf;
    if (std::string_view(text).substr(0, kRjSessionKey.size()) == kRjSessionKey)
        return ReconformFileKind::SessionText;
    AafImportSession scratch;
    return SessionInfoText::ReadText(text, scratch) && !scratch.clips.empty() ? ReconformFileKind::SessionText
                                                                              : ReconformFileKind::Aaf;
}

std::string ReconformMediaFolder(const std::string& path)
{
    std::string root = GetAppDataDir();
    if (root.empty())
        root = RjTemporaryFolder();
    return root + "/Reconform Media/" + Files::SanitizeName(Files::StemName(path), "Returned session");
}

void ReconformRunJob(const std::string& path, const std::string& mediaFolder, ReconformFileKind kind)
{
    // Cleared first, so a read that fails leaves an empty plan for the landing and nothing from an
    // earlier run.
    g_reconformSession = AafImportSession();
    g_reconformPlan = ReconformPlan();
    g_reconformOutOfMemory.store(false);
    try {
        bool read;
        if (kind == ReconformFileKind::SessionText) {
            read = ReadProToolsSessionInfo(path, g_reconformSession);
            // The probe saw a session text: a whole file the bounded reader
            // refuses says so rather than nothing.
            if (!read && g_reconformSession.messages.empty())
                g_reconformSession.messages.push_back("could not read session info: " + path);
        } else {
            read = ReadAAFSession(path, mediaFolder, g_reconformSession);
        }
        ui.busyProgress.store(0.6f);
        if (read) {
            // Media of the delivered sessions that the planner loads goes to a subfolder, apart
            // from the media of the returned one. The loader holds its own copy of the folder
            // name.
            const std::string original = mediaFolder + "/Original";
            const ReconformSessionLoader loader = [original](const std::string& delivered, AafImportSession& session) {
                return ReadAAFSession(delivered, original, session);
            };
            g_reconformPlan = BuildReconformPlan(g_reconformSession, loader);
        }
    } catch (const std::bad_alloc&) {
        // Memory that ran out stays out: what was read is let go, and the
        // landing words the message.
        g_reconformSession = AafImportSession();
        g_reconformPlan = ReconformPlan();
        g_reconformOutOfMemory.store(true);
    }
    // Outside the try, so running out of memory is landed too and its message reaches the status
    // line.
    g_reconformReady.store(true, std::memory_order_release);
}

void StartAAFReconform(const std::string& path)
{
    const std::string media = ReconformMediaFolder(path);
    g_reconformName = Files::BaseName(path);
    // The flags and the name must be set before the work starts. Cleared afterwards, they could
    // wipe out the signal of a job that had already finished, and its result would never land.
    g_reconformReady.store(false);
    g_reconformOutOfMemory.store(false);
    const ReconformFileKind kind = ReconformProbe(path);
    StartBusyWork(kind == ReconformFileKind::SessionText ? "Reading session info\u2026" : "Reading AAF\u2026",
                  [path, media, kind]() { ReconformRunJob(path, media, kind); }, false, -1.0f);
}

void ReconformLand()
{
    g_reconformReady.store(false);
    // Moving the results out leaves the globals empty, so the memory goes when this landing
    // returns and is not held until the next run.
    const AafImportSession session = std::exchange(g_reconformSession, AafImportSession());
    const ReconformPlan plan = std::exchange(g_reconformPlan, ReconformPlan());
    const bool outOfMemory = g_reconformOutOfMemory.exchange(false);
    for (const std::string& m : session.messages)
        std::printf("[Reconform] %s\n", m.c_str());
    if (outOfMemory) {
        const std::string failure =
            "Reconform: out of memory reading \"" + g_reconformName + "\" - the session is unchanged";
        std::printf("[Reconform] %s\n", failure.c_str());
        std::fflush(stdout);
        StatusAttention(failure);
        ui.statusSeconds = 12.0f;
        // Returning before the apply is what keeps the message true: no plan reaches the session.
        return;
    }
    std::fflush(stdout);
    ApplyReconformPlan(session, plan);
}

void ReconformFrameStep()
{
    // A start clears the ready flag, so a finished job lands first.
    if (g_reconformReady.load(std::memory_order_acquire) && !BlockingWorkRuns())
        ReconformLand();
    // The path stays pending while other blocking work or a trace runs, and is looked at again on
    // the next frame. Taking it with exchange empties the field, so one request starts one job.
    if (ui.pendingReconformPath.empty() || BlockingWorkRuns() || ui.traceRunning.load())
        return;
    const std::string path = std::exchange(ui.pendingReconformPath, std::string());
    StartAAFReconform(path);
}
