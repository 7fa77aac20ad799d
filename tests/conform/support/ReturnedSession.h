#pragma once
// "Returned" sessions made from a delivery put together here: a print
// delivered as an editor session over one WAV file per clip (written by the
// delivery's own writer, recorded in the prints ledger by its own recorder,
// the delivered session record written as the session reader would fill
// it), then brought back as a mix would: clips moved, trimmed, reversed or
// processed, a host fade rendered from a clip's continuation, tracks
// renamed, files renamed or never delivered. ExportedReturn.h makes the
// delivery through the export job itself and returns it with the same
// changes.
#include "conform/reconform/ReconformPlan.h"
#include "documents/PrintIdentity.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ReturnedSession {

constexpr int64_t kRate = 48000;
// Audio past each delivered clip's end in its file, for a host's fades.
constexpr int64_t kHandle = kRate / 2;

struct Print {
    std::string dir;          // the delivery's folder
    std::string sessionPath;  // the delivered editor session, dir + "/print.aaf"
    PrintIdentity id;
    std::vector<SyncEvent> events;
    LayerList results;
    AafImportSession delivered;            // as the session reader reads the delivery
    std::vector<std::vector<float>> audio; // each delivered clip's file, handle included
    std::vector<int64_t> starts;           // each clip's print start, samples
    int64_t length = 0;                    // each clip's length, samples
};

// One event per start (seconds on the print), each with one layer delivered
// on its own clip of length seconds. number picks the print identity and the
// audio; the print is recorded in the ledger unless record is false.
Print Deliver(const std::string& dir, unsigned number, const std::vector<double>& starts, double length,
              bool record = true);

// What the mix did to one delivered clip.
struct Change {
    int clip = 0;
    int64_t move = 0;        // samples
    int64_t trimHead = 0;    // samples cut from its head (the clip starts later by as much)
    bool reversed = false;
    bool processed = false;  // gain and a low-pass
    bool rewritten = false;  // the host wrote the audio to a file of its own, without the delivered file's iXML
                             // (so does any reversed or processed clip, and every clip of Return)
    int64_t fade = 0;        // > 0: a "Fade 1" piece this long after the clip, from its continuation (not when reversed)
    std::string track = "FX";
    std::string fileName;    // the returned file's name; empty: the delivered name
};

// The returned session, its files under dir; session.path is dir + "/mix.aaf".
// extraFiles adds clips of files the program never delivered.
AafImportSession Return(const Print& print, const std::string& dir, const std::vector<Change>& changes,
                        int extraFiles = 0);

// A session delivered by the program's own export, read back from its AAF,
// returned as a mix would: each changed clip's file copied into dir (under
// its delivered name unless the change names another), the clip moved, its
// head trimmed, a "Fade 1" piece rendered from the file's continuation after
// it; the track is the change's, or the delivered one when the change names
// none. Times at the delivered clips' rate (kRate). session.path is
// dir + "/mix.aaf"; nothing is written there.
AafImportSession ReturnDelivered(const AafImportSession& delivered, const std::string& dir,
                                 const std::vector<Change>& changes);

// Reads the delivered session wherever the planner found it: clip paths
// follow the session file's folder.
ReconformSessionLoader Loader(const Print& print);

// The session's clips written as an AAF at path by the program's own AAF
// writer: one mob chain per file (named by its first clip), each clip at its
// start and source offset on its track, at kRate. The files should lie in
// path's folder or below it, where the locators lead. False when the
// writer failed.
bool WriteAAF(const std::string& path, const AafImportSession& session, float fps = 24.0f);

// The session's clips as a Pro Tools session-info text with times as
// timecode at fps (whole frames; clip starts count from the session's
// zero, as the record holds them), as a mix's session-info export writes it.
std::string SessionText(const AafImportSession& session, int fps = 24);

} // namespace ReturnedSession
