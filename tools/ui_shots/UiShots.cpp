// tw_ui_shots: draws a named scenario of the widget kit in a GLFW window (GL
// 3.3 core) for a number of frames with fixed time steps and optional
// scripted input, then writes the last frame as a PNG. A text file beside the
// PNG lists the rectangles of the named items, so tests can probe pixels at
// computed places instead of comparing whole images (fonts and drivers
// differ).
//
//   tw_ui_shots widgets --theme 1 --cap off --out shots/widgets.png
//   tw_ui_shots widgets --script "2:move 300 40;4:down" --frames 6
#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "platform/FileBrowser.h"
#include "platform/Seams.h"
#include "platform/Window.h"
#include "platform/Resources.h"
#include "platform/imgui/imgui_impl_opengl3.h"
#include "ui/project/AboutOverlay.h"
#include "ui/window/MainLayout.h"
#include "ui/project/ProjectLauncher.h"
#include "ui/jobs/BusyWork.h"
#include "ui/MainWindow.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Meters.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/Theme.h"
#include "tools/ui_shots/UiShots.h"

#include <imgui.h>
#include <imgui_internal.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <stb_image_write.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {
// Named rectangles the scenario reports for probing.
std::vector<std::pair<std::string, ImVec4>> g_marks;
} // namespace

void Mark(const char* name, ImVec2 min, ImVec2 max)
{
    g_marks.push_back({name, ImVec4(min.x, min.y, max.x, max.y)});
}

namespace {

double s_clock = 1000.0;

struct Options {
    std::string scenario;
    std::string out = "shot.png";
    int theme = 0;
    bool cap = true;
    int frames = 4;
    int width = 1280, height = 800;
    std::string script;
};

// One scripted input step, applied at the start of its frame.
struct Step {
    int frame;
    std::string action; // move X Y | down | up | text STR
    float x = 0, y = 0;
    std::string text;
};

void MarkLastItem(const char* name) { Mark(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()); }

bool ParseScript(const std::string& s, std::vector<Step>* steps)
{
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find(';', at);
        if (end == std::string::npos) end = s.size();
        std::string item = s.substr(at, end - at);
        at = end + 1;
        if (item.empty()) continue;
        Step st;
        char action[16] = {};
        int used = 0;
        if (sscanf(item.c_str(), "%d:%15s%n", &st.frame, action, &used) < 2) return false;
        st.action = action;
        const char* rest = item.c_str() + used;
        if (st.action == "move") {
            if (sscanf(rest, "%f %f", &st.x, &st.y) != 2) return false;
        } else if (st.action == "text") {
            while (*rest == ' ') rest++;
            st.text = rest;
        } else if (st.action != "down" && st.action != "up") {
            return false;
        }
        steps->push_back(st);
    }
    return true;
}

// Draws the next widget as if the pointer were over it (and pressed, when
// held), whatever the scripted pointer does: a screenshot shows every state
// at once.
struct ForcedState {
    ImVec2 savedPos;
    bool savedDown;
    ImGuiWindow* savedHovered;
    ImGuiWindow* savedNav;
    // The real active item (a scripted press), put back afterwards.
    ImGuiID savedActive;
    ImGuiWindow* savedActiveWindow;
    ImGuiInputSource savedSource;
    int savedButton;
    bool savedClicked, savedReleased, savedDouble;
    ImGuiID savedHoveredId;
    bool held;
    ForcedState(ImVec2 at, const char* idLabel, bool held_) : held(held_)
    {
        ImGuiContext& g = *GImGui;
        savedPos = g.IO.MousePos;
        savedDown = g.IO.MouseDown[0];
        savedHovered = g.HoveredWindow;
        savedNav = g.NavWindow;
        savedActive = g.ActiveId;
        savedActiveWindow = g.ActiveIdWindow;
        savedSource = g.ActiveIdSource;
        savedButton = g.ActiveIdMouseButton;
        // A scripted click belongs to what the pointer is really over.
        savedClicked = g.IO.MouseClicked[0];
        savedReleased = g.IO.MouseReleased[0];
        savedDouble = g.IO.MouseDoubleClicked[0];
        g.IO.MouseClicked[0] = g.IO.MouseReleased[0] = g.IO.MouseDoubleClicked[0] = false;
        savedHoveredId = g.HoveredId; // a forced hover must not keep the real item from hovering
        g.HoveredId = 0;
        g.IO.MousePos = at;
        g.HoveredWindow = ImGui::GetCurrentWindow();
        g.NavWindow = g.HoveredWindow; // the open popup would block hovering otherwise
        g.ActiveId = 0;
        if (held) {
            g.IO.MouseDown[0] = true;
            ImGui::SetActiveID(ImGui::GetID(idLabel), ImGui::GetCurrentWindow());
            g.ActiveIdMouseButton = 0;
        }
    }
    void Release()
    {
        GImGui->ActiveId = 0;
        GImGui->IO.MouseDown[0] = savedDown;
        held = false;
    }
    ~ForcedState()
    {
        ImGuiContext& g = *GImGui;
        g.ActiveId = savedActive;
        g.ActiveIdIsAlive = savedActive;
        g.ActiveIdWindow = savedActiveWindow;
        g.ActiveIdSource = savedSource;
        g.ActiveIdMouseButton = savedButton;
        g.IO.MousePos = savedPos;
        g.IO.MouseDown[0] = savedDown;
        g.IO.MouseClicked[0] = savedClicked;
        g.IO.MouseReleased[0] = savedReleased;
        g.IO.MouseDoubleClicked[0] = savedDouble;
        g.HoveredWindow = savedHovered;
        g.NavWindow = savedNav;
        g.HoveredId = savedHoveredId;
    }
};

enum class State { Idle, Hovered, Held };

// One column of every kit widget at `origin` in one state.
void KitColumn(const char* tag, ImVec2 origin, State state, bool markIt)
{
    static float s_drag = 0.4f, s_slider = 0.6f, s_vslider = 0.3f;
    static int s_int = 7;
    static bool s_check = true;
    static char s_text[32] = "Footsteps";
    ImGui::PushID(tag);
    float y = origin.y;
    auto place = [&](float h) {
        ImGui::SetCursorScreenPos(ImVec2(origin.x, y));
        y += h + 10;
    };
    // The forced point: a little inside the widget about to be drawn.
    auto force = [&](const char* id, float w, float h) -> ForcedState* {
        if (state == State::Idle) return nullptr;
        ImVec2 p = ImGui::GetCursorScreenPos();
        return new ForcedState(ImVec2(p.x + w * 0.5f, p.y + h * 0.5f), id, state == State::Held);
    };
    auto end = [](ForcedState* f) { delete f; };
    const float w = 150, fh = ImGui::GetFrameHeight();

    place(28);
    ForcedState* f = force("Render", 120, 28);
    Kit::Button("Render", ImVec2(120, 28));
    end(f);
    if (markIt) MarkLastItem("button");
    place(fh);
    ImGui::SetNextItemWidth(w);
    f = force("##drag", w, fh);
    Kit::DragFloat("##drag", &s_drag, 0.01f, 0, 1);
    end(f);
    place(fh);
    ImGui::SetNextItemWidth(w);
    f = force("##dragint", w, fh);
    Kit::DragInt("##dragint", &s_int, 1, 0, 20);
    end(f);
    place(fh);
    ImGui::SetNextItemWidth(w);
    f = force("##slider", w, fh);
    Kit::SliderFloat("##slider", &s_slider, 0, 1);
    end(f);
    if (markIt) MarkLastItem("slider");
    place(fh);
    ImGui::SetNextItemWidth(w);
    // A text input's frame shows no pointer state: hovered only.
    f = state == State::Idle ? nullptr : force("##text", w, fh);
    if (f && f->held) f->Release();
    Kit::InputText("##text", s_text, sizeof(s_text));
    end(f);
    place(fh);
    f = force("Loop", fh, fh);
    Kit::Checkbox("Loop", &s_check);
    end(f);
    place(90);
    f = force("##vslider", 22, 90);
    Kit::VSliderFloat("##vslider", ImVec2(22, 90), &s_vslider, 0, 1);
    end(f);
    ImGui::PopID();
}

void Label(ImVec2 at, const char* text, ImU32 colour = 0)
{
    ImGui::GetWindowDrawList()->AddText(at, colour ? colour : Col::TextMid, text);
}

void ScenarioWidgets()
{
    ImDrawList* list = ImGui::GetWindowDrawList();
    char title[96];
    snprintf(title, sizeof(title), "Theme %d, cap look %s", g_currentTheme, g_capMaterial ? "on" : "off");
    Label(ImVec2(16, 10), title, Col::Text);

    const char* columns[] = {"idle", "hovered", "held"};
    for (int c = 0; c < 3; c++) {
        Label(ImVec2(16 + 190.0f * c, 40), columns[c]);
        KitColumn(columns[c], ImVec2(16 + 190.0f * c, 62), (State)c, c == 0);
    }
    Label(ImVec2(586, 40), "disabled");
    ImGui::BeginDisabled();
    KitColumn("disabled", ImVec2(586, 62), State::Idle, false);
    ImGui::EndDisabled();

    // Kit widgets inside a popup menu.
    ImGui::OpenPopup("##kitpopup");
    ImGui::SetNextWindowPos(ImVec2(790, 40));
    {
        PopupStyle style;
        if (ImGui::BeginPopup("##kitpopup", ImGuiWindowFlags_NoMove)) {
            ImGui::TextUnformatted("In a popup");
            static float s_f = 0.5f;
            static bool s_b = false;
            static char s_t[16] = "Name";
            Kit::Button("Apply");
            MarkLastItem("popup-button");
            ImGui::SetNextItemWidth(140);
            Kit::DragFloat("##pdrag", &s_f, 0.01f, 0, 1);
            ImGui::SetNextItemWidth(140);
            Kit::SliderFloat("##pslider", &s_f, 0, 1);
            ImGui::SetNextItemWidth(140);
            Kit::InputText("##ptext", s_t, sizeof(s_t));
            Kit::Checkbox("Solo", &s_b);
            ImGui::EndPopup();
        }
    }

    // Wells and a raised card.
    float y = 470;
    Label(ImVec2(16, y - 22), "wells, card");
    ImVec2 inMin, inMax;
    DrawRecess(list, ImVec2(16, y), ImVec2(196, y + 60), 4, Col::Lane, false, &inMin, &inMax);
    list->AddText(ImVec2(inMin.x + 6, inMin.y + 6), Col::TextMid, "Well");
    DrawRecessOver(list, inMin, inMax, false);
    DrawRecess(list, ImVec2(206, y), ImVec2(386, y + 60), 4, Col::Lane, true, &inMin, &inMax);
    list->AddText(ImVec2(inMin.x + 6, inMin.y + 6), Col::TextMid, "Strong well");
    DrawRecessOver(list, inMin, inMax, true);
    DrawRaisedCard(list, ImVec2(396, y), ImVec2(586, y + 60), Col::PopupBg, 6, true);
    list->AddText(ImVec2(410, y + 20), Col::Text, "Raised card");
    Mark("card", ImVec2(396, y), ImVec2(586, y + 60));

    // Meters: the live stereo cluster from the mixer, and a 5.1 set.
    Label(ImVec2(620, y - 22), "meters");
    mixer.playing = true;
    mixer.meterChannels = 2;
    mixer.meterPeak[0] = 0.5f;
    mixer.meterPeak[1] = 0.25f;
    DrawOutMeterCluster(list, ImVec2(620, y), ImVec2(640, y + 120), true);
    Mark("meters2", ImVec2(620, y), ImVec2(640, y + 120));
    const float levels[6] = {0.7f, 0.6f, 0.8f, 0.3f, 0.2f, 0.25f};
    const float peaks[6] = {0.9f, 0.7f, 0.85f, 0.5f, 0.4f, 0.3f};
    DrawMeterBars(list, ImVec2(660, y), ImVec2(700, y + 120), true, 6, levels, peaks, 0);
    Mark("meters51", ImVec2(660, y), ImVec2(700, y + 120));
    DrawMeterBars(list, ImVec2(720, y), ImVec2(880, y + 16), false, 6, levels, peaks, 0.5f);

    // Fader caps: vertical and horizontal, idle, hovered, held, disabled.
    Label(ImVec2(900, y - 22), "fader caps");
    for (int i = 0; i < 4; i++) {
        float x = 915 + 40.0f * i;
        list->AddRectFilled(ImVec2(x - 1, y), ImVec2(x + 1, y + 120), Col::Border);
        DrawFaderCap(list, ImVec2(x, y + 60), 22, 38, true, i == 1, i == 2, i == 3, -1, true);
    }
    for (int i = 0; i < 2; i++)
        DrawFaderCap(list, ImVec2(1100 + 60.0f * i, y + 60), 22, 38, false, false, i == 1, false, -1, true);

    // Cap buttons, a cap group and quiet toggles.
    float cy = 620;
    Label(ImVec2(16, cy - 22), "caps");
    CapButton("##capplay", ImVec2(16, cy), ImVec2(32, 26), "\xef\x81\x8b", IsDarkColour(Col::Bg)); // U+F04B
    CapButton("##capstop", ImVec2(56, cy), ImVec2(32, 26), "\xef\x81\x8d", IsDarkColour(Col::Bg)); // U+F04D
    const float edges[] = {100, 150, 200, 250};
    DrawCapGroup(list, ImVec2(0, cy), 26, edges, 3, 1, 0, IsDarkColour(Col::Bg));
    QuietToggle("##qon", "On", ImVec2(270, cy), ImVec2(50, 26), true, Col::Accent, Col::TextOnAccent);
    QuietToggle("##qoff", "Off", ImVec2(330, cy), ImVec2(50, 26), false, Col::Accent, Col::TextOnAccent);
    {
        AccentBtnStyle accent;
        ImGui::SetCursorScreenPos(ImVec2(400, cy));
        Kit::Button("Deliver", ImVec2(90, 26));
    }
    std::string fitted = FitWithEllipsis("Ambience Night Exterior", 120);
    list->AddText(ImVec2(510, cy + 5), Col::Text, fitted.c_str());

    // One row of every icon the program uses, then the shape glyphs.
    float iy = 680;
    Label(ImVec2(16, iy - 22), "icons");
    std::string icons;
    for (int i = 0; i < kProgramIconCount; i++)
        icons += Utf8(kProgramIcons[i]) + " ";
    ImGui::SetCursorScreenPos(ImVec2(16, iy));
    ImGui::PushTextWrapPos(1264);
    ImGui::TextUnformatted(icons.c_str());
    ImGui::PopTextWrapPos();
    std::string shapes;
    for (int s = 0; s < kShapeGlyphCount; s++)
        shapes += Utf8(kShapeGlyphFirst + (uint32_t)s) + "  ";
    shapes += "\xe2\x86\x90 \xe2\x86\x92 \xe2\x80\x94 \xc2\xb1 \xe2\x80\xa6";
    ImGui::SetCursorScreenPos(ImVec2(16, 760));
    ImGui::TextUnformatted(shapes.c_str());
}

// The main window as the program draws it, with a named project; marks the
// four bands and the title band's free stretch.
void ScenarioMainWindow()
{
    ui.projectPath = "/home/me/Projects/Night Scene.final.twproj";
    DrawUI();
    const ImGuiIO& io = ImGui::GetIO();
    const UILayout l = ComputeLayout(io.DisplaySize.x, io.DisplaySize.y, ImGui::GetFontSize());
    Mark("title", ImVec2(0, 0), ImVec2(l.width, l.titleH));
    Mark("picture", ImVec2(0, l.titleH), ImVec2(l.pictureW, l.titleH + l.topH));
    Mark("tabbody", ImVec2(l.pictureW, l.titleH), ImVec2(l.width, l.titleH + l.topH));
    Mark("transport", ImVec2(0, l.titleH + l.topH), ImVec2(l.width, l.titleH + l.topH + l.transportH));
    Mark("timeline", ImVec2(0, l.height - l.timelineH), ImVec2(l.width, l.height));
    Mark("titlefree", ImVec2(ui.titleFreeStart, 0), ImVec2(ui.titleFreeEnd, l.titleH));
}

// [SECTION] the blocking job's card

// A job that holds at 50 % until the tool lets it go.
std::atomic<bool> g_jobRelease{false};
int g_frame = 0;

void StartHeldJob(const char* label, bool live)
{
    InstallBusyWork();
    StartBusyWork(
        label,
        [] {
            ui.busyProgress.store(0.5f);
            while (!g_jobRelease.load())
                std::this_thread::yield();
        },
        false, 0.5f);
    if (live)
        ui.buildCachingShown = true; // as a build started from the request does
}

// The session changes under the job: the picture area gives way to the
// pinned mixer, the events and the project name change.
void ChangeSessionUnderTheJob()
{
    ui.mixerPinned = true;
    ui.projectPath = "/home/me/Projects/Another.twproj";
    for (int i = 0; i < 40; i++) {
        SyncEvent ev;
        ev.time = (float)i;
        ev.duration = 1.0f;
        eng.events.push_back(ev);
    }
}

// Frame 0 draws the main window as "main-window" does and starts a job that
// holds at 50 %; later frames change the session under it. The job ends at
// frame 90, so a long run ends on the window after the job. The card is
// marked "card" and the picture band "picture".
void ScenarioBusy(bool live)
{
    if (g_frame == 1)
        ChangeSessionUnderTheJob();
    if (g_frame == 90)
        g_jobRelease.store(true);
    ScenarioMainWindow();
    if (g_frame == 0)
        StartHeldJob(live ? "Building\u2026" : "Conforming to the new cut\u2026", live);
    const ImVec4 card = BusyCardRect();
    if (ui.busyRunning.load())
        Mark("card", ImVec2(card.x, card.y), ImVec2(card.z, card.w));
}

void ScenarioBusyFrozen() { ScenarioBusy(false); }
void ScenarioBusyLive() { ScenarioBusy(true); }

// [SECTION] the project overlays and the unsaved-changes strip

void MarkRect(const char* name, ImVec4 r)
{
    if (r.z > r.x)
        Mark(name, ImVec2(r.x, r.y), ImVec2(r.z, r.w));
}

// The launcher over the main window with three recent projects made in a
// temporary folder (one with a description, one vanished), from frame 3 on;
// marks the card, the first two rows and the buttons.
void ScenarioLauncher()
{
    static std::string s_dir;
    if (s_dir.empty()) {
        char tmpl[] = "/tmp/tw_shots_launcherXXXXXX";
        s_dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        FILE* f = fopen((s_dir + "/Night Rain.twproj").c_str(), "wb");
        if (f) {
            fputs("{\"format\":\"Tarnwell\",\"projectDescription\":\"Reel 2, the storm on the bridge\"}", f);
            fclose(f);
        }
        f = fopen((s_dir + "/Harbour Ambience.final.twproj").c_str(), "wb");
        if (f) {
            fputs("{\"format\":\"Tarnwell\"}", f);
            fclose(f);
        }
    }
    // After the start-up steps, which read the recent list from the preferences.
    if (g_frame == 3) {
        ui.recentProjects = {s_dir + "/Night Rain.twproj", s_dir + "/Harbour Ambience.final.twproj",
                             s_dir + "/Gone.twproj"};
        ui.showLauncher = true;
        ui.launcherDismissed = false;
    }
    DrawUI();
    MarkRect("card", Launcher::LastRect(Launcher::Part::Card));
    MarkRect("row0", Launcher::LastRect(Launcher::Part::FirstRow));
    MarkRect("row1", Launcher::LastRect(Launcher::Part::SecondRow));
    MarkRect("new", Launcher::LastRect(Launcher::Part::NewButton));
    MarkRect("open", Launcher::LastRect(Launcher::Part::OpenButton));
    MarkRect("checkbox", Launcher::LastRect(Launcher::Part::Checkbox));
}

// The main window holding unsaved work behind a New: the strip in the title
// band. Marks the title band.
void ScenarioUnsavedStrip()
{
    if (g_frame == 0) {
        SyncEvent ev;
        ev.time = 1.0f;
        ev.duration = 1.0f;
        eng.events.push_back(ev);
        ui.projectModified = true;
        ui.unsavedConfirm = 1;
    }
    ScenarioMainWindow();
}

// The About card over the main window; marks the card.
void ScenarioAbout()
{
    ui.aboutOpen = true;
    ui.appVersion = "0.1.0";
    ScenarioMainWindow();
    MarkRect("about", About::CardRect());
}

// The main window with whatever menu a script opened; marks the open popup
// ("popup") beside the bands of "main-window".
void ScenarioMenu()
{
    ScenarioMainWindow();
    // A white patch on the window under where the bar's menus open: whatever
    // shows through a menu shows plainly.
    if (ImGuiWindow* w = ImGui::FindWindowByName("##main"))
        w->DrawList->AddRectFilled(ImVec2(0, 34), ImVec2(480, 240), IM_COL32_WHITE);
    for (const ImGuiPopupData& p : GImGui->OpenPopupStack)
        if (p.Window)
            Mark("popup", p.Window->Pos, ImVec2(p.Window->Pos.x + p.Window->Size.x, p.Window->Pos.y + p.Window->Size.y));
}

// The in-app file browser as a save panel over the main window, on the
// resources folder (read on its worker before the first frame draws).
void ScenarioFilePanel()
{
    static FileBrowser* s_panel = nullptr;
    if (!s_panel) {
        FilePanels::Request r;
        r.mode = FilePanels::Mode::Save;
        r.title = "Save Tarnwell Project";
        r.extensions = "twproj";
        r.proposedName = "Film";
        r.folder = ResourcesDir();
        s_panel = new FileBrowser(r);
        for (int i = 0; i < 2000000 && (s_panel->probe->job || !s_panel->listing->complete); i++) {
            s_panel->listing->Update();
            s_panel->probe->Update();
            if (s_panel->probe->kind != FolderKind::Pending)
                break;
            std::this_thread::yield();
        }
    }
    ScenarioMainWindow();
    s_panel->Draw();
    if (ImGuiWindow* w = ImGui::FindWindowByName("###FilePanel"))
        Mark("panel", w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y));
}

std::map<std::string, std::function<void()>> MakeScenarios()
{
    std::map<std::string, std::function<void()>> table = {
    {"about", ScenarioAbout},
    {"busy-frozen", ScenarioBusyFrozen},
    {"busy-live", ScenarioBusyLive},
    {"file-panel", ScenarioFilePanel},
    {"launcher", ScenarioLauncher},
    {"main-window", ScenarioMainWindow},
    {"menu", ScenarioMenu},
    {"primitives", ScenarioPrimitives},
    {"unsaved-strip", ScenarioUnsavedStrip},
    {"widgets", ScenarioWidgets},
    };
    AddTimelineScenarios(table);
    AddActivityScenarios(table);
    AddInspectorScenarios(table);
    AddPanelScenarios(table);
    AddPictureScenarios(table);
    AddTransportScenarios(table);
    AddOutcomeScenarios(table);
    return table;
}

const std::map<std::string, std::function<void()>> kScenarios = MakeScenarios();

void Usage()
{
    fprintf(stderr,
            "usage: tw_ui_shots SCENARIO [--out FILE.png] [--theme 0..6] [--cap on|off] [--frames N]\n"
            "                   [--size WxH] [--script \"FRAME:move X Y;FRAME:down;FRAME:up;FRAME:text STR\"]\n"
            "scenarios:");
    for (auto& kv : kScenarios) fprintf(stderr, " %s", kv.first.c_str());
    fprintf(stderr, "\n");
}

bool ParseArgs(int argc, char** argv, Options* o)
{
    if (argc < 2) return false;
    o->scenario = argv[1];
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return false;
        if (a == "--out") o->out = v;
        else if (a == "--theme") o->theme = atoi(v);
        else if (a == "--cap") o->cap = strcmp(v, "off") != 0;
        else if (a == "--frames") o->frames = atoi(v);
        else if (a == "--script") o->script = v;
        else if (a == "--size") {
            if (sscanf(v, "%dx%d", &o->width, &o->height) != 2) return false;
        } else return false;
        i++;
    }
    return o->frames >= 1 && o->frames <= 1000 && o->width >= 64 && o->height >= 64 && o->width <= 8192 &&
           o->height <= 8192;
}

bool WritePng(const std::string& path, int w, int h)
{
    std::vector<unsigned char> px((size_t)w * h * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    // GL rows go bottom-up.
    std::vector<unsigned char> flipped(px.size());
    for (int y = 0; y < h; y++)
        memcpy(&flipped[(size_t)y * w * 4], &px[(size_t)(h - 1 - y) * w * 4], (size_t)w * 4);
    for (size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;
    return stbi_write_png(path.c_str(), w, h, 4, flipped.data(), w * 4) != 0;
}

bool WriteMarks(const std::string& path, float scale)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    fprintf(f, "# name x0 y0 x1 y1 (framebuffer pixels)\n");
    fprintf(f, "background %d %d %d\n", (int)(Col::Bg & 0xFF), (int)((Col::Bg >> 8) & 0xFF), (int)((Col::Bg >> 16) & 0xFF));
    for (auto& m : g_marks)
        fprintf(f, "%s %.1f %.1f %.1f %.1f\n", m.first.c_str(), m.second.x * scale, m.second.y * scale,
                m.second.z * scale, m.second.w * scale);
    return fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseArgs(argc, argv, &o)) {
        Usage();
        return 2;
    }
    auto scenario = kScenarios.find(o.scenario);
    if (scenario == kScenarios.end()) {
        fprintf(stderr, "Unknown scenario '%s'\n", o.scenario.c_str());
        Usage();
        return 2;
    }
    std::vector<Step> steps;
    if (!ParseScript(o.script, &steps)) {
        fprintf(stderr, "Could not read the input script '%s'\n", o.script.c_str());
        return 2;
    }
    if (!glfwInit()) {
        fprintf(stderr, "No display: tw_ui_shots needs a window system (run it under xvfb-run)\n");
        return 3;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(o.width, o.height, "tw_ui_shots", nullptr, nullptr);
    if (!window) {
        fprintf(stderr, "Could not open a GL 3.3 core window\n");
        glfwTerminate();
        return 3;
    }
    glfwMakeContextCurrent(window);
    Window::KeepGlLibrariesLoaded();
    glfwSwapInterval(0);
    // Time moves by the fixed frame step, so timed fades land on the same frame.
    Seams::g_monoSeconds = [] { return s_clock; };

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    for (const std::string& line : LoadFonts(ResourcesDir()).Messages())
        fprintf(stderr, "%s\n", line.c_str());
    ApplyTheme(o.theme);
    SetupStyle();
    g_capMaterial = o.cap;
    if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
        fprintf(stderr, "Could not start the OpenGL 3 renderer\n");
        return 3;
    }

    int fbw = 0, fbh = 0;
    glfwGetFramebufferSize(window, &fbw, &fbh);
    ImVec2 mouse(-FLT_MAX, -FLT_MAX);
    bool down = false;
    for (int frame = 0; frame < o.frames; frame++) {
        glfwPollEvents();
        for (const Step& s : steps) {
            if (s.frame != frame) continue;
            if (s.action == "move") mouse = ImVec2(s.x, s.y);
            else if (s.action == "down") down = true;
            else if (s.action == "up") down = false;
            else if (s.action == "text") io.AddInputCharactersUTF8(s.text.c_str());
        }
        g_marks.clear();
        io.DisplaySize = ImVec2((float)o.width, (float)o.height);
        io.DisplayFramebufferScale = ImVec2((float)fbw / (float)o.width, (float)fbh / (float)o.height);
        io.DeltaTime = 1.0f / 60.0f;
        // A non-cancellable job holds input back, as the window does.
        if (!ui.busyInputHeld) {
            io.MousePos = mouse;
            io.MouseDown[0] = down;
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        g_frameHook = CapMaterialFrame; // as the main window does every frame
        SetupStyle();
        // The main window draws its own full-display windows.
        const bool ownWindow = o.scenario != "widgets";
        if (!ownWindow) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(io.DisplaySize);
            ImGui::Begin("##shot", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                             ImGuiWindowFlags_NoBringToFrontOnFocus);
        }
        scenario->second();
        if (!ownWindow)
            ImGui::End();
        ImGui::Render();
        glViewport(0, 0, fbw, fbh);
        ImVec4 bg = ImGui::ColorConvertU32ToFloat4(Col::Bg);
        glClearColor(bg.x, bg.y, bg.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        // The frame that stored a job is the frozen image under its card.
        if (ui.busySnapshotWanted) {
            if (ui.busySnapshot)
                Window::ReleaseTexture(ui.busySnapshot);
            ui.busySnapshot = Window::SnapshotTexture(fbw, fbh);
            ui.busySnapshotWanted = false;
        }
        if (frame == o.frames - 1) {
            glFinish();
            if (!WritePng(o.out, fbw, fbh) || !WriteMarks(o.out + ".txt", io.DisplayFramebufferScale.x)) {
                fprintf(stderr, "Could not write %s\n", o.out.c_str());
                return 1;
            }
        }
        glfwSwapBuffers(window);
        s_clock += 1.0 / 60.0;
        g_frame++;
    }
    g_jobRelease.store(true);
    ui.StopBusyWork();
    fprintf(stderr, "[state] activeTab=%d\n", ui.activeTab);
    mixer.playing = false;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    printf("%s\n", o.out.c_str());
    return 0;
}
