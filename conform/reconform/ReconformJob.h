#pragma once
// The reconform's start, job and landing. A returned session (an AAF or a
// Pro Tools session-info text) waiting in ui.pendingReconformPath is taken
// once no blocking job, export or picture analysis runs; a look at its first
// bytes picks the reader, and the reading and planning run as the single
// blocking job. When it has ended, the frame takes the session and the plan
// out of the globals, prints the reader's messages and applies the plan.
// Nothing here includes the window: the frame step is called from its
// landings.
#include "conform/reconform/AafImportSession.h"
#include "conform/reconform/ReconformPlan.h"

#include <atomic>
#include <string>

// Written by the job's thread while it runs; read by the UI thread only
// once the job has been joined and g_reconformReady is seen.
extern AafImportSession g_reconformSession;
extern ReconformPlan g_reconformPlan;
// The returned file's name, set when a reconform starts.
extern std::string g_reconformName;
// Set by the job when it has finished; cleared by a start and by the landing.
extern std::atomic<bool> g_reconformReady;
// Set by a job that ran out of memory and so has no plan to apply; cleared
// by a start and by the landing. Setting it allocates nothing.
extern std::atomic<bool> g_reconformOutOfMemory;

// What the first bytes of a returned file say it is.
enum class ReconformFileKind : int32_t { Aaf = 0, SessionText = 1 };

// Reads at most ImportText::kBinaryProbeBytes of path, stopping at the first
// NUL byte: a text without one that begins with "SESSION NAME:", or whose
// read part gives a session name and a clip, is a session text; anything
// else (an AAF, a file that does not open) goes to the AAF reader, which
// says why it could not read it.
ReconformFileKind ReconformProbe(const std::string& path);

// "Reconform Media/" and the returned file's name without its extension
// (made safe as one folder name) under the application data folder, or the
// system's temporary folder when that is not known.
std::string ReconformMediaFolder(const std::string& path);

// The job's body: the read into g_reconformSession, the plan built into
// g_reconformPlan when the read succeeded (delivered sessions read with
// their media under mediaFolder + "/Original"), then g_reconformReady. An
// allocation that fails anywhere in it ends it with both emptied and
// g_reconformOutOfMemory set.
void ReconformRunJob(const std::string& path, const std::string& mediaFolder, ReconformFileKind kind);

// Starts the job for path (UI thread; the caller checked nothing blocks).
void StartAAFReconform(const std::string& path);

// Takes the finished job's session and plan, prints the reader's messages
// and applies the plan; a job that ran out of memory only says so ("out of
// memory reading" and g_reconformName), changing nothing.
void ReconformLand();

// The reconform's part of the window's frame: a finished job landed once
// no blocking job or export runs, then a pending path started once neither
// they nor a picture analysis runs.
void ReconformFrameStep();
