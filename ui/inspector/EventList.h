#pragma once
// The right half of the Events tab: the face tabs, the scenes row, the
// session's events in sections by group and their rows. Drawn by
// DrawEventsTab once per frame while the Events face is shown. The section
// build, the chain file name and the scene span text are plain functions so
// tests and the benchmark reach them. UI thread only.
#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SyncEvent;

// One section of the list: a group (empty name: the events without one)
// with its events in list order, placed at its earliest event's time.
struct FolderSection {
    std::string name;
    std::vector<int> events;
    float firstTime = 0.0f;
};

// Walks `order` (event indices by time) into sections; with a scene
// (sceneValid) events outside in..out are left out. Sections are stably
// ordered by firstTime, NaN last.
void BuildFolderSections(const std::vector<SyncEvent>& events, const std::vector<int>& order, bool sceneValid,
                         float in, float out, std::vector<FolderSection>& sections);

// The file name (without folder or extension) a chain of this name is saved
// under: letters, digits, space, '-' and '_' kept, outer blanks and leading
// '-' dropped; "group" when nothing is left.
std::string ChainFileName(const char* name);

// "m:ss - m:ss" of a scene's in and out times, whole seconds truncated.
void FormatSceneSpan(float in, float out, char* buffer, size_t size);

// Writes the section `events` as chain `name` into the chains folder; false
// when nothing was written (empty name, folder or group, or a failed write).
bool SaveGroupAsChain(const char* name, const std::vector<int>& events);

// The two face tabs "EVENTS (n)" and "MATERIAL" at the cursor; returns the x
// just after the second face.
float DrawRightPanelFaces();

// The list child "##eventlist", width x height; unit is the layout unit.
void DrawEventList(float width, float height, float unit);

// Chooses scene s for the list and the timeline (-1: "All").
void ChooseListScene(int s);

// What the last frame of the list did, for tests and screenshot probes.
struct EventListFrame {
    bool drawn = false;
    int comboEnabled = 0;           // 1 when the scenes combo took input
    int sceneButtons = 0;           // icon buttons after the combo
    int rowsDrawn = 0, rowsSkipped = 0;
    std::vector<int> rowEvents;     // events of the drawn rows, top to bottom
    std::vector<ImVec4> rowRects;   // their cards, screen x0 y0 x1 y1
    std::vector<std::string> headerNames;
    std::vector<ImVec4> headerRects;
    ImVec4 dropZone{0, 0, 0, 0};
    ImVec4 comboRect{0, 0, 0, 0};
    ImVec4 scaddRect{0, 0, 0, 0}, screnRect{0, 0, 0, 0}, scdelRect{0, 0, 0, 0};
};
extern EventListFrame g_eventListFrame;
// The chain name field of the group menu's save popup.
extern char g_groupPresetSaveName[64];

// How often the sections were rebuilt and their per-event signature walked
// since the process started.
int64_t EventListSectionBuilds();
int64_t EventListSignatureWalks();
// Forgets the cached sections (a new session).
void ResetEventListSections();
