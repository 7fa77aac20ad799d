// tw_ui_shots scenario of the activity centre: the icon in each of its looks
// (idle, measured ring, spinning, check mark, badge) in a strip at the bottom
// of the window, and the popup open over the badged one with an attention
// note, the keyword note's five events, a conform review and two plain notes.
#include "tools/ui_shots/UiShots.h"

#include "conform/ConformView.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "platform/Seams.h"
#include "ui/jobs/Activity.h"
#include "ui/jobs/ActivityIcon.h"
#include "ui/jobs/ActivityList.h"
#include "ui/widgets/Palette.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace {

int s_activityFrame = 0;

void BuildActivityNotes()
{
    // The times in the list are local clock times: pin the zone.
    setenv("TZ", "UTC", 1);
    tzset();
    const char* words[] = {"rain heavy", "door slam", "thunder far", "wind gust", "glass break"};
    for (int i = 0; i < 5; i++) {
        SyncEvent ev;
        ev.time = 10.0f * (float)(i + 1);
        ev.duration = 2.0f;
        ev.shape = (ShapeType)(i % 4);
        snprintf(ev.keywords, sizeof(ev.keywords), "%s", words[i]);
        eng.events.push_back(ev);
    }
    eng.totalDuration = 120.0f;

    auto nothing = []() {};
    PostNote("Saved", NoteKind::Information, "saved", "Night Rain.twproj");
    PostNote("Exported 3 variations", NoteKind::Information, {{"Reveal", nothing}}, "vars").clearable = true;
    // The conform review comes from the upkeep, as in the window.
    video.loaded = true;
    ui.videoPath = "/films/reel2.mov";
    g_conformView.valid = true;
    g_conformView.picturePath = ui.videoPath;
    g_conformView.summary = "Picture updated - 4 events to check";
    SyncConformActivity();
    UIState::Note& kw = PostNote("Keywords not found", NoteKind::Information, std::vector<UIState::Note::Link>(), "kw");
    for (int i = 0; i < 5; i++) {
        kw.eventMembers.push_back({i, "Event", words[i]});
        kw.members.push_back(i);
    }
    kw.viewOpen = true;
    kw.viewIndex = 1;
    ValidateActivityGroups();
    PostNote("Render failed", NoteKind::Attention, "render", "disk full");
    double t = 1700000000.0;
    for (auto it = ui.notes.rbegin(); it != ui.notes.rend(); ++it, t += 60.0)
        it->posted = t;
}

// One icon with the notes swapped for none (no badge, no popup of its own).
void IconAlone(const char* name, ImVec2 at)
{
    std::vector<UIState::Note> saved;
    std::swap(saved, ui.notes);
    ImGui::PushID(name);
    DrawActivityIcon(at, 28.0f, 18.0f, 40.0f);
    ImGui::PopID();
    std::swap(saved, ui.notes);
    const ImVec4 r = ActivityIconRect();
    Mark(name, ImVec2(r.x, r.y), ImVec2(r.z, r.w));
}

void ScenarioActivity()
{
    if (s_activityFrame == 0)
        BuildActivityNotes();
    const ImGuiIO& io = ImGui::GetIO();
    const float H = io.DisplaySize.y;
    ImGui::SetNextWindowPos(ImVec2(0, H - 60.0f));
    ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x, 60.0f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, Col::Panel);
    ImGui::Begin("##activity_host", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleColor();
    const float y = H - 46.0f;

    IconAlone("icon_idle", ImVec2(40.0f, y));

    ui.exportRunning = true;
    ui.exportProgress = 0.37f;
    snprintf(ui.exportStatus, sizeof(ui.exportStatus), "Writing stems");
    IconAlone("icon_ring", ImVec2(100.0f, y));
    ui.exportRunning = false;
    {
        // Just clockwise of the ring's top: inside the 37 % arc.
        const ImVec4 r = ActivityIconRect();
        const float cx = std::round((r.x + r.z) * 0.5f), cy = std::round((r.y + r.w) * 0.5f);
        const float R = std::round(0.3f * (r.w - r.y));
        Mark("ring_top", ImVec2(cx + 1.0f, cy - R), ImVec2(cx + 2.0f, cy - R + 1.0f));
    }

    sfxLib.scanning = true;
    sfxLib.scanProgress = 0.0f;
    IconAlone("icon_spin", ImVec2(160.0f, y));
    sfxLib.scanning = false;

    ui.doneFlashUntil = Seams::MonoSeconds() + 1.0;
    IconAlone("icon_done", ImVec2(220.0f, y));
    ui.doneFlashUntil = 0.0;

    // The badged icon keeps its notes unread for the picture; its popup
    // opens in the second frame and stays.
    for (UIState::Note& n : ui.notes)
        n.viewed = false;
    if (s_activityFrame == 1)
        g_activityOpenRequest = true;
    ImGui::PushID("icon_badge");
    DrawActivityIcon(ImVec2(280.0f, y), 28.0f, 18.0f, 40.0f);
    ImGui::PopID();
    const ImVec4 r = ActivityIconRect();
    Mark("icon_badge", ImVec2(r.x, r.y), ImVec2(r.z, r.w));
    const float bx = std::round(r.z - 4.0f), by = std::round(r.y + 4.0f);
    Mark("badge", ImVec2(bx - 0.5f, by - 0.5f), ImVec2(bx + 0.5f, by + 0.5f));
    const ImVec4 p = ActivityPopupRect();
    if (p.z > p.x)
        Mark("popup", ImVec2(p.x, p.y), ImVec2(p.z, p.w));
    const ImVec2 dot = ActivityFirstDot();
    if (dot.x >= 0.0f)
        Mark("dot", ImVec2(dot.x - 0.5f, dot.y - 0.5f), ImVec2(dot.x + 0.5f, dot.y + 0.5f));
    ImGui::End();
    s_activityFrame++;
}

} // namespace

void AddActivityScenarios(std::map<std::string, std::function<void()>>& table)
{
    table["activity"] = ScenarioActivity;
}
