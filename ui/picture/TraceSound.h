#pragma once
// The inspector's two trace commands: a sound file's envelope becomes a new
// Contour event's timing and contour, or an existing Contour event's. UI
// thread only.
#include "dsp/AudioTrace.h"

#include <functional>
#include <string>

constexpr float kTraceDefaultLength = 60.0f; // seconds traced when no length is given
constexpr int kTraceLabelChars = 63;

// The start time a trace is placed at: with alignPeak the sound's peak (peak
// seconds into the traced sound) falls on time; never before 0.
float TraceAlignedStart(float time, float peak, bool alignPeak);

// Traces path from start for length seconds (the default length when
// length <= 0) into a new Contour event placed at time, named label when one is
// given, and selects it alone. One undo step. Returns the new event's index,
// -1 when an edit is blocked or nothing could be traced (the session is then
// unchanged and the status line says so).
int TraceIntoNewContour(const std::string& path, float start, float length, float time, bool alignPeak,
                        const char* label);
// The same for a sound already traced (r, as AudioTrace::TraceFile gave it), so
// a caller that needed the trace first does not read the file twice.
int TraceResultIntoNewContour(const AudioTrace::Result& r, float time, bool alignPeak, const char* label);

// [SECTION] the trace off the frame
// A click only starts the read: the file is traced on the trace worker and
// the frame lands the result with the same undo step, selection and status
// the synchronous commands above give. One trace at a time. A trace whose
// session moved on meanwhile (any undo step, undo, redo, another project, or
// its event gone or no longer a Contour) is dropped with a status line, so it
// never lands on the wrong session or event.

using TraceSoundReader = std::function<AudioTrace::Result(const std::string& path, float start, float length)>;

// Starts reading path from start for length seconds on the trace worker
// (through read when given, else g_traceSoundRead or AudioTrace::TraceFile);
// land runs on the frame with the result once it is read, unless the session
// moved on. False when edits are blocked or a trace is still out.
bool StartTraceSound(const std::string& path, float start, float length, TraceSoundReader read,
                     std::function<void(const AudioTrace::Result&)> land);
// Starts tracing path into a new Contour event (as TraceIntoNewContour).
// landed, when given, runs on the frame after the event was made, with its
// index. False when edits are blocked or a trace is still out (the status line
// says so).
bool StartTraceIntoNewContour(const std::string& path, float start, float length, float time, bool alignPeak,
                              const char* label, std::function<void(int)> landed = nullptr);
// Starts tracing the first minute of path into Contour event eventIndex
// (as TraceSoundIntoEvent once the file is chosen).
bool StartTraceIntoEvent(const std::string& path, int eventIndex);
// A trace is out (the buttons show it working and refuse another).
bool TraceSoundBusy();
// Once per frame: lands a finished trace; never waits on the worker.
void LandTraceSound();
// Cancels and joins the worker; a trace still out is dropped (the clean-exit
// step does the same through StopAllWorkers).
void StopTraceSound();

// Reads the sound on the worker instead of AudioTrace::TraceFile when set. A
// seam: tests block here to show the frame goes on while the trace runs.
extern TraceSoundReader g_traceSoundRead;
// Waits for the worker's body to return (tests; never the frame).
void JoinTraceSoundForTests();
