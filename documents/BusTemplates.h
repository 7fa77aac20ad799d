#pragma once
// Bus templates: named delivery layouts kept apart from any project, in one
// JSON store beside the preferences file. The store is written whole by
// SaveBusTemplates and read whole when the preferences load. UI thread only.
#include <cstdint>
#include <string>
#include <vector>

struct TrackSlot {
    int32_t n = 2;      // delivery tracks in the group
    int32_t fmt = 1;    // 0 mono, 1 stereo, 2 5.1, 3 7.1
    char label[24] = {}; // NUL-terminated, at most 23 bytes
};

struct BusTemplate {
    static constexpr int kMaxBuses = 16;
    static constexpr int kShapes = 7; // Spot, Bloom, Contour, Fill, Scatter, Clip, Bed
    static constexpr int kMaxSlots = 8;
    struct Bus {
        char name[32] = {}; // at most 31 bytes
        float targetLUFS = -24.0f;
        int32_t colorIdx = 0;
        TrackSlot slots[kMaxSlots];
        int32_t slotCount = 0;
    };
    std::string name;
    int32_t busCount = 3;
    int32_t busOrder[kMaxBuses] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    int32_t shapeHome[kShapes] = {};
    Bus buses[kMaxBuses];
};

extern std::vector<BusTemplate> g_busTemplates;
extern std::string g_defaultBusTemplate;     // applied to new projects; empty none
extern std::string g_lastAppliedBusTemplate;
// -1 until the store was read; then its version (0 without one, or when the
// store is missing or unreadable); 1 after a
// migration attempt.
extern int32_t g_busTemplatesStoreVersion;

// The preferences folder + "tw_bus_templates.json"; empty without a
// preferences path.
std::string GetBusTemplatesPath();
// The store's text for the templates and default name given.
std::string BusTemplatesText(const std::vector<BusTemplate>& templates, const std::string& defaultName);
// Writes g_busTemplates and g_defaultBusTemplate to the store atomically; on
// failure prints the store path and the previous file stays.
void SaveBusTemplates();
// For tests: how often SaveBusTemplates ran.
extern int g_busTemplateStoreWrites;

// Makes the session's layout the template's: bus count (clamped to 1..16),
// order, names, targets, colours and track groups, each applied bus with a
// fresh id; those buses' mixer settings back to their defaults (gain 1, no
// mute or solo, the template's target, send 0.2); each shape's home the bus at
// its template position. An event's chosen bus follows its name to the new
// layout, or the event falls back to automatic routing. Marks the project
// modified; returns the number of events that fell back. UI thread only.
int ApplyBusTemplate(const BusTemplate& t);

// The settings panel's Apply: one undo step, ApplyBusTemplate, the cached
// blocks moved onto the new buses without rendering, and the delivery
// preview planned again. Refused like every edit while a blocking job or an
// export runs (-1); else the count ApplyBusTemplate returns.
int ApplyBusTemplateAsStep(const BusTemplate& t);

// Copies text into a fixed field, cut to fit (no partial UTF-8 care needed:
// readers take the bytes as they are).
template <size_t N>
inline void SetFixedText(char (&field)[N], const std::string& text)
{
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    for (size_t i = 0; i < n; i++) field[i] = text[i];
    field[n] = 0;
}

struct TrackLayout;
// A template named name from the session's layout: its buses (at most
// kMaxBuses) with their order, names, loudness, colours and slots in use, and
// each shape's home as a bus position (0 when the home's bus is gone). Bus
// ids are not kept: applying the template gives its buses fresh ones. A
// layout of no buses gives the default template with a bus count of 0.
BusTemplate BusTemplateFromLayout(const TrackLayout& layout, const std::string& name);
