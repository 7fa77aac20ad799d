#pragma once
// Handing files, folders and web addresses to the desktop: xdg-open started
// with an argument vector (never a shell), its descriptors closed, its exit
// collected later by ReapDesktopChildren. Nothing is reported when xdg-utils
// is missing or the desktop has no handler.
#include <string>

namespace Desktop {

// Opens the folder holding path, a file or a folder (the root: itself).
bool Reveal(const std::string& path);
// Opens a folder, or a file of a type the program reads or writes (sound,
// picture, interchange and plain documents), with its default application.
// Anything else (programs, scripts, launchers) is refused.
bool OpenFile(const std::string& path);
// Opens an https address; other schemes and text that could pass for an
// option are refused.
bool OpenUrl(const std::string& url);

// What OpenFile and OpenUrl accept, without starting anything.
bool FileTypeAllowed(const std::string& path);
bool UrlAllowed(const std::string& url);

// Whether xdg-open can be found on PATH (an executable file named so), so a
// failure can say the desktop hand-off is missing rather than refused.
bool HelperAvailable();

// Collects started helpers that have exited; never waits. Call now and then.
void ReapChildren();
// Tests: waits for every started helper to exit.
void WaitChildrenForTests();

} // namespace Desktop
