#pragma once
// Reading delivery track lists written by other editors into bus
// declarations: REAPER projects (folder tracks become buses, their children
// the track groups) and plain lists. The pieces are plain functions so the
// Project tab's import and the tests drive them the same way. UI thread only.
#include "documents/BusTemplates.h"
#include "export/interchange/RppTokens.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One bus a track list declares: its name and track groups (n, fmt 0..3,
// label of at most 23 bytes).
struct ImportedBusDecl {
    std::string name;
    std::vector<TrackSlot> groups;
};

// One REAPER track as the reader fills it, in file order.
struct RppTrack {
    std::string name;
    int32_t folderDepth = 0; // ISBUS's second number: +1 opens a folder, negative closes that many
    int32_t channels = 2;    // NCHAN
    std::vector<std::string> audioFiles;
    int32_t videoSources = 0;
};

// The line handler of ReadRppTracks: fed every line with its block depth
// (1 for the project's direct children), its tokens and whether it opens a
// block. A track's NAME, ISBUS and NCHAN count only at its own level, FILE
// lines only directly inside an audio SOURCE block.
struct RppTrackReader {
    static constexpr int kMaxDepth = 64;
    std::vector<RppTrack> tracks;
    int32_t current = -1;                 // track being read, -1 outside one
    int8_t trackAt[kMaxDepth] = {};       // block open at that depth is the current TRACK
    int8_t sourceKind[kMaxDepth] = {};    // 0 none, 1 collects FILE lines, 2 other source
    void Line(int depth, const std::vector<std::string>& tokens, bool opening);
};

// Reads the tracks of a REAPER project text. False (no tracks) when its
// first non-empty line does not begin with "<REAPER_PROJECT".
bool ReadRppTracks(const std::string& text, std::vector<RppTrack>& tracks);

// Files an import opens at most to learn lane formats: a project naming
// more keeps its import quick, the rest count as not opened.
constexpr int kRppMaxFileProbes = 4096;

// Lane format of a track: above 7 channels 3 (7.1), 6 or 7 2 (5.1), else its
// audio files are opened through SoundFileReader (relative paths against
// projectDir; regular files only, so a FIFO or device is not counted): 0
// (mono) when at least one opened and every opened one is mono, else 1
// (stereo). probesLeft, when given, is the import's remaining budget of
// files to open; each attempt takes one and none is made at 0.
int RppLaneFormat(const RppTrack& track, const std::string& projectDir, int* probesLeft = nullptr);

// The format word of a lane format: "mono", "stereo", "5.1", "7.1".
const char* TrackFormatWord(int fmt);

// Folders to declarations over the tracks in file order: a top-level folder
// becomes one declaration whose groups are runs of equal lanes; top-level
// plain tracks pass as "name<TAB>format" lines through TrackListFromLines.
std::vector<ImportedBusDecl> RppFoldersToDecls(const std::vector<RppTrack>& tracks,
                                               const std::function<int(const RppTrack&)>& laneFormat);

// A plain track list (a name per line, a format word after a tab) or the
// track listing of a Pro Tools session text to declarations: rows grouped
// by their name without trailing numbers, channel suffixes (.L .R ...)
// joined into multi-mono slots, at most 8 slots a bus. found = the result
// is not empty. lines may keep a carriage return at their ends.
std::vector<ImportedBusDecl> TrackListFromLines(const std::vector<std::string>& lines, bool& found);

// The template of the declarations (at most 16 buses, 8 groups each) named
// name: loudness -24, order 0, 1, 2..., colours in the picked order, Spot,
// Scatter and Clip home on bus 0, Bloom and Contour on bus 1, Fill and Bed
// on the last.
BusTemplate DeclsToTemplate(const std::vector<ImportedBusDecl>& decls, const std::string& name);

// A REAPER project file to declarations: ReadRppTracks, then the folders
// with lane formats from RppLaneFormat under one budget of
// kRppMaxFileProbes. found = the result is not empty; a file that is not a
// REAPER project gives none. probed, when given, receives the number of
// files the import tried to open.
std::vector<ImportedBusDecl> ImportReaperTrackList(const std::string& path, bool& found, int* probed = nullptr);

// Reads the file at path into declarations: ".rpp" (any case) through
// ImportReaperTrackList, anything else as a plain list, through
// ImportText::Read (regular text files up to 64 MiB; a plain list's lines
// cut at 1 MiB; a byte-order mark dropped; text that is not UTF-8 read as
// Mac Roman, as Pro Tools writes it); others give none.
std::vector<ImportedBusDecl> ReadTrackListFile(const std::string& path);
