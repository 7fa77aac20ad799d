#pragma once
// Never-clip levelling: the writers ask ExportFileLift for the gain of every
// file just before writing it. Role 0 writes as is (the mixdown has its own
// limiter), role 1 records the file in the thread's component set so the set
// can be brought to one gain afterwards, any other role lowers a clipping file
// by itself.
#include "export/ExportProgress.h"
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline constexpr float kLiftTargetPeak = 0.8913f;     // -1.0 dBFS
inline constexpr double kLiftTolerance = 1.000001;    // files already at the common gain
inline constexpr int64_t kLiftPieceBytes = 196608;    // 65,536 samples of 24 bits
inline constexpr int kLiftMaxChunkHeaders = 64;

struct ExportLiftRun {
    bool open = false;
    std::vector<std::pair<std::string, float>> files; // in writing order
    int lowered = 0; // files lowered by themselves since the last reset
};

// Per-thread: 0 on a new thread. Reached through functions: GCC's sanitizer
// checks misread a thread_local of another file once lld relaxes its access.
int32_t& LiftRoleForThisThread();
ExportLiftRun& LiftRunForThisThread();

// Files written lower so they never clip; reset by the export job at start.
extern std::atomic<int> g_exportClipsLowered;
// The levelling notes of the export joined by ", "; written on the export
// job's thread, read after it ended.
extern std::string g_exportLiftNote;

float ExportFileLift(const std::string& path, float peak);
void BeginWavComponentSet();
bool FinishWavComponentSet();
// Brings the files to their lowest gain and returns it (1 when none needs
// lowering); ok becomes false when a file could not be brought to its gain.
float ExportLiftUnify(const std::vector<std::pair<std::string, float>>& pairs, bool& ok);
void ExportLiftNoteAdd(const std::string& text);

// Rescales the 24-bit samples of a RIFF or RF64 file by g through a copy that
// replaces the file only once complete and flushed; false leaves it as it was.
bool ExportRescaleWav(const std::string& path, double g);
