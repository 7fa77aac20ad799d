#pragma once
// The desktop's own file chooser through the XDG desktop portal
// (org.freedesktop.portal.FileChooser on the session bus), spoken through
// GIO's D-Bus client. The portal answers long after the call returns, so a
// dialog is started, then polled once per frame until it settles; nothing
// here blocks. The calls below are for the UI thread.
//
// Whenever the portal cannot serve (no session bus, no portal, no file
// chooser, a chooser too old for folders, no answer within the time limit,
// a failed chooser) the status says so and the caller shows its own browser.
#include <string>
#include <vector>

namespace Portal {

enum class Kind { Open, Save, Folder };

// One entry of the chooser's type menu: a name and its glob patterns.
struct Filter {
    std::string name;
    std::vector<std::string> patterns;
};

struct Request {
    Kind kind = Kind::Open;
    std::string title;
    std::vector<Filter> filters;  // the first is selected; none: any file
    std::string proposedName;     // Save: the name filled in
    std::string currentFolder;    // the folder the chooser starts in; empty: its own choice
    std::string parentWindow;     // "x11:<hex id>", or empty
};

enum class Status {
    Waiting,     // asked; the chooser is open or the portal has not answered yet
    Chosen,      // path holds the choice
    Cancelled,   // the user closed the chooser
    Unavailable, // no bus, no portal or no (capable) file chooser: use the browser
    TimedOut,    // the portal did not take the request in time: use the browser
    Failed,      // the portal reported a failure or answered nonsense: use the browser
};

// Whether the caller should fall back to its own browser.
inline bool UseBrowser(Status s)
{
    return s == Status::Unavailable || s == Status::TimedOut || s == Status::Failed;
}

struct Dialog; // opaque

// How long the portal may take to accept a request (to hand back its
// request handle). The chooser itself, once shown, may stay open as long as
// the user likes.
constexpr double kAcceptLimitSeconds = 5.0;

// Starts a dialog on the session bus, or on busAddress when it is not empty
// (tests). The bus is spoken to on a worker; wake (may be null) is called
// from it whenever the dialog moves on, to end the UI's wait for events.
// Never null; with no bus the dialog is settled as Unavailable at once.
// Time is read from Seams::MonoSeconds.
Dialog* Begin(const Request& request, void (*wake)(), const std::string& busAddress = std::string(),
              double acceptLimitSeconds = kAcceptLimitSeconds);
// Where the dialog stands, without waiting; path is set when Chosen.
Status Poll(Dialog* dialog, std::string& path);
// Whether the portal has taken the request (its chooser is up, or about to
// be): from then on no time limit applies.
bool Accepted(Dialog* dialog);
// Asks the portal to close the chooser (the user gave up waiting); the
// dialog settles as Cancelled at once.
void Close(Dialog* dialog);
// Ends the dialog, joins its worker and frees it (a chooser still open is
// closed). Null is ignored.
void End(Dialog* dialog);

// The session bus address from DBUS_SESSION_BUS_ADDRESS, else the user's bus
// socket under XDG_RUNTIME_DIR; empty when there is none. Never autolaunches
// a bus.
std::string SessionBusAddress();

// The local path a chooser's answer names: a "file:" URI, percent-decoded,
// on this host. False for any other scheme, a remote host, an encoded
// separator or NUL, or a relative path.
bool PathFromUri(const std::string& uri, std::string& path);

// One filter for these extensions (lower case, without dots) with case-blind
// globs ("*.[wW][aA][vV]"), named like "Sound files (wav, aif)" from label.
// An extension holding anything a glob or a path would read (wildcards,
// brackets, separators) is left out. Nothing left: no filter.
std::vector<Filter> ExtensionFilters(const std::vector<std::string>& extensions, const std::string& label);

} // namespace Portal
