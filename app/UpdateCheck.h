#pragma once
// The update check: one HTTPS request for the release manifest of the update
// service, on its own worker, reduced to the newest release for this platform
// and handed to the main window (ui/window/UpdateResult.h). The service host and the
// download page are build settings (TW_UPDATE_HOST, TW_DOWNLOAD_PAGE), empty
// in the repository: such a build never sends a request. CheckForUpdateAsync
// itself is declared in model/ShellServices.h for the windows that call it.
#include "model/UIState.h"

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

struct Worker;

// What a build decided about the service, and the limits of one request.
struct UpdateDecisions {
    std::string host;         // "name" or "name:port"; empty: no check is ever sent
    std::string downloadPage; // https page of the releases; empty: none to open
    std::string caFile;       // extra trusted certificate (tests); empty: the system's
    long connectSeconds = 5;  // connecting, and the longest stall of the transfer
    long totalSeconds = 10;   // the whole transfer
    size_t bodyCap = 1u << 20;
};
const UpdateDecisions& CurrentUpdateDecisions();
// Tests only: replaces the build's decisions while set. Nothing outside the
// test binaries writes it, so no environment or file can point a shipped
// build at another host.
extern const UpdateDecisions* g_updateDecisionsOverride;

// The path of the manifest on the service.
constexpr const char* kUpdateManifestPath = "/releases/changelog.json";
// The platform key read from each release's "files".
constexpr const char* kUpdatePlatformKey = "linux";

// The manifest's bytes reduced against the running version. Returns whether
// a result is to be posted; out is then the newer release, or empty when
// there is none (which clears an earlier one). The manifest's own problems
// are written to standard error.
bool ReduceUpdateManifest(const std::string& bytes, const char* runningVersion,
                          std::optional<UIState::UpdateInfo>& out);

// The one request: body and HTTP status; false on any transport failure,
// a body over the cap, a redirect off https, or a cancel.
bool FetchUpdateManifest(const UpdateDecisions& d, std::string& body, long& status,
                         const std::atomic<bool>* cancel);

// The check's thread, and its stop for the clean exit: an abandoned request
// returns within a few tens of milliseconds.
extern Worker g_updateWorker;
void StopUpdateCheck();

// Counts libcurl handles made, so tests can see that no request was made.
extern std::atomic<int> g_updateRequestsMade;
