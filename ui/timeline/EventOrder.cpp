/*
 * Answers the timeline's questions about visible events, scene colours and neighbouring scenes
 * from the engine's lists. The visible-event query keeps its result in the caller's cache and
 * rebuilds it when the view, the event storage or the candidate list differs. The scene queries
 * keep nothing and work out their answer on each call.
 */
#include "ui/timeline/EventOrder.h"

#include "model/Engine.h"
#include "model/TrackLayout.h"
#include "ui/widgets/MainWindowServices.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

const std::vector<int>& EventsOnScreen(OnScreenEvents& c, const std::vector<int>* candidates,
                                       const TimelineView& v, float left, float width)
{
    const std::vector<SyncEvent>& events = eng.events.View();
    const int64_t count = (int64_t)events.size();
    // Compares bits, so a NaN equals itself and does not force a rebuild each frame.
    auto same = [](float a, float b) { return memcmp(&a, &b, sizeof(float)) == 0; };
    // The candidate list is known by its address and size only. A caller that rewrites entries in
    // place has to clear `valid`, unless g_eventsMayHaveChanged is set.
    if (c.valid && !g_eventsMayHaveChanged && same(c.viewStart, v.viewStart) && same(c.viewSpan, v.viewSpan) &&
        same(c.left, left) && same(c.width, width) && c.count == count && c.data == events.data() &&
        c.candidates == candidates && (!candidates || candidates->size() == c.candidateCount))
        return c.list;
    c.viewStart = v.viewStart, c.viewSpan = v.viewSpan, c.left = left, c.width = width;
    c.count = count;
    c.data = events.data();
    c.candidates = candidates;
    c.candidateCount = candidates ? candidates->size() : 0;
    c.valid = true;
    c.builds++;
    c.list.clear();
    const float right = left + width;
    auto consider = [&](int i) {
        if (i < 0 || i >= count)
            return;
        const SyncEvent& ev = events[(size_t)i];
        const float s = ev.time - ev.syncOffset;
        const float e = s + ev.duration;
        // Only spans wholly outside are dropped; one that touches an edge stays.
        if (TimeToX(v, e) < left || TimeToX(v, s) > right)
            return;
        c.list.push_back(i);
    };
    if (candidates)
        for (int i : *candidates)
            consider(i);
    else
        for (int i = 0; i < (int)count; i++)
            consider(i);
    return c.list;
}

namespace {

bool IsNumberedSceneName(const char* name)
{
    // The match is case-sensitive and needs at least one digit, so "scene 3" and "Scene " both go
    // to the hash.
    if (strncmp(name, "Scene ", 6) != 0 || !name[6])
        return false;
    for (const char* p = name + 6; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

} // namespace

uint32_t SceneColorOf(const char* name, int index)
{
    if (name && index >= 0 && IsNumberedSceneName(name))
    {
        static const int order[8] = {2, 5, 3, 1, 6, 0, 4, 7};
        // The position repeats every 16 scenes: index 9 takes order[1] + 8 = 13, and index 16 is
        // back at order[0] = 2.
        return PackedFromRgb(Col::PickedBusPalette[order[index % 8] + (index & 8)]);
    }
    std::string key = name ? name : "";
    for (char& ch : key)
        ch = (char)std::tolower((unsigned char)ch);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
        key.pop_back();
    // Drops a bracketed ending of up to 6 characters, counting the space: " (12)" goes, " (1234)"
    // stays. What stands inside the brackets is not checked.
    if (key.size() > 4 && key.back() == ')') {
        const size_t at = key.rfind(" (");
        if (at != std::string::npos && key.size() - at <= 6)
            key.resize(at);
    }
    if (key.empty())
        return PackedFromRgb(Col::PickedBusPalette[5]);
    // 32-bit FNV-1a over the cleaned name; its low four bits pick one of 16 colours.
    uint32_t h = 0x811c9dc5u;
    for (unsigned char ch : key) {
        h ^= ch;
        h *= 16777619u;
    }
    return PackedFromRgb(Col::PickedBusPalette[h & 15u]);
}

uint32_t SceneColor(int scene)
{
    if (scene < 0 || scene >= (int)eng.scenes.size())
        return SceneColorOf("", -1);
    return SceneColorOf(eng.scenes[(size_t)scene].name, scene);
}

int SceneJoinPartner(int scene, bool atOut)
{
    const int n = (int)eng.scenes.size();
    if (scene < 0 || scene >= n)
        return -1;
    // At 25 fps the tolerance is 0.02 s, and a gap of exactly that no longer counts as a join.
    const double tol = eng.fps > 0.0f ? 0.5 / (double)eng.fps : 0.02;
    const Scene& s = eng.scenes[(size_t)scene];
    for (int j = 0; j < n; j++) {
        if (j == scene)
            continue;
        const Scene& o = eng.scenes[(size_t)j];
        const double d = atOut ? (double)o.inTime - (double)s.outTime : (double)o.outTime - (double)s.inTime;
        // When several scenes meet the boundary, the lowest index wins.
        if (std::fabs(d) < tol)
            return j;
    }
    return -1;
}
