/*
 * Turns JSON text into bus templates, and converts older section-based templates into the same
 * form. LoadBusTemplateStore empties the globals, reads the current store, and turns to the older
 * file only if the resulting version is below 1. Both text stages append to g_busTemplates, so the
 * current store must be read first for its names to win over older ones. Bus counts, bus order and
 * shape homes are clamped while reading, so they stay usable as array bounds and indices.
 */
#include "app/BusTemplateStore.h"

#include "model/JsonValue.h"
#include "platform/Files.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Both stores are a few kilobytes; anything larger is not one of them.
constexpr uint64_t kMaxStoreBytes = 16ull << 20;

// The integer part of a JSON number, bounded so a huge value cannot overflow.
int32_t IntPart(double v)
{
    // NaN fails both comparisons below and casting it to an integer is undefined, so it is caught
    // first.
    if (std::isnan(v)) return 0;
    if (v > 1e9) return 1000000000;
    if (v < -1e9) return -1000000000;
    return (int32_t)v;
}

int32_t ClampInt(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Takes each field on its own, so a bad value falls back without rejecting the whole template. The
// bus count comes first because the later limits depend on it.
BusTemplate ReadTemplate(const JsonValue& j)
{
    BusTemplate t;
    t.name = j["name"].TextOr("");
    const JsonValue& count = j["busCount"];
    t.busCount = count.IsNumber() ? ClampInt(IntPart(count.number), 1, BusTemplate::kMaxBuses) : 3;

    // The order is taken only if it covers every bus; a shorter list leaves the template's initial
    // order. A non-number entry falls back to its own position.
    const JsonValue& order = j["busOrder"];
    if (order.IsArray() && (int)order.items.size() >= t.busCount)
        for (int k = 0; k < t.busCount; k++) {
            const JsonValue& e = order.items[k];
            t.busOrder[k] = ClampInt(e.IsNumber() ? IntPart(e.number) : k, 0, BusTemplate::kMaxBuses - 1);
        }

    const JsonValue& home = j["shapeHome"];
    const int last = t.busCount - 1;
    if (home.IsArray() && home.items.size() >= (size_t)BusTemplate::kShapes) {
        for (int s = 0; s < BusTemplate::kShapes; s++) {
            const JsonValue& e = home.items[s];
            t.shapeHome[s] = ClampInt(e.IsNumber() ? IntPart(e.number) : 0, 0, last);
        }
    } else {
        // Without a full list, shapes go to the first, second or last bus. With 5 buses this gives
        // 0, 1, 1, 4, 0, 0, 4; with one bus, min keeps every entry at 0.
        const int second = std::min(1, last);
        const int32_t defaults[BusTemplate::kShapes] = {0, second, second, last, 0, 0, last};
        std::copy(defaults, defaults + BusTemplate::kShapes, t.shapeHome);
    }

    const JsonValue& buses = j["buses"];
    for (int b = 0; b < t.busCount && buses.IsArray() && b < (int)buses.items.size(); b++) {
        const JsonValue& jb = buses.items[b];
        BusTemplate::Bus& bus = t.buses[b];
        SetFixedText(bus.name, jb["name"].TextOr(""));
        const JsonValue& lufs = jb["targetLUFS"];
        // A missing level keeps the bus's initial value. NaN is tested apart because clamp would
        // let it through.
        if (lufs.IsNumber())
            bus.targetLUFS = std::isnan(lufs.number) ? -60.0f : (float)std::clamp(lufs.number, -60.0, -6.0);
        const JsonValue& colour = jb["colorIdx"];
        bus.colorIdx = colour.IsNumber() ? IntPart(colour.number) : b;
        bus.slotCount = 0;
        const JsonValue& slots = jb["slots"];
        if (!slots.IsArray())
            continue;
        for (const JsonValue& js : slots.items) {
            if (bus.slotCount >= BusTemplate::kMaxSlots)
                break;
            const JsonValue& n = js["n"];
            const JsonValue& fmt = js["fmt"];
            const int32_t count = n.IsNumber() ? ClampInt(IntPart(n.number), 0, 32) : 0;
            if (count == 0)
                continue;
            // The count grows only for accepted entries, so one with n = 0 leaves no gap.
            TrackSlot& slot = bus.slots[bus.slotCount++];
            slot.n = count;
            slot.fmt = fmt.IsNumber() ? ClampInt(IntPart(fmt.number), 0, 3) : 1;
            SetFixedText(slot.label, js["label"].TextOr(""));
        }
    }
    return t;
}

struct Section {
    int32_t n = 0;
    int32_t fmt = 0;
    std::string name;
};

struct MigratedBusDecl {
    std::string name;
    std::vector<TrackSlot> slots;
};

// Also sees templates added earlier in the same migration, so of two older templates with one
// name, the second is skipped once the first has come over.
bool NameTaken(const std::string& name)
{
    for (const BusTemplate& t : g_busTemplates)
        if (t.name == name)
            return true;
    return false;
}

// Colour indices of migrated buses: a fixed spread over the palette's
// second bank so neighbouring buses differ.
int32_t MigratedColour(int j)
{
    static const int32_t kOrder[8] = {2, 5, 3, 1, 6, 0, 4, 7};
    // The low three bits pick from the table and bit 3 moves on by eight: j = 9 gives 100 + 8 + 5
    // = 113.
    return 100 + (j & 8) + kOrder[j & 7];
}

} // namespace

// Appends without clearing. A document without a numeric version counts as version 0; templates
// without a name are dropped, while repeated names are kept.
void ReadBusTemplateStoreText(const std::string& text)
{
    const JsonValue doc = ParseJsonDocument(text);
    const JsonValue& version = doc["tw_bus_templates_version"];
    g_busTemplatesStoreVersion = version.IsNumber() ? IntPart(version.number) : 0;
    g_defaultBusTemplate = doc["defaultLayout"].TextOr("");
    const JsonValue& templates = doc["templates"];
    if (!templates.IsArray())
        return;
    for (const JsonValue& j : templates.items) {
        BusTemplate t = ReadTemplate(j);
        if (!t.name.empty())
            g_busTemplates.push_back(std::move(t));
    }
}

// Works on each template in three steps: collect the usable sections, group them into buses by the
// map, then copy the groups into a BusTemplate. Skipped templates are not in the returned count.
int MigrateDeliveryTemplatesText(const std::string& text)
{
    const JsonValue doc = ParseJsonDocument(text);
    const JsonValue& templates = doc["templates"];
    int migrated = 0;
    if (!templates.IsArray())
        return 0;
    for (const JsonValue& j : templates.items) {
        const std::string name = j["name"].TextOr("");
        if (name.empty() || NameTaken(name))
            continue;

        std::vector<Section> sections;
        const JsonValue& js = j["sections"];
        if (js.IsArray())
            for (const JsonValue& s : js.items) {
                const JsonValue& n = s["n"];
                // The negated test rejects NaN along with zero and negative counts.
                if (!n.IsNumber() || !(n.number > 0.0))
                    continue;
                Section sec;
                sec.n = std::min(IntPart(n.number), 128);
                sec.name = s["name"].TextOr("");
                const JsonValue& fmt = s["fmt"];
                sec.fmt = fmt.IsNumber() ? ClampInt(IntPart(fmt.number), 0, 3) : 0;
                sections.push_back(std::move(sec));
            }
        const int sectionCount = (int)sections.size();

        std::vector<std::pair<int32_t, std::string>> pairs; // section, bus name
        const JsonValue& map = j["busMap"];
        if (map.IsArray())
            for (const JsonValue& m : map.items) {
                const std::string bus = m["bus"].TextOr("");
                const JsonValue& sec = m["section"];
                const int32_t index = sec.IsNumber() ? IntPart(sec.number) : -1;
                if (!bus.empty() && index >= 0 && index < sectionCount)
                    pairs.emplace_back(index, bus);
            }
        std::sort(pairs.begin(), pairs.end());

        std::vector<MigratedBusDecl> decls;
        std::vector<bool> mapped(sections.size(), false);
        for (size_t p = 0; p < pairs.size(); p++) {
            const int from = pairs[p].first;
            // A bus owns the sections from its own up to the next pair's. With 5 sections and
            // pairs (0, A) and (2, B), A gets 0 and 1, and B gets 2 to 4. Two buses at the same
            // section give the first an empty range, so it is dropped below.
            const int to = p + 1 < pairs.size() ? pairs[p + 1].first : sectionCount;
            MigratedBusDecl decl;
            decl.name = pairs[p].second;
            for (int s = from; s < to && (int)decl.slots.size() < BusTemplate::kMaxSlots; s++) {
                TrackSlot slot;
                slot.n = std::max(sections[s].n, 1);
                slot.fmt = sections[s].fmt;
                decl.slots.push_back(slot);
                mapped[s] = true;
            }
            if (!decl.slots.empty())
                decls.push_back(std::move(decl));
        }
        // Sections before the first mapped one, or past a bus's slot limit, each get a bus of
        // their own so that they are not lost. These buses come after the mapped ones.
        for (int s = 0; s < sectionCount; s++) {
            if (mapped[s])
                continue;
            MigratedBusDecl decl;
            decl.name = sections[s].name.empty() ? "Section " + std::to_string(s + 1) : sections[s].name;
            TrackSlot slot;
            slot.n = sections[s].n;
            slot.fmt = sections[s].fmt;
            decl.slots.push_back(slot);
            decls.push_back(std::move(decl));
        }
        // A template with no usable section is said as not migrated too: the
        // user sees why it did not come over.
        if (decls.empty() || (int)decls.size() > BusTemplate::kMaxBuses) {
            printf("[Layout] delivery template \"%s\" needs %d busses (max %d) - NOT migrated. It remains in "
                   "tw_delivery_templates.json.\n",
                   name.c_str(), (int)decls.size(), BusTemplate::kMaxBuses);
            continue;
        }

        BusTemplate t;
        t.name = name;
        t.busCount = (int32_t)decls.size();
        std::fill(t.shapeHome, t.shapeHome + BusTemplate::kShapes, 0);
        for (int b = 0; b < t.busCount; b++) {
            BusTemplate::Bus& bus = t.buses[b];
            SetFixedText(bus.name, decls[b].name);
            bus.colorIdx = MigratedColour(b);
            bus.slotCount = (int32_t)decls[b].slots.size();
            for (int i = 0; i < bus.slotCount; i++)
                bus.slots[i] = decls[b].slots[i];
        }
        g_busTemplates.push_back(std::move(t));
        migrated++;
    }
    return migrated;
}

void LoadBusTemplateStore()
{
    g_busTemplates.clear();
    g_defaultBusTemplate.clear();
    // The -1 stays when there is no path; otherwise the steps below replace it.
    g_busTemplatesStoreVersion = -1;
    const std::string path = GetBusTemplatesPath();
    if (path.empty())
        return;
    std::string text;
    if (Files::ReadFile(path, text, kMaxStoreBytes))
        ReadBusTemplateStoreText(text);
    else
        g_busTemplatesStoreVersion = 0; // missing or unreadable: as a store without a version
    if (g_busTemplatesStoreVersion >= 1)
        return;

    // Swaps the file name at the end of the path. Only the name's length is used, so
    // GetBusTemplatesPath must end in exactly that name.
    const std::string older = path.substr(0, path.size() - std::string("tw_bus_templates.json").size()) +
                              "tw_delivery_templates.json";
    std::string oldText;
    if (!Files::ReadFile(older, oldText, kMaxStoreBytes))
        return;
    const int migrated = MigrateDeliveryTemplatesText(oldText);
    if (migrated > 0)
        printf("[Layout] migrated %d delivery template%s into bus layouts (§4b)\n", migrated, migrated == 1 ? "" : "s");
    // Reached whenever the older file could be read, even if it gave no templates.
    SaveBusTemplates();
    g_busTemplatesStoreVersion = 1;
}
