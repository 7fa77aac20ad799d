#include "documents/ProjectSave.h"

#include "model/UIState.h"
#include "platform/Files.h"

#include <cctype>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

static constexpr const char* kProjectExt = ".twproj";
static constexpr size_t kProjectExtLen = 7;

static bool EndsWithNoCase(const std::string& s, const char* suffix, size_t n)
{
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower((unsigned char)s[s.size() - n + i]) != std::tolower((unsigned char)suffix[i])) return false;
    return true;
}

std::string ProjectSaveTarget(std::string path, bool* movedIntoFolder)
{
    if (movedIntoFolder) *movedIntoFolder = false;
    if (path.size() < kProjectExtLen || path.compare(path.size() - kProjectExtLen, kProjectExtLen, kProjectExt) != 0)
        path += kProjectExt;
    fs::path p(path);
    fs::path folder = p.parent_path();
    std::string stem = p.stem().string();
    if (folder.filename().string() == stem) return path;
    if (movedIntoFolder) *movedIntoFolder = true;
    return (folder / stem / p.filename()).string();
}

std::string CleanProjectFileName(std::string name)
{
    for (;;) {
        size_t before = name.size();
        while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
        if (EndsWithNoCase(name, kProjectExt, kProjectExtLen)) name.resize(name.size() - kProjectExtLen);
        if (name.size() == before) break;
    }
    size_t lead = 0;
    while (lead < name.size() && name[lead] == ' ') lead++;
    name.erase(0, lead);
    if (name.empty()) name = "Untitled";
    return name;
}

std::string BrowseProjectSavePath(const char* title)
{
    if (!ui.saveFileDialog) return std::string();
    std::string defaultName = ui.projectPath.empty() ? std::string() : fs::path(ui.projectPath).stem().string();
    std::string answer = ui.saveFileDialog(title, "twproj", defaultName.c_str());
    if (answer.empty()) return std::string();
    fs::path chosen(answer);
    std::string name = CleanProjectFileName(chosen.filename().string());
    return (chosen.parent_path() / (name + kProjectExt)).string();
}
