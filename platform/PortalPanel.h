#pragma once
// The file panels through the desktop's own chooser (platform/Portal.h),
// shaped as FilePanels::g_desktopPanel: the same title, extensions, proposed
// name and starting folder the built-in browser gets, the main window as the
// chooser's parent. While the chooser is up, the modal loop keeps drawing
// the window (dimmed, its input held back) with a small note offering the
// built-in browser instead, or Cancel. UI thread only.
#include "platform/FilePanels.h"
#include "platform/Portal.h"

#include <string>

namespace PortalPanel {

// True when the desktop answered: path is the choice, or empty when the
// user cancelled. False when no portal chooser serves here (no bus, no
// portal, none in time) or the user asked for the built-in browser: the
// caller shows it then, without a message.
bool Show(const FilePanels::Request& request, std::string& path);

// What the portal is asked for a panel request; parentWindow is "x11:<hex>"
// for the window's X11 id (0: none).
Portal::Request PortalRequest(const FilePanels::Request& request, unsigned long x11Window);

// The note is shown only when the portal is slower than this, so a quick
// answer (or a quick "no portal here") never flashes it.
constexpr double kNoteDelaySeconds = 0.3;

// Tests: the bus Show uses (empty: the session bus) and the time the portal
// may take to accept.
extern std::string g_busAddressForTests;
extern double g_acceptLimitSeconds;

} // namespace PortalPanel
