#include "export/interchange/TrackListImport.h"

#include "export/interchange/ImportText.h"
#include "model/TrackLayout.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

std::function<std::vector<ImportedBusDecl>(const std::vector<std::string>& lines)> g_trackListLinesReader;

namespace {

bool TrackListIsRegularFile(const std::string& path, std::uintmax_t* size)
{
    std::error_code ec;
    const std::filesystem::path p(path);
    if (!std::filesystem::is_regular_file(p, ec) || ec)
        return false;
    if (size) {
        *size = std::filesystem::file_size(p, ec);
        if (ec)
            return false;
    }
    return true;
}

std::string TrackListLower(std::string s)
{
    for (char& c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

// Trailing white space, then trailing blanks, dashes, dots and underscores.
std::string TrackListLaneLabel(const std::string& name)
{
    size_t n = name.size();
    while (n > 0 && std::isspace((unsigned char)name[n - 1]))
        n--;
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '-' || name[n - 1] == '.' || name[n - 1] == '_'))
        n--;
    return name.substr(0, n);
}

struct TrackListLane {
    int fmt = 1;
    std::string label;
};

// Runs of consecutive lanes; byLabel false groups by format alone.
std::vector<TrackSlot> TrackListRuns(const std::vector<TrackListLane>& lanes, bool byLabel)
{
    std::vector<TrackSlot> out;
    size_t i = 0;
    while (i < lanes.size()) {
        size_t j = i + 1;
        while (j < lanes.size() && lanes[j].fmt == lanes[i].fmt && (!byLabel || lanes[j].label == lanes[i].label))
            j++;
        TrackSlot s;
        s.n = (int32_t)(j - i);
        s.fmt = lanes[i].fmt;
        if (byLabel)
            SetFixedText(s.label, lanes[i].label);
        out.push_back(s);
        i = j;
    }
    return out;
}

ImportedBusDecl TrackListCloseFolder(const std::string& name, const std::vector<TrackListLane>& lanes)
{
    ImportedBusDecl d;
    d.name = name.empty() ? "Bus" : name;
    d.groups = TrackListRuns(lanes, true);
    if (d.groups.size() > (size_t)TrackLayout::kMaxSlots)
        d.groups = TrackListRuns(lanes, false);
    if (d.groups.size() > (size_t)TrackLayout::kMaxSlots)
        d.groups.resize((size_t)TrackLayout::kMaxSlots);
    return d;
}

} // namespace

void RppTrackReader::Line(int depth, const std::vector<std::string>& tokens, bool opening)
{
    if (depth < 0 || depth >= kMaxDepth || tokens.empty())
        return;
    const std::string& key = tokens[0];
    if (opening) {
        trackAt[depth] = 0;
        sourceKind[depth] = 0;
        if (depth == 1) {
            current = -1;
            if (key == "TRACK") {
                tracks.push_back(RppTrack());
                current = (int32_t)tracks.size() - 1;
                trackAt[depth] = 1;
            }
            return;
        }
        if (current < 0 || key != "SOURCE")
            return;
        const std::string kind = tokens.size() > 1 ? tokens[1] : std::string();
        if (kind == "VIDEO") {
            tracks[(size_t)current].videoSources++;
            sourceKind[depth] = 2;
        } else if (kind == "MIDI" || kind == "MIDIPOOL" || kind == "EMPTY") {
            sourceKind[depth] = 2;
        } else {
            sourceKind[depth] = 1;
        }
        return;
    }
    if (current < 0)
        return;
    RppTrack& t = tracks[(size_t)current];
    if (depth == 2 && trackAt[1]) {
        if (key == "NAME")
            t.name = tokens.size() > 1 ? tokens[1] : std::string();
        else if (key == "ISBUS" && tokens.size() > 2)
            t.folderDepth = (int32_t)std::strtol(tokens[2].c_str(), nullptr, 10);
        else if (key == "NCHAN" && tokens.size() > 1)
            t.channels = (int32_t)std::strtol(tokens[1].c_str(), nullptr, 10);
        return;
    }
    if (depth >= 1 && key == "FILE" && tokens.size() > 1 && sourceKind[depth - 1] == 1)
        t.audioFiles.push_back(tokens[1]);
}

bool ReadRppTracks(const std::string& text, std::vector<RppTrack>& tracks)
{
    tracks.clear();
    RppTrackReader reader;
    int depth = -1;
    bool first = true;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        size_t b = 0, e = raw.size();
        while (b < e && (raw[b] == ' ' || raw[b] == '\t' || raw[b] == '\r'))
            b++;
        while (e > b && (raw[e - 1] == ' ' || raw[e - 1] == '\t' || raw[e - 1] == '\n' || raw[e - 1] == '\r'))
            e--;
        if (b == e)
            continue;
        const std::string line = raw.substr(b, e - b);
        if (first) {
            first = false;
            if (line.rfind("<REAPER_PROJECT", 0) != 0)
                return false;
        }
        if (line[0] == '<') {
            depth++;
            reader.Line(depth, RppTokens(line.substr(1)), true);
        } else if (line == ">") {
            depth--;
        } else if (line[0] != '|') {
            reader.Line(depth + 1, RppTokens(line), false);
        }
    }
    tracks = std::move(reader.tracks);
    return !first;
}

int RppLaneFormat(const RppTrack& track, const std::string& projectDir)
{
    if (track.channels > 7)
        return 3;
    if (track.channels >= 6)
        return 2;
    int opened = 0;
    for (const std::string& f : track.audioFiles) {
        std::filesystem::path p(f);
        if (!p.has_root_directory() && !projectDir.empty())
            p = std::filesystem::path(projectDir) / p;
        if (!TrackListIsRegularFile(p.string(), nullptr))
            continue;
        SF_INFO info = {};
        SNDFILE* sf = sf_open(p.string().c_str(), SFM_READ, &info);
        if (!sf)
            continue;
        sf_close(sf);
        opened++;
        if (info.channels != 1)
            return 1; // one that is not mono settles it
    }
    return opened > 0 ? 0 : 1;
}

const char* TrackFormatWord(int fmt)
{
    switch (fmt) {
    case 0: return "mono";
    case 2: return "5.1";
    case 3: return "7.1";
    default: return "stereo";
    }
}

std::vector<ImportedBusDecl> TrackListFromLines(const std::vector<std::string>& lines, bool& found)
{
    std::vector<ImportedBusDecl> out;
    if (g_trackListLinesReader)
        out = g_trackListLinesReader(lines);
    found = !out.empty();
    return out;
}

std::vector<ImportedBusDecl> RppFoldersToDecls(const std::vector<RppTrack>& tracks,
                                               const std::function<int(const RppTrack&)>& laneFormat)
{
    std::vector<ImportedBusDecl> out;
    std::vector<std::string> plain;
    std::vector<TrackListLane> lanes;
    std::string folder;
    bool open = false;
    int d = 0;
    auto flush = [&]() {
        bool found = false;
        std::vector<ImportedBusDecl> more = TrackListFromLines(plain, found);
        out.insert(out.end(), more.begin(), more.end());
        plain.clear();
    };
    for (const RppTrack& t : tracks) {
        const int c = t.folderDepth;
        const int b = d;
        if (b == 0 && c >= 1) {
            flush();
            folder = t.name;
            lanes.clear();
            open = true;
        } else if (b == 0) {
            const bool videoOnly = t.videoSources > 0 && t.audioFiles.empty();
            if (!t.name.empty() && !videoOnly)
                plain.push_back(t.name + "\t" + TrackFormatWord(laneFormat(t)));
        } else if (c < 1) {
            TrackListLane lane;
            lane.fmt = laneFormat(t);
            lane.label = TrackListLaneLabel(t.name);
            if (TrackListLower(lane.label) == TrackListLower(folder))
                lane.label.clear();
            lanes.push_back(lane);
        } // a folder inside a folder: its children become lanes of the open one
        // Clamp so a malformed depth change cannot overflow.
        const long next = (long)b + (long)c;
        d = (int)std::clamp(next, 0L, 1000000L);
        if (open && next < 1) {
            out.push_back(TrackListCloseFolder(folder, lanes));
            open = false;
            lanes.clear();
        }
    }
    if (open)
        out.push_back(TrackListCloseFolder(folder, lanes));
    flush();
    return out;
}

BusTemplate DeclsToTemplate(const std::vector<ImportedBusDecl>& decls, const std::string& name)
{
    BusTemplate t;
    t.name = name;
    const int count = (int)std::min(decls.size(), (size_t)BusTemplate::kMaxBuses);
    t.busCount = count;
    for (int i = 0; i < BusTemplate::kMaxBuses; i++)
        t.busOrder[i] = i;
    const int last = count > 0 ? count - 1 : 0;
    const int second = count > 1 ? 1 : 0;
    const int homes[BusTemplate::kShapes] = {0, second, second, last, 0, 0, last}; // Spot Bloom Contour Fill Scatter Clip Bed
    for (int s = 0; s < BusTemplate::kShapes; s++)
        t.shapeHome[s] = homes[s];
    for (int i = 0; i < count; i++) {
        BusTemplate::Bus& bus = t.buses[i];
        SetFixedText(bus.name, decls[(size_t)i].name);
        bus.targetLUFS = -24.0f;
        bus.colorIdx = 100 + Col::PickedBusColorInOrder(i);
        const int g = (int)std::min(decls[(size_t)i].groups.size(), (size_t)BusTemplate::kMaxSlots);
        bus.slotCount = g;
        for (int k = 0; k < g; k++)
            bus.slots[k] = decls[(size_t)i].groups[(size_t)k];
    }
    return t;
}

std::vector<ImportedBusDecl> ReadTrackListFile(const std::string& path)
{
    std::string text;
    if (!ImportText::Read(path, text))
        return {};
    const std::filesystem::path p(path);
    if (TrackListLower(p.extension().string()) == ".rpp") {
        std::vector<RppTrack> tracks;
        if (!ReadRppTracks(text, tracks))
            return {};
        const std::string dir = p.parent_path().string();
        return RppFoldersToDecls(tracks, [&](const RppTrack& t) { return RppLaneFormat(t, dir); });
    }
    std::vector<std::string> lines;
    ImportText::LineCursor cursor{text};
    std::string_view line;
    while (cursor.Next(line))
        lines.emplace_back(line);
    bool found = false;
    return TrackListFromLines(lines, found);
}
