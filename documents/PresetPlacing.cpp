#include "documents/PresetPlacing.h"

#include "documents/ShareableFields.h"
#include "model/JsonWriter.h"
#include "model/MainWindowHooks.h"
#include "platform/UserDirs.h"

#include <filesystem>
#include <system_error>

std::string g_groupPresetsDirOverride;

namespace {
int s_groupPresetFiles = 0;
} // namespace

void PlaceRecipeAtPlayhead(int n)
{
    (void)n;
    EditBlockedByWorker();
}

void PlaceChainAtPlayhead(int n)
{
    (void)n;
    EditBlockedByWorker();
}

std::string SuggestGroupName(const std::set<int>& selection, const std::set<std::string>& existing)
{
    (void)selection;
    std::string name = "Group";
    for (int k = 2; existing.count(name); k++)
        name = "Group " + std::to_string(k);
    return name;
}

std::string BuildGroupPresetJSON(const GroupPreset& chain)
{
    JsonWriter w;
    w.BeginObject();
    w.Key("name");
    w.ValStr(chain.name);
    w.Key("events");
    w.BeginArray();
    for (const GroupPresetEvent& ce : chain.events) {
        w.BeginObject();
        w.Key("relTime");
        w.ValFloat(ce.relTime);
        WriteDocumentEvent(w, ce.event, ShareDoc::Recipe);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    w.out += '\n';
    return w.out;
}

std::string GetGroupPresetsDir()
{
    if (!g_groupPresetsDirOverride.empty())
        return g_groupPresetsDirOverride;
    const std::string content = GetUserContentDir();
    return content.empty() ? std::string() : content + "/Chains";
}

std::string GetPresetsDir()
{
    const std::string content = GetUserContentDir();
    return content.empty() ? std::string() : content + "/Recipes";
}

void RefreshGroupPresets()
{
    s_groupPresetFiles = 0;
    const std::string dir = GetGroupPresetsDir();
    if (dir.empty())
        return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".twchain")
            s_groupPresetFiles++;
}

int GroupPresetFileCount() { return s_groupPresetFiles; }

std::vector<std::string> PresetPinIds(const SyncEvent& event, const std::vector<std::string>& paths)
{
    std::vector<std::string> ids = event.pinnedFileIds;
    ids.resize(paths.size());
    return ids;
}
