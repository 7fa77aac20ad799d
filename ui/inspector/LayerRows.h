#pragma once
// The layer rows under the expanded event of the event list: one row per
// cast layer of the event (alloys with their four part lines), with
// audition, history steps, next sound, mute, like, ban, level, the layer
// menu and the alloy parts. Edits that need casting or rendering only leave
// a request (LayerRequests) that the jobs turn into one blocking job after
// the rows (ui/inspector/LayerJobs.h). The edits below are the rows' own,
// reachable without drawing. UI thread only; the caller holds the session's
// results mutex where it says so.
#include <imgui.h>

#include <string>
#include <vector>

struct ResultBlock;
struct LibraryState;

// The frame's requests of the layer rows; -1 = none.
struct LayerRequests {
    int swap = -1;       // result index of an alloy block
    int recast = -1;     // result index of an alloy block, with recastPart 0..3
    int recastPart = -1;
    int back = -1;       // history step back
    int forward = -1;    // history step forward
    int next = -1;       // a fresh pick
    bool Any() const { return swap >= 0 || recast >= 0 || back >= 0 || forward >= 0 || next >= 0; }
};

// [SECTION] pure rules

// The history position a step back starts from: the cursor, or the history
// length at the live state (-1).
int LayerHistoryPosition(const ResultBlock& r);
// "Previous sound" is usable: the position is at least 1.
bool LayerCanStepBack(const ResultBlock& r);
// The cursor lies inside the history (0 <= cursor < length - 1): "Next sound"
// steps forward; otherwise it asks for a fresh pick.
bool LayerCanStepForward(const ResultBlock& r);
// The cast found no playable sound for the layer: no file, or its source
// missing or unreadable.
bool LayerIsEmpty(const ResultBlock& r);
// The text of an empty layer by its cause (no library folders, no file, the
// file offline, the file unreadable).
const char* EmptyLayerCause(const ResultBlock& r, const LibraryState& library);
// "%.0f Hz" below 1000 Hz, else "%.1f kHz".
std::string FormatCrossover(float hz);
// The layer level field's dB for a linear gain: -60 at or below 0.001.
float LayerVolumeDb(float gain);
// The linear gain of a dB value: min(2, 10^(dB/20)), 0 for NaN.
float LayerVolumeFromDb(float db);

// [SECTION] geometry

// The layer line height for layout unit u: max(22, 1.3 u).
float LayerLineHeight(float unit);
// The height of the expanded event's layer rows with their 1 px gaps: 0 when
// it has none. Reads the results without locking: only while no job runs.
float LayerRowsHeight(int eventIndex, float unit);

// [SECTION] edits (UI thread, caller holds eng.resultsMutex)

bool LayerFileBanned(const std::string& path);
// Sets the muted flag of the cached blocks of result ri (or, with
// samePath, of every cached block whose result plays that file), under the
// mixer's cache mutex.
void MuteLayerBlocks(int ri, bool muted);
void MuteBlocksOfFile(const std::string& path, bool muted);
// The mute button: one undo step, the flag, the mix generation, the blocks.
// Ignored while the file is banned.
void ToggleLayerMute(int ri);
// The ban button: unbans a banned file (the layer and its blocks unmuted) or
// bans it (unpinned first; the layer and every block playing the file muted).
void ToggleLayerBan(int ri);
// The like button: unpins a pinned file, or unbans it when banned (the
// layer and its blocks unmuted) and pins it, all in one undo step; a Scatter
// whose sound count is 0 takes its number of scatter layers.
void ToggleLayerLike(int ri);
// The level field: userVolume from dB, no undo and no re-render; the cached
// blocks' gains scale by new/old, or are rebuilt when the old gain was ~0.
void SetLayerVolumeDb(int ri, float db);
// Starts hearing result ri alone from its start (its first cached block
// becomes the mixer's audition block); false when it has no cached block.
bool StartLayerAudition(int ri);
// Stops the layer audition and the preview voice.
void StopLayerAudition();

// [SECTION] drawing

// Draws the layer rows of event ei at the cursor, width wide, when the
// session's results mutex can be taken at once (else nothing), then
// dispatches the frame's requests. Returns the height drawn.
float DrawLayerRows(int ei, float width, float unit);

// What the last frame of the rows did, for tests and screenshot probes.
struct LayerRowsFrame {
    bool drawn = false;              // the lock was taken and rows were drawn
    std::vector<int> results;        // result index of each row, top to bottom
    std::vector<ImVec4> rects;       // each row's background, screen x0 y0 x1 y1
    std::vector<std::string> labels; // each row's name text
    std::vector<ImVec4> partRects;   // alloy part lines (4 per alloy row)
    std::vector<std::string> partTips; // their hover tooltips
    LayerRequests requests;          // the requests the rows left
    // Every button and field of the rows by its id ("##bk3", "##vol3",
    // "##name3", "##alloyrow3_1", ...), with its screen rectangle.
    std::vector<std::string> itemIds;
    std::vector<ImVec4> itemRects;
    // The rectangle of item id, or a zero rectangle when it was not drawn.
    ImVec4 Item(const char* id) const;
};
extern LayerRowsFrame g_layerRowsFrame;
