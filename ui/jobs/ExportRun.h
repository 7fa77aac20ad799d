#pragma once
// The window's side of an export: the start (captures the settings, resets
// the shared export state and starts the export job) and the per-frame
// landing (a job that threw, then the completion 0.8 s after the job is
// done). The Export tab and the main window call these; UI thread only.
#include <functional>
#include <string>

struct ExportJobSettings;
struct Worker;

// Asks for an export with the settings the Export tab took when its button
// fired. The start itself (the clip re-render flush, stored source paths
// pointed at their current files, then the job) runs at the next
// ExportFrame, so the frame that asked is never held by the flush. False
// when an export already runs or is asked.
bool RequestExport(const ExportJobSettings& settings);

// Every frame: starts a requested export, lands a job that threw, and lands
// a finished one 0.8 s after its end (the status line is shown meanwhile).
// now: seconds on a steady clock.
void ExportFrame(double now);

// Test seams: the job that runs on the export's thread, and the start of
// that thread (false: no thread could be made).
extern void (*g_exportJobRun)(const ExportJobSettings& settings);
extern bool (*g_exportThreadStart)(Worker& worker, std::function<void()> job);

// The confidential-delivery switch: delivered files carry no source data and
// no print stamp while it is on; the preferences are saved.
void SetConfidentialDelivery(bool on);

// The note of an interrupted export undone in folder (at start-up, or by a
// run before it wrote there).
void PostDeliveryUndoneNote(const std::string& folder);
