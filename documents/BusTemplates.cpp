/*
 * Holds the named bus layouts in memory, writes them out as JSON, and converts between them and
 * the session's live track layout. BusTemplateFromLayout captures a layout as a template, while
 * BusTemplatesText builds the text that SaveBusTemplates puts on disk. In the other direction
 * ApplyBusTemplate rewrites eng.trackLayout, the mixer and the events' bus choices, and
 * ApplyBusTemplateAsStep wraps it with the undo step before and the cache resync after. Templates
 * name buses by position and the live layout names them by id, so both conversions translate
 * between the two.
 */
#include "documents/BusTemplates.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CacheSync.h"
#include "model/MainWindowHooks.h"
#include "model/Undo.h"
#include "model/AtomicWriteFile.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/JsonWriter.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

std::vector<BusTemplate> g_busTemplates;
std::string g_defaultBusTemplate;
std::string g_lastAppliedBusTemplate;
int32_t g_busTemplatesStoreVersion = -1;
int g_busTemplateStoreWrites = 0;

std::string GetBusTemplatesPath()
{
    const std::string prefs = GetPrefsPath();
    if (prefs.empty())
        return std::string();
    const size_t sep = prefs.find_last_of("/\\");
    // The separator is kept with the folder: "/a/b/prefs.json" gives "/a/b/tw_bus_templates.json".
    // A bare file name has no folder part, so the result is then a relative path.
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
        // Bounds the loops over the fixed arrays below: a busCount of 20 writes 16 buses, and -1
        // writes none. The "busCount" value itself is written as it stands.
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
    // Counted before the path check, so a call that finds no path and writes nothing counts too.
    g_busTemplateStoreWrites++;
    const std::string text = BusTemplatesText(g_busTemplates, g_defaultBusTemplate);
    const std::string path = GetBusTemplatesPath();
    if (path.empty())
        return;
    Files::MakeDirs(Files::DirName(path));
    if (!AtomicWriteFile(path, text))
        printf("[Layout] bus template store write failed: %s\n", path.c_str());
}

// [SECTION] applying a template

int ApplyBusTemplate(const BusTemplate& t)
{
    TrackLayout& layout = eng.trackLayout;
    // The old ids and names are copied out first because the loop below overwrites the buses, and
    // the events can only be matched through them afterwards. The clamp keeps a damaged count
    // inside the local arrays.
    const int oldCount = std::clamp(layout.busCount, 0, TrackLayout::kMaxBuses);
    int32_t oldIds[TrackLayout::kMaxBuses];
    std::string oldNames[TrackLayout::kMaxBuses];
    for (int b = 0; b < oldCount; b++) {
        oldIds[b] = layout.buses[b].busId;
        oldNames[b] = layout.buses[b].name;
    }
    // At least one bus, even from a template of none: the shape homes below clamp to 0..count - 1,
    // which needs a count of 1 or more.
    const int count = std::clamp(t.busCount, 1, TrackLayout::kMaxBuses);
    layout.busCount = count;
    for (int i = 0; i < count; i++)
        layout.busOrder[i] = t.busOrder[i];
    for (int k = 0; k < count; k++) {
        TrackLayout::Bus& bus = layout.buses[k];
        const BusTemplate::Bus& from = t.buses[k];
        // strnlen stops at the field's end, so a name without a terminator is not read past its
        // array.
        SetFixedText(bus.name, std::string(from.name, strnlen(from.name, sizeof(from.name))));
        bus.targetLUFS = from.targetLUFS;
        bus.tracks = 0;
        bus.busId = layout.nextBusId++;
        bus.colorIdx = from.colorIdx;
        bus.slotCount = std::clamp(from.slotCount, 0, TrackLayout::kMaxSlots);
        for (int s = 0; s < bus.slotCount; s++) {
            bus.slots[s].n = from.slots[s].n;
            bus.slots[s].fmt = from.slots[s].fmt;
            memcpy(bus.slots[s].label, from.slots[s].label, sizeof(bus.slots[s].label));
            bus.slots[s].label[sizeof(bus.slots[s].label) - 1] = 0;
        }
        mixer.busGain[k] = 1.0f;
        mixer.busMute[k] = false;
        mixer.busSolo[k] = false;
        mixer.busTargetLUFS[k] = from.targetLUFS;
        mixer.busReverbSend[k] = 0.2f;
    }
    // Runs after the bus loop, which hands out the ids read here. With 3 buses, a stored position
    // of 5 becomes position 2, the last bus.
    for (int s = 0; s < BusTemplate::kShapes && s < kShapeCount; s++)
        layout.shapeHome[s] = layout.buses[std::clamp(t.shapeHome[s], 0, count - 1)].busId;
    int fellBack = 0;
    // Carries each explicit choice from old id to old name to new id. An event on old id 4, named
    // "FX", gets id 9 if the new "FX" bus was given 9; with no bus of that name, or an id that
    // matched no old bus, it becomes -1 and is counted. Where new buses share a name, the first
    // one wins.
    for (SyncEvent& ev : eng.events) {
        if (ev.groupOverride < 0)
            continue;
        const std::string* name = nullptr;
        for (int b = 0; b < oldCount; b++)
            if (oldIds[b] == ev.groupOverride)
                name = &oldNames[b];
        int32_t newId = -1;
        for (int k = 0; name && k < count && newId < 0; k++)
            if (*name == layout.buses[k].name)
                newId = layout.buses[k].busId;
        if (newId < 0)
            fellBack++;
        ev.groupOverride = newId;
    }
    ui.projectModified = true;
    return fellBack;
}

int ApplyBusTemplateAsStep(const BusTemplate& t)
{
    if (EditBlockedByWorker())
        return -1;
    // The undo step must precede the apply, which changes the layout in place; the refusal above
    // returns before anything is touched.
    PushUndo();
    const int cleared = ApplyBusTemplate(t);
    g_lastAppliedBusTemplate = t.name;
    ResyncCacheToLayout();
    ui.fitPreviewHash = -1;
    return cleared;
}

BusTemplate BusTemplateFromLayout(const TrackLayout& layout, const std::string& name)
{
    BusTemplate t;
    t.name = name;
    // A damaged layout past 16 buses is cut to what a template can hold.
    t.busCount = layout.busCount > BusTemplate::kMaxBuses ? BusTemplate::kMaxBuses : layout.busCount;
    // Leaves before the conversions below, which use count - 1 as the last valid position.
    if (t.busCount <= 0)
        return t;
    const int count = t.busCount;
    for (int i = 0; i < count; i++)
        t.busOrder[i] = layout.busOrder[i];
    // The layout names a shape's home by bus id, the template by position:
    // a bus applied later gets a fresh id.
    for (int s = 0; s < BusTemplate::kShapes && s < kShapeCount; s++) {
        // Turns a bus id into its position: with bus ids 7, 9 and 12, a home of 12 becomes 2. A
        // negative id skips the search and stays at 0.
        const int32_t id = layout.shapeHome[s];
        int home = 0;
        for (int i = 0; id >= 0 && i < count; i++)
            if (layout.buses[i].busId == id) {
                home = i;
                break;
            }
        t.shapeHome[s] = home < count - 1 ? home : count - 1;
    }
    for (int i = 0; i < count; i++) {
        const TrackLayout::Bus& b = layout.buses[i];
        BusTemplate::Bus& o = t.buses[i];
        SetFixedText(o.name, std::string(b.name, strnlen(b.name, sizeof(b.name))));
        o.targetLUFS = b.targetLUFS;
        o.colorIdx = b.colorIdx;
        const int slots = b.slotCount <= 0 ? 0 : (b.slotCount > BusTemplate::kMaxSlots ? BusTemplate::kMaxSlots : b.slotCount);
        o.slotCount = slots;
        for (int k = 0; k < slots; k++) {
            o.slots[k].n = b.slots[k].n;
            o.slots[k].fmt = b.slots[k].fmt;
            std::memcpy(o.slots[k].label, b.slots[k].label, sizeof(o.slots[k].label));
            o.slots[k].label[sizeof(o.slots[k].label) - 1] = 0;
        }
    }
    return t;
}
