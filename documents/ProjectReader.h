#pragma once
// Reading a project file back into a session. A damaged file is refused
// before parsing and leaves the session untouched; everything inside a sound
// document is tolerated (wrong types count as absent, numbers are clamped,
// older keys are understood). What the session has no place for comes back
// in ProjectLoadResult.
#include "model/Engine.h"
#include "model/JsonValue.h"
#include "model/PictureTrace.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct ProjectLoadResult {
    bool ok = false;
    std::string error;   // why the document was not opened (only when !ok)
    std::string warning; // a newer program wrote it; it is still loaded
    std::string videoPath;
    float videoStartTime = 0.0f;
    std::vector<std::string> libraryPaths;
    std::vector<std::string> missingFiles; // in the order met, one per layer
    int32_t projectSampleRate = 48000;
    std::string projectDescription;
    // The picture trace ("optical").
    bool hasFrames = false;
    float traceDuration = 0.0f;
    float traceFps = 0.0f;
    int32_t traceFrameCount = 0;
    float traceMaxEnergy = 0.0f;
    std::vector<FrameAnalysis> traceFrames;
    std::vector<VideoDetectedEvent> traceEvents;
    float opticalDetail = 0.35f;
    bool traceKeepAbove = true;
    float spatialAmount = -1.0f;  // -1: not stored
    float spatialDiffuse = -1.0f; // -1: not stored
    std::set<std::string> linkedGroups;
    int32_t version = 0; // the document's format version, once read

    ProjectLoadResult() = default;
    ProjectLoadResult(ProjectLoadResult&&) = default;
    ProjectLoadResult& operator=(ProjectLoadResult&&) = default;
    ProjectLoadResult(const ProjectLoadResult&) = delete;
    ProjectLoadResult& operator=(const ProjectLoadResult&) = delete;
};

// Larger files are refused before anything is built from them. The writer
// refuses to write more, so whatever it wrote opens again; a load holds the
// session it fills, the root's small members and one element's text at a
// time, never the whole text.
constexpr uint64_t kMaxProjectBytes = 4096ull << 20;

// One pass over the bytes before parsing: empty when the text looks whole,
// else the reason ("contains NUL bytes (damaged or partially written)",
// "unexpected data after the end of the project", "mismatched brackets",
// "ends inside a string (truncated)", "ends before the project is complete
// (truncated)"). Feed the text in pieces with Scan, then Finish.
struct ProjectDamageScan {
    bool inString = false;
    bool escape = false;
    bool opened = false;
    bool ended = false;
    std::string stack;  // open brackets
    const char* reason = nullptr;

    // False once a reason was found.
    bool Scan(const char* data, size_t size);
    // The reason, or nullptr when the text is whole.
    const char* Finish();
};
const char* ScanProjectDamage(const std::string& text);

// Reads path into engine (on failure the session is left exactly as it was).
// The session's remaining settings (export settings, work area, gains,
// picture EDL, conform history, scenes, reverb) are read by the caller from
// the same document: pass document to receive it once the load succeeded.
ProjectLoadResult LoadProject(const std::string& path, Engine& engine, JsonValue* document = nullptr);
