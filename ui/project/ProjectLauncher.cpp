/*
 * Draws the launcher card with its recent projects, three buttons and start-up checkbox, and
 * supplies the file helpers its rows need. Each frame runs from backdrop to card, list, buttons
 * and checkbox, and an accepted open or new request closes the launcher. Rows and buttons share
 * one selection index, which is clamped between them because a row can remove its own entry. Dates
 * and descriptions are cached by path, so drawing does not read the files every frame. The
 * rectangles of the drawn parts are recorded as they are laid out, for LastRect.
 */
#include "ui/project/ProjectLauncher.h"

#include "documents/ProjectRequests.h"
#include "model/JsonValue.h"
#include "model/MainWindowHooks.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "ui/project/ProjectCommands.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>

namespace {

constexpr float kCardW = 460.0f;
constexpr float kCardH = 470.0f;
constexpr float kPadX = 36.0f;
constexpr float kPadY = 28.0f;
constexpr size_t kDescriptionScan = 65536; // the writer puts the description first

// Kept for the whole run: a project's date and description are read once.
int s_launchSel = 0;
std::unordered_map<std::string, std::string> s_dateCache;
std::unordered_map<std::string, std::string> s_descCache;
ImVec4 s_rects[(int)Launcher::Part::Count];

// Records the item submitted last, so it must be called directly after the widget it names, before
// another item replaces that rectangle.
void Remember(Launcher::Part part)
{
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    s_rects[(int)part] = ImVec4(a.x, a.y, b.x, b.y);
}

const std::string& CachedDate(const std::string& path)
{
    // An empty result is cached as well, so a file that cannot be read is not tried again on every
    // frame.
    auto it = s_dateCache.find(path);
    if (it == s_dateCache.end())
        it = s_dateCache.emplace(path, Launcher::FileDate(path)).first;
    return it->second;
}

const std::string& CachedDescription(const std::string& path)
{
    // The returned reference survives later inserts, because an unordered_map does not move its
    // elements when it grows.
    auto it = s_descCache.find(path);
    if (it == s_descCache.end())
        it = s_descCache.emplace(path, Launcher::ReadDescription(path)).first;
    return it->second;
}

// One recent row; false when the entry was removed (the list changed under
// the loop, so no more rows are drawn this frame).
bool DrawRow(int i, float W, float H, float F, float S, float U)
{
    // A copy, since OpenEntry below may erase this very element from the list.
    const std::string path = ui.recentProjects[(size_t)i];
    ImFont* body = ui.bodyFont ? ui.bodyFont : ImGui::GetFont();
    ImFont* small = ui.smallFont ? ui.smallFont : ImGui::GetFont();

    // Every row's button has the same label; the pushed number gives each its own id.
    ImGui::PushID(8000 + i);
    ImGui::InvisibleButton("##r", ImVec2(W, H));
    ImGui::PopID();
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    if (i < 2)
        Remember(i == 0 ? Launcher::Part::FirstRow : Launcher::Part::SecondRow);
    // Done before the highlight is chosen, so the pressed row shows as selected in the same frame.
    if (hovered && ImGui::IsMouseClicked(0))
        s_launchSel = i;
    const bool selected = s_launchSel == i;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (selected) {
        dl->AddRectFilled(a, b, Col::WithAlpha(Col::Accent, 45), 0.15f * U);
        dl->AddRect(ImVec2(a.x + 1.0f, a.y + 1.0f), ImVec2(b.x - 1.0f, b.y - 1.0f), Col::WithAlpha(Col::Accent, 220), 5.0f,
                    0, 1.4f);
    } else if (hovered) {
        dl->AddRectFilled(a, b, Col::PanelLight, 0.15f * U);
    }
    // The divider belongs to the top of a row and is left out on both sides of the selection: with
    // row 2 selected, rows 2 and 3 draw none.
    if (i > 0 && !selected && s_launchSel != i - 1)
        dl->AddLine(ImVec2(a.x + 0.5f * U, a.y), ImVec2(a.x + W - 0.5f * U, a.y), Col::WithAlpha(Col::Border, 60), 1.0f);

    // The index is valid here, so false means the file could not be opened and the entry is gone.
    // Drawing must stop, because the following rows have moved up by one.
    if (hovered && ImGui::IsMouseDoubleClicked(0) && !Launcher::OpenEntry(i))
        return false;

    // Half a U of padding on each side. With W = 380 and U = 20, T is 360, and a date 100 wide
    // leaves 360 - 100 - 12 = 248 for the name.
    const float T = W - U;
    const float top = a.y + 0.125f * U;
    const std::string& date = CachedDate(path);
    float nameRoom = T;
    if (!date.empty()) {
        const float dw = small->CalcTextSizeA(S, FLT_MAX, 0.0f, date.c_str()).x;
        // Right-aligned, and lowered by half the size difference so the smaller date is centred on
        // the name's line.
        dl->AddText(small, S, ImVec2(a.x + W - 0.5f * U - dw, top + (F - S) * 0.5f), Col::TextDim, date.c_str());
        nameRoom -= dw + 12.0f;
    }
    const std::string name = FitWithEllipsisIn(body, F, Launcher::DisplayName(path).c_str(), nameRoom);
    dl->AddText(body, F, ImVec2(a.x + 0.5f * U, top), Col::Text, name.c_str());
    const std::string& desc = CachedDescription(path);
    if (!desc.empty()) {
        const std::string shown = FitWithEllipsisIn(small, S, desc.c_str(), T);
        dl->AddText(small, S, ImVec2(a.x + 0.5f * U, top + F + 0.1f * U), Col::TextDim, shown.c_str());
        // The fitted text differs from the full one only when it was shortened, so the tooltip
        // appears just for descriptions that do not fit.
        if (shown != desc && hovered) {
            TooltipStyleScope tip;
            ImGui::BeginTooltip();
            ImGui::PushTextWrapPos(26.0f * ImGui::GetFontSize());
            ImGui::TextUnformatted(desc.c_str());
            ImGui::PopTextWrapPos();
            ImGui::EndTooltip();
        }
    }
    return true;
}

void DrawButtons(float U, float B)
{
    // Three equal buttons and two gaps fill the card between its side paddings. With U = 20 this
    // is (460 - 72 - 12) / 3, about 125.3.
    const float bw = (kCardW - 2.0f * kPadX - 2.0f * 0.3f * U) / 3.0f;
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.15f * U);
    ImGui::PushStyleColor(ImGuiCol_Button, Col::PanelLight);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::FrameHover);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::FrameActive);
    ImGui::PushStyleColor(ImGuiCol_Text, Col::TextMid);
    // SameLine uses this spacing, so it must match the 0.3 * U gap counted in bw or the row would
    // not fit the width.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.3f * U, ImGui::GetStyle().ItemSpacing.y));

    bool newPressed = false;
    {
        // The block limits the accent style to New Project. The brighter hover colour is pushed
        // after it and popped before it ends, which keeps the style stack nested.
        AccentBtnStyle accent;
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::AccentBright);
        newPressed = ImGui::Button("New Project##lnch", ImVec2(bw, B));
        Remember(Launcher::Part::NewButton);
        ImGui::PopStyleColor();
    }
    ImGui::SameLine();
    // An empty list leaves the selection at -1, so Open is shown disabled.
    const bool valid = s_launchSel >= 0 && s_launchSel < (int)ui.recentProjects.size();
    ImGui::BeginDisabled(!valid);
    const bool openPressed = ImGui::Button("Open##lnchsel", ImVec2(bw, B));
    Remember(Launcher::Part::OpenButton);
    ImGui::EndDisabled();
    ImGui::SameLine();
    const bool browsePressed = ImGui::Button("Browse\xE2\x80\xA6##lnch", ImVec2(bw, B));
    Remember(Launcher::Part::BrowseButton);

    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);

    // The presses are acted on only now, with all three buttons drawn and the styles popped. A
    // request that returns false leaves the launcher open.
    if (newPressed && RequestNewProject())
        Launcher::Close();
    if (openPressed && valid)
        Launcher::OpenEntry(s_launchSel);
    if (browsePressed && ui.openFileDialog) {
        const std::string path = ui.openFileDialog("Open Tarnwell Project", "twproj");
        ProjectCommands::ReleaseInputAfterPanel();
        // A cancelled panel gives an empty path, and the launcher stays.
        if (!path.empty() && RequestOpenProject(path))
            Launcher::Close();
    }
}

void DrawStartupCheckbox()
{
    ImGui::PushStyleColor(ImGuiCol_FrameBg, Col::FrameBg);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, Col::FrameHover);
    ImGui::PushStyleColor(ImGuiCol_CheckMark, Col::CheckMark);
    ImGui::PushStyleColor(ImGuiCol_Text, Col::TextDim);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1.0f, 1.0f));
    // The box shows the opposite of the stored setting, so it is inverted here and again when
    // written back.
    bool dontShow = !ui.showLauncherOnStartup;
    const bool changed = ImGui::Checkbox("Don't show on startup", &dontShow);
    Remember(Launcher::Part::Checkbox);
    if (changed) {
        ui.showLauncherOnStartup = !dontShow;
        SavePrefs(); // at once: the choice must hold even after a crash
    }
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);
}

} // namespace

namespace Launcher {

std::string DisplayName(const std::string& path)
{
    // Either kind of slash ends the folder part, and the dot is searched only after it.
    // "/a.b/My.Film.twproj" gives "My.Film", and a name that is just an extension gives an empty
    // string.
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}

// Finds the description by scanning the head of the file, so a large project need not be parsed
// for one line of text. Any failure gives an empty string, which the row treats as no description.
std::string ReadDescription(const std::string& path)
{
    FILE* f = Files::OpenInput(path);
    if (!f)
        return std::string();
    std::string bytes(kDescriptionScan, '\0');
    // Shrinks the buffer to the bytes really read, so a short file leaves no trailing zeros to
    // search.
    bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
    fclose(f);
    static const char kKey[] = "\"projectDescription\"";
    if (bytes.size() < sizeof(kKey) - 1)
        return std::string();
    const size_t key = bytes.find(kKey);
    if (key == std::string::npos)
        return std::string();
    // The search starts just past the key's closing quote, so the next quote found opens the
    // value.
    const size_t open = bytes.find('"', key + sizeof(kKey) - 1);
    if (open == std::string::npos)
        return std::string();
    size_t close = std::string::npos;
    for (size_t i = open + 1; i < bytes.size(); i++) {
        // A backslash takes the next character with it. In "a\"b" the middle quote is skipped and
        // the last one closes the string.
        if (bytes[i] == '\\') {
            i++;
            continue;
        }
        if (bytes[i] == '"') {
            close = i;
            break;
        }
    }
    // A description that runs past the scanned bytes has no closing quote here and counts as
    // missing, not as cut text.
    if (close == std::string::npos)
        return std::string();
    // The value keeps both quotes and is wrapped as a one-member object, so the JSON parser
    // decodes its escapes.
    const JsonValue doc = ParseJsonDocument("{\"d\":" + bytes.substr(open, close - open + 1) + "}");
    return doc["d"].TextOr(std::string());
}

std::string FileDate(const std::string& path)
{
    int64_t size = 0, mtimeNs = 0;
    if (!Files::StatFile(path, &size, &mtimeNs))
        return std::string();
    // Nanoseconds to whole seconds, then to the user's local time below.
    const time_t t = (time_t)(mtimeNs / 1000000000);
    struct tm local = {};
    if (!localtime_r(&t, &local))
        return std::string();
    char text[64];
    // strftime returns 0 when the text does not fit, which would give an empty string.
    const size_t n = strftime(text, sizeof(text), "%b %d, %Y  %H:%M", &local);
    return std::string(text, n);
}

// Keeps the selection on an existing row. With three rows 5 becomes 2 and -1 becomes 0, so a list
// that fills up gets its first row selected; with no rows any index becomes -1.
int ClampSelection(int selected, int n)
{
    if (n <= 0)
        return selected >= 0 ? -1 : selected;
    if (selected < 0)
        return 0;
    if (selected > n - 1)
        return n - 1;
    return selected;
}

void Close()
{
    // DrawProjectLauncher tests both flags, so showing the launcher again needs showLauncher set
    // and launcherDismissed cleared.
    ui.showLauncher = false;
    ui.launcherDismissed = true;
}

// False means there is no such entry any more: the index was out of range or the file could not be
// opened. True says only that the entry still stands, even when the request was not accepted and
// the launcher stays open.
bool OpenEntry(int i)
{
    if (i < 0 || i >= (int)ui.recentProjects.size())
        return false;
    const std::string path = ui.recentProjects[(size_t)i];
    // Opened only to prove that the file can be read; it is closed again before the request.
    FILE* f = path.empty() ? nullptr : Files::OpenInput(path);
    if (!f) {
        // Stored with the next preferences save, not rewritten here.
        ui.recentProjects.erase(ui.recentProjects.begin() + i);
        ui.recentMenuDirty = true;
        StatusAttention("File not found - removed from recent");
        // Set after StatusAttention, so these 3 seconds are the value that stands.
        ui.statusSeconds = 3.0f;
        return false;
    }
    fclose(f);
    if (RequestOpenProject(path))
        Close();
    return true;
}

// Count is the array's size, not a slot, so it gives an empty rectangle.
ImVec4 LastRect(Part part) { return part < Part::Count ? s_rects[(int)part] : ImVec4(); }

int Selection() { return s_launchSel; }

void ResetForTests()
{
    s_launchSel = 0;
    s_dateCache.clear();
    s_descCache.clear();
    for (ImVec4& r : s_rects)
        r = ImVec4();
}

} // namespace Launcher

// Leaves the window open: the caller draws into it and must call ImGui::End itself.
void BeginCardBackdrop(const char* id, ImGuiWindowFlags extraFlags)
{
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 128));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin(id, nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | extraFlags);
    // Begin has already used the colour and the padding, so popping here keeps them from reaching
    // the caller's own windows.
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

void DrawProjectLauncher()
{
    if (!ui.showLauncher || ui.launcherDismissed)
        return;
    const ImGuiIO& io = ImGui::GetIO();
    const float F = ImGui::GetFontSize();
    // Most gaps on the card are fractions of U, so the layout follows the font: F = 15 gives U =
    // 21. B is the height ImGui gives a button in the small font, which is pushed before the
    // buttons are drawn.
    const float U = 1.4f * F;
    const float S = ui.smallFont ? ui.smallFont->FontSize : F;
    const float B = 2.0f * ImGui::GetStyle().FramePadding.y + S;

    BeginCardBackdrop("##card_modal", ImGuiWindowFlags_NoNav);

    // Rounded down to a whole coordinate: a display 1281 wide gives 410.5, so the card starts at
    // 410.
    const float cx = std::floor((io.DisplaySize.x - kCardW) * 0.5f);
    const float cy = std::floor((io.DisplaySize.y - kCardH) * 0.5f);
    s_rects[(int)Launcher::Part::Card] = ImVec4(cx, cy, cx + kCardW, cy + kCardH);
    // Cleared every frame, so a part that is not drawn, such as the second row of a single
    // project, does not report an old place.
    for (int p = 1; p < (int)Launcher::Part::Count; p++)
        s_rects[p] = ImVec4();
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true))
        Launcher::Close(); // still drawn to the end of this frame

    // These are globals, so the values are put back at the end; a return added in between would
    // leave them changed for whatever is drawn next.
    const bool savedMaterial = g_capMaterial;
    const ImU32 savedSurface = g_capSurface;
    g_capMaterial = true;
    g_capSurface = 0;

    DrawRaisedCard(ImGui::GetWindowDrawList(), ImVec2(cx, cy), ImVec2(cx + kCardW, cy + kCardH), Col::Panel, 8.0f,
                   false);
    ImGui::SetCursorScreenPos(ImVec2(cx, cy));
    // Transparent, so the raised card painted just before shows through the child window.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Border, Col::Panel);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPadX, kPadY));
    ImGui::BeginChild("##card_inner", ImVec2(kCardW, kCardH), false, ImGuiWindowFlags_NoScrollbar);

    // Title.
    float y = kPadY + 0.5f * U;
    {
        ImFont* heading = ui.headingFont ? ui.headingFont : ImGui::GetFont();
        const char* title = "  Tarnwell";
        const float hs = heading->FontSize;
        const float w = std::ceil(heading->CalcTextSizeA(hs, FLT_MAX, 0.0f, title).x);
        // Text added to a draw list takes screen coordinates and does not move ImGui's cursor, so
        // y is advanced by hand.
        ImGui::GetWindowDrawList()->AddText(heading, hs, ImVec2(cx + (kCardW - w) * 0.5f, cy + y), Col::TextMid,
                                            title);
        y += hs + 0.7f * U;
    }
    // "RECENT".
    if (ui.smallFont)
        ImGui::PushFont(ui.smallFont);
    // SetCursorPos counts from the child window's corner, so cx and cy are not added here.
    ImGui::SetCursorPos(ImVec2(kPadX, y));
    ImGui::PushStyleColor(ImGuiCol_Text, Col::TextDim);
    ImGui::TextUnformatted("RECENT");
    ImGui::PopStyleColor();
    if (ui.smallFont)
        ImGui::PopFont();
    y += S + 0.15f * U;

    // The list well.
    const float wellH = std::max(kCardH - y - (0.5f * U + S + 2.0f + 0.3f * U + B + 0.4f * U) - kPadY, 2.0f * U);
    // The well takes the height left over after the rows below it, but at least 2 * U. With U =
    // 20, S = 12, B = 18 and y = 91 this is 470 - 91 - 56 - 28 = 295.
    const ImVec2 wellMin(cx + kPadX, cy + y), wellMax(cx + kCardW - kPadX, cy + y + wellH);
    ImVec2 innerMin, innerMax;
    // Taken before the list's child window begins, because inside it GetWindowDrawList returns the
    // child's own list.
    ImDrawList* cardList = ImGui::GetWindowDrawList();
    DrawRecess(cardList, wellMin, wellMax, 0.25f * U, Col::Bg, false, &innerMin, &innerMax);
    ImGui::SetCursorScreenPos(innerMin);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.15f * U));
    // No spacing, so the rows touch and no strip between them misses a click.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
    ImGui::BeginChild("##launcher_list", ImVec2(innerMax.x - innerMin.x, innerMax.y - innerMin.y), false,
                      ImGuiWindowFlags_NoSavedSettings);
    if (ui.recentProjects.empty()) {
        const char* none = "No recent projects";
        ImGui::SetCursorPos(ImVec2((ImGui::GetWindowWidth() - ImGui::CalcTextSize(none).x) * 0.5f,
                                   0.15f * U + 0.5f * U));
        ImGui::PushStyleColor(ImGuiCol_Text, Col::TextDim);
        ImGui::TextUnformatted(none);
        ImGui::PopStyleColor();
    } else {
        // Measured inside the child, so a visible scrollbar is already taken off the row width.
        const float W = ImGui::GetContentRegionAvail().x;
        const float H = F + S + 0.35f * U;
        for (int i = 0; i < (int)ui.recentProjects.size(); i++)
            if (!DrawRow(i, W, H, F, S, U))
                break;
    }
    ImGui::EndChild();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    DrawRecessOver(cardList, innerMin, innerMax, false);
    // Must come after the rows and before the buttons. If the last of three entries was just
    // removed, index 2 becomes 1 and Open acts on a row that exists.
    s_launchSel = Launcher::ClampSelection(s_launchSel, (int)ui.recentProjects.size());

    // Buttons and the start-up choice.
    if (ui.smallFont)
        ImGui::PushFont(ui.smallFont);
    y += wellH + 0.4f * U;
    ImGui::SetCursorPos(ImVec2(kPadX, y));
    DrawButtons(U, B);
    y += B + 0.3f * U;
    ImGui::SetCursorPos(ImVec2(kPadX, y));
    DrawStartupCheckbox();
    if (ui.smallFont)
        ImGui::PopFont();

    ImGui::EndChild();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);

    // A click anywhere outside the card dismisses the launcher. The right and bottom edges count
    // as outside.
    const ImVec2 m = io.MousePos;
    if (ImGui::IsMouseClicked(0) &&
        !(m.x >= cx && m.x < cx + kCardW && m.y >= cy && m.y < cy + kCardH))
        Launcher::Close();

    ImGui::End();
    g_capMaterial = savedMaterial;
    g_capSurface = savedSurface;
}
