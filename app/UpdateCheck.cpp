// The update check: one libcurl request on its own worker, the manifest
// reduced to the newest release for this platform, the result posted to the
// window. A build without a service host never makes a request.
#include "app/UpdateCheck.h"

#include "app/Version.h"
#include "model/JsonValue.h"
#include "model/ShellServices.h"
#include "platform/Seams.h"
#include "platform/Worker.h"
#include "ui/window/UpdateResult.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#ifndef TW_UPDATE_HOST
#define TW_UPDATE_HOST ""
#endif
#ifndef TW_DOWNLOAD_PAGE
#define TW_DOWNLOAD_PAGE ""
#endif

std::atomic<bool> g_updateCheckInFlight{false};
const UpdateDecisions* g_updateDecisionsOverride = nullptr;
Worker g_updateWorker("update check");
std::atomic<int> g_updateRequestsMade{0};

namespace {

constexpr int64_t kUpdateCheckInterval = 86400; // once a day

// Whether text is one whole JSON value: brackets matched, strings closed,
// nothing after it. The document reader is tolerant and would take a
// manifest cut short for a complete one.
bool UpdJsonComplete(const std::string& text)
{
    std::vector<char> open;
    bool inString = false, escaped = false, seenValue = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (std::isspace((unsigned char)c))
            continue;
        if (seenValue && open.empty())
            return false; // something after the value
        if (c == '"') {
            inString = true;
            if (open.empty())
                seenValue = true;
        } else if (c == '{' || c == '[') {
            open.push_back(c == '{' ? '}' : ']');
        } else if (c == '}' || c == ']') {
            if (open.empty() || open.back() != c)
                return false;
            open.pop_back();
            if (open.empty())
                seenValue = true;
        } else if (open.empty()) {
            seenValue = true; // a bare number or word at the top: not ours, but whole
        }
    }
    return !inString && open.empty() && seenValue;
}

// The host part of an https address, lower-cased; empty for anything else.
std::string UpdHttpsHost(const std::string& url)
{
    constexpr const char* kScheme = "https://";
    if (url.size() <= 8 || url.compare(0, 8, kScheme) != 0)
        return std::string();
    const size_t end = url.find_first_of("/?#", 8);
    std::string host = url.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    for (char& c : host)
        c = (char)std::tolower((unsigned char)c);
    return host;
}

size_t UpdWrite(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<std::pair<std::string*, size_t>*>(user);
    const size_t n = size * count;
    if (sink->first->size() + n > sink->second)
        return 0; // over the cap: libcurl ends the transfer with an error
    sink->first->append(data, n);
    return n;
}

void UpdCurlInitOnce()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The worker's body: the request, then the completion.
void UpdRun(UpdateDecisions d)
{
    std::string body;
    long status = 0;
    const bool fetched = FetchUpdateManifest(d, body, status, &g_updateWorker.cancel);
    ui.lastUpdateCheck.store((int64_t)Seams::WallSeconds());
    g_updateCheckInFlight.store(false);
    if (!fetched || status != 200 || body.empty() || g_updateWorker.Cancelled())
        return;
    std::optional<UIState::UpdateInfo> result;
    if (ReduceUpdateManifest(body, kAppVersion, result))
        PostUpdateResult(std::move(result));
}

} // namespace

const UpdateDecisions& CurrentUpdateDecisions()
{
    static const UpdateDecisions s_built = [] {
        UpdateDecisions d;
        d.host = TW_UPDATE_HOST;
        d.downloadPage = TW_DOWNLOAD_PAGE;
        return d;
    }();
    return g_updateDecisionsOverride ? *g_updateDecisionsOverride : s_built;
}

bool ReduceUpdateManifest(const std::string& bytes, const char* runningVersion,
                          std::optional<UIState::UpdateInfo>& out)
{
    out.reset();
    if (!UpdJsonComplete(bytes))
        return false;
    const JsonValue root = ParseJsonDocument(bytes);
    if (!root.IsObject())
        return false;
    const JsonValue& schema = root["schemaVersion"];
    if (!schema.IsNumber()) {
        std::fputs("[Update] manifest missing schemaVersion - skipping.\n", stderr);
        return false;
    }
    if (schema.number >= 2.0) {
        const int v = (int)std::min(schema.number, 2147483647.0);
        std::fprintf(stderr, "[Update] manifest schemaVersion %d > supported %d - skipping.\n", v, 1);
        return false;
    }
    const JsonValue& changelog = root["changelogUrl"];
    const JsonValue& releases = root["releases"];
    if (!releases.IsArray() || releases.items.empty())
        return false;

    // On equal versions the first listed stays.
    const JsonValue* chosen = nullptr;
    for (const JsonValue& r : releases.items) {
        if (!r.IsObject() || !r["version"].IsString() || !r["files"].IsObject() ||
            !r["files"][kUpdatePlatformKey].IsObject())
            continue;
        if (!chosen || CompareVersions(r["version"].text.c_str(), (*chosen)["version"].text.c_str()) > 0)
            chosen = &r;
    }
    if (!chosen) {
        std::fprintf(stderr, "[Update] no release found for platform \"%s\".\n", kUpdatePlatformKey);
        return true;
    }
    const JsonValue& release = *chosen;
    if (CompareVersions(release["version"].text.c_str(), runningVersion) <= 0)
        return true;

    UIState::UpdateInfo u;
    u.version = release["version"].text;
    const JsonValue& url = release["files"][kUpdatePlatformKey]["url"];
    if (url.IsString())
        u.pageUrl = url.text;
    else if (changelog.IsString())
        u.pageUrl = changelog.text;
    if (release["date"].IsString())
        u.date = release["date"].text;
    if (release["notes"].IsArray())
        for (const JsonValue& n : release["notes"].items)
            if (n.IsString())
                u.notes.push_back(n.text);
    out = std::move(u);
    return true;
}

bool FetchUpdateManifest(const UpdateDecisions& d, std::string& body, long& status,
                         const std::atomic<bool>* cancel)
{
    body.clear();
    status = 0;
    if (d.host.empty())
        return false;
    UpdCurlInitOnce();
    CURL* easy = curl_easy_init();
    if (!easy)
        return false;
    g_updateRequestsMade.fetch_add(1);
    CURLM* multi = curl_multi_init();
    if (!multi) {
        curl_easy_cleanup(easy);
        return false;
    }
    const std::string url = "https://" + d.host + kUpdateManifestPath;
    std::pair<std::string*, size_t> sink{&body, d.bodyCap};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // https only, the first request and every redirect.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, d.connectSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, d.connectSeconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, d.totalSeconds);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)d.bodyCap);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, UpdWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, (std::string("Tarnwell/") + kAppVersion).c_str());
    if (!d.caFile.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, d.caFile.c_str());
    // No cookie engine and no cache on disk: libcurl keeps neither unless asked.
    curl_multi_add_handle(multi, easy);

    // The multi loop wakes at least every 50 ms, so a quit never waits on a
    // stalled server longer than that.
    int running = 1;
    bool cancelled = false;
    while (running) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            cancelled = true;
            break;
        }
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            break;
        if (running && curl_multi_poll(multi, nullptr, 0, 50, nullptr) != CURLM_OK)
            break;
    }
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy)
            result = m->data.result;
    if (!cancelled && result == CURLE_OK)
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    return !cancelled && result == CURLE_OK;
}

void CheckForUpdateAsync()
{
    const UpdateDecisions d = CurrentUpdateDecisions();
    // A build that names no service sends nothing, and records nothing.
    if (d.host.empty())
        return;
    bool idle = false;
    if (!g_updateCheckInFlight.compare_exchange_strong(idle, true))
        return;
    if (!g_updateWorker.Start([d] { UpdRun(d); }))
        g_updateCheckInFlight.store(false);
}

bool UpdateCheckDue(int64_t now)
{
    return ui.updateCheckEnabled && now - ui.lastUpdateCheck.load() >= kUpdateCheckInterval;
}

void StopUpdateCheck()
{
    g_updateWorker.Stop();
    g_updateCheckInFlight.store(false);
}

std::string UpdatePageToOpen()
{
    const std::string page = CurrentUpdateDecisions().downloadPage;
    const std::string pageHost = UpdHttpsHost(page);
    if (pageHost.empty())
        return std::string(); // no download page, or one that is not https
    if (ui.updateInfo && !ui.updateInfo->pageUrl.empty() && UpdHttpsHost(ui.updateInfo->pageUrl) == pageHost)
        return ui.updateInfo->pageUrl;
    return page;
}
