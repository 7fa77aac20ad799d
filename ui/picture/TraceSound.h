#pragma once
// The inspector's two trace commands: a sound file's envelope becomes a new
// Contour event's timing and contour, or an existing Contour event's. UI
// thread only.
#include "dsp/AudioTrace.h"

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
