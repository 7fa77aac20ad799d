/*
 * Sorts dropped paths by kind into the queues of `ui`, one frame after they arrive. Begin sets the
 * hover flags and position and holds the paths; Finish, called after the frame that showed them,
 * clears the flags and passes the paths to FileDrop. s_held and s_pending carry the drop between
 * the two calls, and an empty drop leaves nothing pending.
 */
#include "app/DropIntake.h"

#include "model/UIState.h"

#include <filesystem>

namespace DropIntake {

namespace {

std::vector<std::string> s_held;
bool s_pending = false;

// "Take.MOV" gives "mov". Only A to Z are lowered, so the result does not depend on the locale.
std::string LowerExtension(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return ext;
}

bool IsOneOf(const std::string& ext, std::initializer_list<const char*> list)
{
    for (const char* e : list)
        if (ext == e)
            return true;
    return false;
}

bool IsVideo(const std::string& ext) { return IsOneOf(ext, {"mp4", "mov", "m4v", "avi", "mkv", "webm", "mxf"}); }
bool IsAudio(const std::string& ext)
{
    return IsOneOf(ext, {"wav", "aif", "aiff", "flac", "ogg", "mp3", "w64", "caf"});
}

bool IsFolder(const std::string& path)
{
    std::error_code ec;
    // The error_code form reports a missing or unreadable path as no folder instead of throwing.
    return std::filesystem::is_directory(path, ec);
}

void ClearHover()
{
    ui.dragHasFolder = ui.dragHasAudio = ui.dragHasVideo = false;
    ui.dropHovering = false;
}

} // namespace

void SetHoverFlags(const std::vector<std::string>& paths)
{
    ClearHover();
    for (const std::string& p : paths) {
        const std::string ext = LowerExtension(p);
        if (IsFolder(p))
            ui.dragHasFolder = true;
        else if (IsVideo(ext))
            ui.dragHasVideo = true;
        else if (IsAudio(ext))
            ui.dragHasAudio = true;
    }
    ui.dropHovering = !paths.empty();
}

// Video, trace and AAF have one place each, so the last such path wins; the other kinds queue up.
// A folder called "a.wav" is filed as a folder because that test comes before audio.
int FileDrop(const std::vector<std::string>& paths, bool optionHeld)
{
    int taken = 0;
    for (const std::string& p : paths) {
        const std::string ext = LowerExtension(p);
        taken++;
        if (IsVideo(ext))
            ui.droppedVideoPath = p;
        else if (ext == "twtrace")
            ui.droppedTracePath = p;
        else if (ext == "edl" || ext == "txt")
            ui.droppedEdlPaths.push_back(p);
        else if (ext == "aaf")
            ui.pendingReconformPath = p;
        else if (IsFolder(p))
            ui.droppedFolders.push_back(p);
        else if (IsAudio(ext))
            ui.droppedAudioPaths.push_back(p);
        else
            taken--;
    }
    if (!ui.droppedAudioPaths.empty())
        ui.dropOptionHeld = optionHeld;
    return taken;
}

void Begin(std::vector<std::string> paths, float x, float y)
{
    // A second drop before the first was filed: file the first now, so
    // nothing dropped is lost.
    if (s_pending)
        FileDrop(s_held, false);
    ui.dropX = x;
    ui.dropY = y;
    // Must come before the move below, which hands the paths to s_held.
    SetHoverFlags(paths);
    s_held = std::move(paths);
    s_pending = !s_held.empty();
}

void Finish(bool optionHeld)
{
    if (!s_pending)
        return;
    ClearHover();
    FileDrop(s_held, optionHeld);
    s_held.clear();
    s_pending = false;
}

bool Pending() { return s_pending; }

} // namespace DropIntake
