// A stand-in desktop portal for the file chooser tests. Run under
// dbus-run-session: it takes the portal's bus name on that private bus,
// prints "ready <bus address>" and answers every OpenFile or SaveFile as told
// on its command line, logging what it received. It exits when its standard
// input closes.
//
//   --answer MODE    uri:<uri> | cancel | fail | silent (never replies to the
//                    call) | mute (replies, never answers) | bad (a non-file URI)
//   --delay-ms N     wait this long before answering
//   --version N      the file chooser's version property (default 4)
//   --no-chooser     own the name but offer no file chooser
//   --no-name        do not take the portal's name at all
//   --other-handle   hand back a request path other than the token's
//   --log FILE       one line per received field
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The settings down to g_logPath are set by main before the loop starts, and the callbacks only
// read them.
std::string g_answer = "cancel";
int g_delayMs = 0;
guint32 g_version = 4;
bool g_noChooser = false;
bool g_noName = false;
bool g_otherHandle = false;
std::string g_logPath;
GMainLoop* g_loop = nullptr;
int g_requests = 0;

// GDBus checks incoming calls against this description and turns away wrong argument types itself,
// so OnChooserCall can unpack its parameters without testing them.
const char* kIntrospection =
    "<node>"
    " <interface name='org.freedesktop.portal.FileChooser'>"
    "  <method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "  <method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "  <property name='version' type='u' access='read'/>"
    " </interface>"
    "</node>";

// The Response signal is not declared here. Answer emits it directly on the connection, which does
// not consult this description.
const char* kRequestIntrospection =
    "<node><interface name='org.freedesktop.portal.Request'><method name='Close'/></interface></node>";

void Log(const std::string& line)
{
    if (g_logPath.empty())
        return;
    // Opened and closed for each line, so a test can read a line as soon as it is logged, while
    // this process is still running.
    FILE* f = fopen(g_logPath.c_str(), "a");
    if (!f)
        return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// What a delayed answer needs after the method call has returned. The strings are copies, and the
// connection is a reference that Answer gives back.
struct Pending {
    GDBusConnection* connection;
    std::string sender;
    std::string path;
};

// Timer callback that sends the Response signal for one request. It owns data, frees it and
// removes its own timer, so each request is answered once.
gboolean Answer(gpointer data)
{
    Pending* p = static_cast<Pending*>(data);
    guint32 code = 0;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (g_answer.rfind("uri:", 0) == 0 || g_answer == "bad") {
        const std::string uri = g_answer == "bad" ? "https://example.com/a.wav" : g_answer.substr(4);
        const char* uris[] = {uri.c_str(), nullptr};
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    } else if (g_answer == "cancel") {
        // In the portal's Response signal, 0 is success, 1 means the user cancelled and 2 that it
        // ended some other way. Both failing codes go out with empty results.
        code = 1;
    } else {
        // Reached by "fail" and by any mode not known here.
        code = 2;
    }
    // Sent to the caller alone, not broadcast. Building the tuple also uses up the results
    // builder, so it needs no clearing.
    g_dbus_connection_emit_signal(p->connection, p->sender.c_str(), p->path.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", code, &results), nullptr);
    // Pushes the signal out before the log says "answered".
    g_dbus_connection_flush_sync(p->connection, nullptr, nullptr);
    Log("answered");
    g_object_unref(p->connection);
    delete p;
    return G_SOURCE_REMOVE;
}

void OnRequestCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer)
{
    // A Close is logged and acknowledged, but a timer already running is left alone, so its answer
    // still goes out.
    Log(std::string("request ") + method);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void LogOptions(GVariant* options)
{
    GVariantIter iter;
    const gchar* key;
    GVariant* value;
    g_variant_iter_init(&iter, options);
    // The key is borrowed from options, while the value is a new reference, released at the end of
    // each round.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        const std::string k = key;
        if (k == "filters" && g_variant_is_of_type(value, G_VARIANT_TYPE("a(sa(us))"))) {
            GVariantIter filters;
            const gchar* name;
            GVariantIter* patterns;
            g_variant_iter_init(&filters, value);
            while (g_variant_iter_next(&filters, "(&sa(us))", &name, &patterns)) {
                // A filter "Audio" with the pattern (0, "*.wav") is logged as "filter Audio |
                // 0:*.wav".
                std::string line = std::string("filter ") + name;
                guint32 type;
                const gchar* pattern;
                while (g_variant_iter_next(patterns, "(u&s)", &type, &pattern))
                    line += " | " + std::to_string(type) + ":" + pattern;
                g_variant_iter_free(patterns);
                Log(line);
            }
        } else if (k == "current_folder" && g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
            // The folder travels as a byte array ending in zero, not as a D-Bus string, because a
            // path need not be valid UTF-8.
            Log(std::string("current_folder ") + g_variant_get_bytestring(value));
        } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            // The token is left out here. When it is used, it shows up at the end of the logged
            // handle path.
            if (k != "handle_token")
                Log(k + " " + g_variant_get_string(value, nullptr));
        } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
            Log(k + (g_variant_get_boolean(value) ? " true" : " false"));
        } else {
            // Options of any other type are printed in GVariant text form with type annotations,
            // so nothing received is dropped from the log.
            gchar* text = g_variant_print(value, TRUE);
            Log(k + " " + text);
            g_free(text);
        }
        g_variant_unref(value);
    }
}

void OnChooserCall(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer)
{
    const gchar* parent;
    const gchar* title;
    GVariant* options;
    g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
    // Serves OpenFile and SaveFile alike. The call itself returns only a request path, and the
    // chosen files follow later in a signal on that path.
    Log(std::string("method ") + method);
    Log(std::string("parent ") + parent);
    Log(std::string("title ") + title);
    LogOptions(options);

    // The count goes up on every call, so a second call without a usable token gets "other2".
    std::string token = "t" + std::to_string(++g_requests);
    const gchar* given = nullptr;
    if (g_variant_lookup(options, "handle_token", "&s", &given) && !g_otherHandle)
        token = given;
    else
        token = "other" + std::to_string(g_requests);
    // The token found by the lookup points into options, so it had to be copied before this
    // release.
    g_variant_unref(options);

    // Follows the portal's rule for request paths: sender ":1.42" with token "abc" ends in
    // "1_42/abc". A client can work the path out beforehand and subscribe before it calls.
    std::string who = sender + 1; // without the leading ':'
    for (char& c : who)
        if (c == '.')
            c = '_';
    const std::string path = std::string("/org/freedesktop/portal/desktop/request/") + who + "/" + token;
    Log("handle " + path);

    // Checked after the logging, so a test can still see what a call that hangs had sent.
    if (g_answer == "silent") {
        // A hung portal: the call is never answered. Keep the invocation so
        // the caller sees no error either.
        g_object_ref(invocation);
        return;
    }
    static const GDBusInterfaceVTable kRequestTable = {OnRequestCall, nullptr, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kRequestIntrospection, nullptr);
    // Registered before the reply goes out, so a Close sent as soon as the caller learns the path
    // finds its object.
    g_dbus_connection_register_object(connection, path.c_str(), info->interfaces[0], &kRequestTable, nullptr,
                                      nullptr, nullptr);
    // The registration keeps its own reference to the interface description.
    g_dbus_node_info_unref(info);
    // The reply is queued before the timer is set, so the caller has the path before the Response
    // arrives.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    if (g_answer == "mute")
        return;
    Pending* p = new Pending{G_DBUS_CONNECTION(g_object_ref(connection)), sender, path};
    // Even a delay of 0 runs from the main loop, after this handler has returned.
    g_timeout_add(g_delayMs, Answer, p);
}

GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                        gpointer)
{
    if (strcmp(name, "version") == 0)
        return g_variant_new_uint32(g_version);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

void OnBus(GDBusConnection* connection, const gchar*, gpointer)
{
    // Runs once the connection is up and before the name is requested, so the chooser is in place
    // when the name appears. With --no-chooser the name is still taken, and calls to the chooser
    // get an error from GDBus.
    if (g_noChooser)
        return;
    static const GDBusInterfaceVTable kTable = {OnChooserCall, OnGetProperty, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop", info->interfaces[0], &kTable,
                                      nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(info);
}

void Ready()
{
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    printf("ready %s\n", address ? address : "");
    // Output to a pipe is held in a buffer, and a parent waiting for this line would hang without
    // the flush.
    fflush(stdout);
}

void OnName(GDBusConnection*, const gchar*, gpointer) { Ready(); }

void OnNameLost(GDBusConnection*, const gchar*, gpointer)
{
    // Also runs when the bus cannot be reached or another owner holds the name, so the process
    // ends instead of waiting.
    printf("name lost\n");
    fflush(stdout);
    g_main_loop_quit(g_loop);
}

gboolean OnStdin(gint fd, GIOCondition, gpointer)
{
    char buf[64];
    // The bytes are thrown away. Only end of file or a read error, n <= 0, ends the loop.
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        return G_SOURCE_CONTINUE;
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // An option that needs a value but comes last fails this test and ends as an unknown
        // argument with status 2.
        const bool more = i + 1 < argc;
        if (a == "--answer" && more)
            g_answer = argv[++i];
        else if (a == "--delay-ms" && more)
            g_delayMs = atoi(argv[++i]);
        else if (a == "--version" && more)
            g_version = (guint32)atoi(argv[++i]);
        else if (a == "--log" && more)
            g_logPath = argv[++i];
        else if (a == "--no-chooser")
            g_noChooser = true;
        else if (a == "--no-name")
            g_noName = true;
        else if (a == "--other-handle")
            g_otherHandle = true;
        else {
            fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    g_loop = g_main_loop_new(nullptr, FALSE);
    // A closed pipe may report only a hang-up without readable data, so that is watched for as
    // well.
    g_unix_fd_add(0, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), OnStdin, nullptr);
    if (g_noName)
        Ready();
    else
        g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, OnBus,
                       OnName, OnNameLost, nullptr, nullptr);
    g_main_loop_run(g_loop);
    return 0;
}
