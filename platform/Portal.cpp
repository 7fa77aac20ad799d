#include "platform/Portal.h"

#include "platform/Seams.h"
#include "platform/Worker.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

// [SECTION] text helpers
// [SECTION] the dialog and its steps
// [SECTION] public calls

namespace Portal {

namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooserIface = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
// Choosing folders came with version 3 of the file chooser.
constexpr guint32 kFolderVersion = 3;

// [SECTION] text helpers

bool GlobSafe(const std::string& ext)
{
    if (ext.empty())
        return false;
    for (char c : ext)
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '/' || c == '\\' || (unsigned char)c < 0x20)
            return false;
    return true;
}

std::string CaseBlindGlob(const std::string& ext)
{
    std::string glob = "*.";
    for (char c : ext) {
        const char lo = g_ascii_tolower(c), up = g_ascii_toupper(c);
        if (lo != up) {
            glob += '[';
            glob += lo;
            glob += up;
            glob += ']';
        } else {
            glob += c;
        }
    }
    return glob;
}

} // namespace

// [SECTION] the dialog and its steps

// Named in the dialog itself, so it keeps the dialog's linkage.
enum class Phase { Connecting, Checking, Asking, Open, Done };

// GIO runs the dialog on a worker of its own: the worker owns the GLib
// context, the connection and everything in the first group, so callbacks
// never race the UI; the UI reads the answer under the mutex and is woken
// when it changes.
struct Dialog {
    Request request;
    std::string address;
    double acceptLimit = kAcceptLimitSeconds;
    double startedAt = 0;
    void (*wake)() = nullptr;

    // Worker thread only, once started.
    GMainContext* context = nullptr;
    GCancellable* cancellable = nullptr;
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
    std::string requestPath;
    Phase phase = Phase::Connecting;
    int pendingCalls = 0;
    bool answered = false;   // the portal's Response came
    bool closeSent = false;

    std::mutex mutex; // guards the fields below
    Status status = Status::Waiting;
    std::string path;
    bool accepted = false;
    bool giveUp = false;     // the UI closed the dialog or the time ran out

    Worker worker{"portal dialog"};
};

namespace {

void Wake(Dialog* d)
{
    if (d->wake)
        d->wake();
}

// Worker: records the outcome unless the UI settled first.
void Settle(Dialog* d, Status status, const std::string& path = std::string())
{
    d->phase = Phase::Done;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->status != Status::Waiting)
            return;
        d->status = status;
        d->path = path;
    }
    Wake(d);
}

// The chooser's answer: 0 chosen (the URIs), 1 cancelled, 2 ended otherwise.
void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer data)
{
    Dialog* d = static_cast<Dialog*>(data);
    if (d->phase == Phase::Done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})")))
        return;
    d->answered = true;
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &response, &results);
    if (response == 1) {
        Settle(d, Status::Cancelled);
    } else if (response != 0) {
        Settle(d, Status::Failed);
    } else {
        // One file asked for: the first URI. None at all reads as a cancel.
        const gchar** uris = nullptr;
        std::string path;
        if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris && uris[0]) {
            if (PathFromUri(uris[0], path))
                Settle(d, Status::Chosen, path);
            else
                Settle(d, Status::Failed);
        } else {
            Settle(d, Status::Cancelled);
        }
        g_free(uris);
    }
    g_variant_unref(results);
}

void Subscribe(Dialog* d, const std::string& path)
{
    if (d->subscription)
        g_dbus_connection_signal_unsubscribe(d->connection, d->subscription);
    d->requestPath = path;
    d->subscription = g_dbus_connection_signal_subscribe(d->connection, kBusName, kRequestIface, "Response",
                                                         path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         OnResponse, d, nullptr);
}

GVariant* Options(const Dialog* d, const std::string& token)
{
    const Request& r = d->request;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&b, "{sv}", "modal", g_variant_new_boolean(TRUE));
    if (r.kind == Kind::Folder)
        g_variant_builder_add(&b, "{sv}", "directory", g_variant_new_boolean(TRUE));
    if (r.kind == Kind::Open)
        g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    if (r.kind != Kind::Folder && !r.filters.empty()) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa(us))"));
        for (const Filter& f : r.filters) {
            GVariantBuilder patterns;
            g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
            for (const std::string& p : f.patterns)
                g_variant_builder_add(&patterns, "(us)", 0u, p.c_str()); // 0: a glob
            g_variant_builder_add(&list, "(sa(us))", f.name.c_str(), &patterns);
        }
        g_variant_builder_add(&b, "{sv}", "filters", g_variant_builder_end(&list));
    }
    if (r.kind == Kind::Save && !r.proposedName.empty())
        g_variant_builder_add(&b, "{sv}", "current_name", g_variant_new_string(r.proposedName.c_str()));
    if (!r.currentFolder.empty()) {
        // A path is bytes, not text: sent NUL-terminated as the portal asks.
        g_variant_builder_add(&b, "{sv}", "current_folder", g_variant_new_bytestring(r.currentFolder.c_str()));
    }
    return g_variant_builder_end(&b);
}

void OnAsked(GObject* source, GAsyncResult* result, gpointer data)
{
    Dialog* d = static_cast<Dialog*>(data);
    d->pendingCalls--;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (d->phase == Phase::Asking) {
        if (!reply) {
            Settle(d, Status::Unavailable);
        } else {
            const gchar* handle = nullptr;
            g_variant_get(reply, "(&o)", &handle);
            // Older portals do not honour the token: listen where they say.
            if (handle && d->requestPath != handle)
                Subscribe(d, handle);
            d->phase = Phase::Open;
            {
                std::lock_guard<std::mutex> lock(d->mutex);
                d->accepted = true;
            }
            Wake(d);
        }
    }
    if (reply)
        g_variant_unref(reply);
    g_clear_error(&error);
}

void Ask(Dialog* d)
{
    static std::atomic<unsigned> s_counter{0};
    const std::string token = "tarnwell" + std::to_string(getpid()) + "_" + std::to_string(++s_counter);
    // The request's object path is known before asking, so its answer cannot
    // slip past between the call's reply and the subscription.
    const char* unique = g_dbus_connection_get_unique_name(d->connection);
    std::string sender = unique ? unique : "";
    if (!sender.empty() && sender[0] == ':')
        sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.')
            c = '_';
    Subscribe(d, std::string(kObjectPath) + "/request/" + sender + "/" + token);

    const Request& r = d->request;
    const char* method = r.kind == Kind::Save ? "SaveFile" : "OpenFile";
    GVariant* params = g_variant_new("(ss@a{sv})", r.parentWindow.c_str(), r.title.c_str(), Options(d, token));
    d->phase = Phase::Asking;
    d->pendingCalls++;
    // No call timeout of GIO's: the accept limit is ours, read from the clock seam.
    g_dbus_connection_call(d->connection, kBusName, kObjectPath, kChooserIface, method, params,
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, d->cancellable, OnAsked, d);
}

void OnVersion(GObject* source, GAsyncResult* result, gpointer data)
{
    Dialog* d = static_cast<Dialog*>(data);
    d->pendingCalls--;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (d->phase == Phase::Checking) {
        // No portal, or one without a file chooser, fails this call.
        guint32 version = 0;
        if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
                version = g_variant_get_uint32(value);
            g_variant_unref(value);
        }
        if (!reply || version == 0 || (d->request.kind == Kind::Folder && version < kFolderVersion))
            Settle(d, Status::Unavailable);
        else
            Ask(d);
    }
    if (reply)
        g_variant_unref(reply);
    g_clear_error(&error);
}

void OnConnected(GObject*, GAsyncResult* result, gpointer data)
{
    Dialog* d = static_cast<Dialog*>(data);
    d->pendingCalls--;
    GError* error = nullptr;
    d->connection = g_dbus_connection_new_for_address_finish(result, &error);
    g_clear_error(&error);
    if (d->phase != Phase::Connecting)
        return;
    if (!d->connection) {
        Settle(d, Status::Unavailable);
        return;
    }
    d->phase = Phase::Checking;
    d->pendingCalls++;
    g_dbus_connection_call(d->connection, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kChooserIface, "version"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, G_MAXINT, d->cancellable, OnVersion, d);
}

// Asks the portal to close the request's chooser. Also while asking: the
// call went out first on this connection, so the portal has made the request
// object by the time the Close reaches it (at the path the token names; a
// portal that picks its own path misses it), and a portal that recovers
// late shows no chooser that nobody listens to.
void SendClose(Dialog* d)
{
    if (d->closeSent || d->answered || !d->connection || d->requestPath.empty())
        return;
    d->closeSent = true;
    g_dbus_connection_call(d->connection, kBusName, d->requestPath.c_str(), kRequestIface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    // Out before the connection is closed behind it; a local socket takes a
    // small message at once.
    g_dbus_connection_flush_sync(d->connection, nullptr, nullptr);
}

// The UI gave up (Close, or the accept limit passed): close the chooser and
// stop listening.
void GiveUpIfAsked(Dialog* d)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->giveUp)
            return;
    }
    SendClose(d);
    d->phase = Phase::Done;
    g_cancellable_cancel(d->cancellable);
}

gboolean OnDrainLimit(gpointer data)
{
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

void Body(Dialog* d)
{
    g_main_context_push_thread_default(d->context);
    d->pendingCalls++;
    g_dbus_connection_new_for_address(
        d->address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, d->cancellable, OnConnected, d);
    while (!d->worker.Cancelled()) {
        g_main_context_iteration(d->context, TRUE);
        GiveUpIfAsked(d);
    }

    // Ending: a chooser still up is closed, calls still out are cancelled
    // and given a moment to report back, so nothing runs after the dialog is
    // freed.
    while (g_main_context_iteration(d->context, FALSE)) {
    }
    if (d->phase == Phase::Asking || d->phase == Phase::Open)
        SendClose(d);
    d->phase = Phase::Done;
    if (d->subscription) {
        g_dbus_connection_signal_unsubscribe(d->connection, d->subscription);
        d->subscription = 0;
    }
    g_cancellable_cancel(d->cancellable);
    bool late = false;
    GSource* limit = g_timeout_source_new(500);
    g_source_set_callback(limit, OnDrainLimit, &late, nullptr);
    g_source_attach(limit, d->context);
    while (d->pendingCalls > 0 && !late)
        g_main_context_iteration(d->context, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);
    if (d->connection) {
        g_dbus_connection_close(d->connection, nullptr, nullptr, nullptr);
        g_object_unref(d->connection);
        d->connection = nullptr;
    }
    g_main_context_pop_thread_default(d->context);
}

} // namespace

// [SECTION] public calls

std::string SessionBusAddress()
{
    const char* env = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env && *env)
        return env;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return std::string();
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st;
    if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return std::string();
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

Dialog* Begin(const Request& request, void (*wake)(), const std::string& busAddress, double acceptLimitSeconds)
{
    Dialog* d = new Dialog;
    d->request = request;
    d->wake = wake;
    d->acceptLimit = acceptLimitSeconds;
    d->startedAt = Seams::MonoSeconds();
    d->address = busAddress.empty() ? SessionBusAddress() : busAddress;
    if (d->address.empty()) {
        d->status = Status::Unavailable;
        return d;
    }
    d->context = g_main_context_new();
    d->cancellable = g_cancellable_new();
    GMainContext* context = d->context;
    if (!d->worker.Start([d] { Body(d); }, [context] { g_main_context_wakeup(context); }))
        d->status = Status::Unavailable;
    return d;
}

Status Poll(Dialog* d, std::string& path)
{
    if (!d)
        return Status::Unavailable;
    std::lock_guard<std::mutex> lock(d->mutex);
    // Until the portal holds the request nobody is looking at a chooser, so a
    // portal that takes too long is given up; after that the user decides.
    if (d->status == Status::Waiting && !d->accepted && Seams::MonoSeconds() - d->startedAt > d->acceptLimit) {
        d->status = Status::TimedOut;
        d->giveUp = true;
        g_main_context_wakeup(d->context);
    }
    if (d->status == Status::Chosen)
        path = d->path;
    return d->status;
}

bool Accepted(Dialog* d)
{
    if (!d)
        return false;
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->accepted;
}

void Close(Dialog* d)
{
    if (!d)
        return;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->status != Status::Waiting)
        return;
    d->status = Status::Cancelled;
    d->giveUp = true;
    g_main_context_wakeup(d->context);
}

void End(Dialog* d)
{
    if (!d)
        return;
    d->worker.Stop();
    if (d->cancellable)
        g_object_unref(d->cancellable);
    if (d->context)
        g_main_context_unref(d->context);
    delete d;
}

bool PathFromUri(const std::string& uri, std::string& path)
{
    if (uri.size() < 7 || g_ascii_strncasecmp(uri.c_str(), "file://", 7) != 0)
        return false;
    gchar* host = nullptr;
    GError* error = nullptr;
    // GLib refuses escaped separators and NULs and anything not absolute.
    gchar* name = g_filename_from_uri(uri.c_str(), &host, &error);
    g_clear_error(&error);
    const bool local = !host || !*host || g_ascii_strcasecmp(host, "localhost") == 0;
    const bool ok = name && local && name[0] == '/';
    if (ok)
        path = name;
    g_free(name);
    g_free(host);
    return ok;
}

std::vector<Filter> ExtensionFilters(const std::vector<std::string>& extensions, const std::string& label)
{
    Filter f;
    std::string names;
    for (const std::string& e : extensions) {
        if (!GlobSafe(e))
            continue;
        f.patterns.push_back(CaseBlindGlob(e));
        names += (names.empty() ? "" : ", ") + e;
    }
    if (f.patterns.empty())
        return {};
    f.name = label + " (" + names + ")";
    return {f};
}

} // namespace Portal
