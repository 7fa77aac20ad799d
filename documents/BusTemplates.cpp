#include "documents/BusTemplates.h"

#include "model/AtomicWriteFile.h"
#include "model/JsonWriter.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"

#include <cstdio>

std::vector<BusTemplate> g_busTemplates;
std::string g_defaultBusTemplate;
std::string g_lastAppliedBusTemplate;
int32_t g_busTemplatesStoreVersion = -1;

std::string GetBusTemplatesPath()
{
    const std::string prefs = GetPrefsPath();
    if (prefs.empty())
        return std::string();
    const size_t sep = prefs.find_last_of("/\\");
    return (sep == std::string::npos ? std::string() : prefs.substr(0, sep + 1)) + "tw_bus_templates.json";
}

std::string BusTemplatesText(const std::vector<BusTemplate>& templates, const std::string& defaultName)
{
    JsonWriter w;
    w.BeginObject();
    w.Key("tw_bus_templates_version");
    w.ValInt(1);
    if (!defaultName.empty()) {
        w.Key("defaultLayout");
        w.ValStr(defaultName);
    }
    w.Key("templates");
    w.BeginArray();
    for (const BusTemplate& t : templates) {
        const int count = t.busCount < 0 ? 0 : t.busCount > BusTemplate::kMaxBuses ? BusTemplate::kMaxBuses : t.busCount;
        w.BeginObject();
        w.Key("name");
        w.ValStr(t.name);
        w.Key("busCount");
        w.ValInt(t.busCount);
        w.Key("busOrder");
        w.BeginArray();
        for (int k = 0; k < count; k++) w.ArrFloat(t.busOrder[k]);
        w.EndArray();
        w.Key("shapeHome");
        w.BeginArray();
        for (int s = 0; s < BusTemplate::kShapes; s++) w.ArrFloat(t.shapeHome[s]);
        w.EndArray();
        w.Key("buses");
        w.BeginArray();
        for (int b = 0; b < count; b++) {
            const BusTemplate::Bus& bus = t.buses[b];
            w.BeginObject();
            w.Key("name");
            w.ValStr(bus.name);
            w.Key("targetLUFS");
            w.ValFloat(bus.targetLUFS);
            w.Key("colorIdx");
            w.ValInt(bus.colorIdx);
            w.Key("slots");
            w.BeginArray();
            const int slots = bus.slotCount < 0 ? 0 : bus.slotCount > BusTemplate::kMaxSlots ? BusTemplate::kMaxSlots : bus.slotCount;
            for (int i = 0; i < slots; i++) {
                w.BeginInlineObject();
                w.Key("n");
                w.ValInt(bus.slots[i].n);
                w.Key("fmt");
                w.ValInt(bus.slots[i].fmt);
                if (bus.slots[i].label[0]) {
                    w.Key("label");
                    w.ValStr(bus.slots[i].label);
                }
                w.EndInlineObject();
            }
            w.EndArray();
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return w.out;
}

void SaveBusTemplates()
{
    const std::string text = BusTemplatesText(g_busTemplates, g_defaultBusTemplate);
    const std::string path = GetBusTemplatesPath();
    if (path.empty())
        return;
    Files::MakeDirs(Files::DirName(path));
    if (!AtomicWriteFile(path, text))
        printf("[Layout] bus template store write failed: %s\n", path.c_str());
}
