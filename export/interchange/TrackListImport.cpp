/*
 * Turns REAPER projects, Pro Tools session texts and plain lists into bus declarations, and
 * declarations into a bus template. ReadTrackListFile picks the way by extension. A project goes
 * through ReadRppTracks, where RppTrackReader gathers tracks line by line, then through
 * RppFoldersToDecls, which walks them with a running folder depth. Other text is cut into lines
 * for TrackListFromLines, which makes rows of names and joins neighbours with the same key. REAPER
 * tracks outside a folder are rewritten as such lines, so both ways share those naming rules.
 * Order matters throughout, since buses and groups are runs of neighbours.
 */
#include "export/interchange/TrackListImport.h"

#include "export/interchange/ImportText.h"
#include "model/SoundFile.h"
#include "model/TrackLayout.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace {

// Works byte by byte, so the result is as long as the input and positions in it fit the original;
// TrackListRowOf relies on that. The cast keeps negative chars out of tolower, which is undefined
// for them.
std::string TrackListLower(std::string s)
{
    for (char& c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

// Trailing white space and digits, then trailing blanks, dashes, dots and
// underscores: "DX 1" and "DX 2" are one lane "DX".
std::string TrackListLaneLabel(const std::string& name)
{
    size_t n = name.size();
    while (n > 0 && std::isspace((unsigned char)name[n - 1]))
        n--;
    while (n > 0 && name[n - 1] >= '0' && name[n - 1] <= '9')
        n--;
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '-' || name[n - 1] == '.' || name[n - 1] == '_'))
        n--;
    return name.substr(0, n);
}

// One child track of a REAPER folder, reduced to its format (0 to 3, as TrackFormatWord reads it)
// and its name without the number.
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
        // Stereo "Amb", stereo "Amb", mono "Amb" gives two slots, n 2 with fmt 1 and n 1 with fmt
        // 0. An equal lane further down starts a new slot, because slots stand for tracks in their
        // order.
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

// Labels are given up before lanes are. If runs by label and format exceed the slot limit, the
// lanes are grouped again by format alone, so a long row of differently named stereo lanes becomes
// one unlabelled slot. If formats alternate so often that this is still too many, the groups past
// the limit are dropped.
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
    // Both state arrays are indexed by depth, so blocks nested past the limit are ignored here.
    if (depth < 0 || depth >= kMaxDepth || tokens.empty())
        return;
    const std::string& key = tokens[0];
    if (opening) {
        // Closing lines are not reported to this handler. A new block therefore wipes what an
        // earlier block at the same depth left behind, or a FILE line could be taken for part of a
        // source that has ended.
        trackAt[depth] = 0;
        sourceKind[depth] = 0;
        if (depth == 1) {
            // Any new direct child of the project ends the current track, so lines inside blocks
            // that are not tracks are not credited to the track before them.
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
            // These kinds still mark the depth as a source, but with 2, so a FILE line in them
            // does not reach audioFiles and is not opened later to learn the format.
            sourceKind[depth] = 2;
        } else {
            sourceKind[depth] = 1;
        }
        return;
    }
    if (current < 0)
        return;
    RppTrack& t = tracks[(size_t)current];
    // A plain line carries the depth of its enclosing block plus one, so depth 2 is directly
    // inside TRACK. A NAME deeper down, such as an item's, must not replace the track's name.
    if (depth == 2 && trackAt[1]) {
        if (key == "NAME")
            t.name = tokens.size() > 1 ? tokens[1] : std::string();
        else if (key == "ISBUS" && tokens.size() > 2)
            t.folderDepth = (int32_t)std::strtol(tokens[2].c_str(), nullptr, 10);
        else if (key == "NCHAN" && tokens.size() > 1)
            t.channels = (int32_t)std::strtol(tokens[1].c_str(), nullptr, 10);
        return;
    }
    // sourceKind is read at depth - 1, the block that holds this line. With a source nested in
    // another source, the inner one decides.
    if (depth >= 1 && key == "FILE" && tokens.size() > 1 && sourceKind[depth - 1] == 1)
        t.audioFiles.push_back(tokens[1]);
}

bool ReadRppTracks(const std::string& text, std::vector<RppTrack>& tracks)
{
    tracks.clear();
    RppTrackReader reader;
    // Starts at -1 so that the project's own opening line gets depth 0, a TRACK depth 1 and the
    // lines in it depth 2, as RppTrackReader expects.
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
            // Surplus closing lines can take the depth below zero; Line then ignores what follows
            // until the depth is back in range.
            depth--;
        } else if (line[0] != '|') {
            // Lines that start with a bar are skipped as text content, so their words are not read
            // as keys.
            reader.Line(depth + 1, RppTokens(line), false);
        }
    }
    tracks = std::move(reader.tracks);
    // Text with nothing but blank lines never cleared first, so it counts as no project.
    return !first;
}

int RppLaneFormat(const RppTrack& track, const std::string& projectDir, int* probesLeft)
{
    // The channel count is tested before any file is opened, so wide tracks cost nothing from the
    // probe budget.
    if (track.channels > 7)
        return 3;
    if (track.channels >= 6)
        return 2;
    int opened = 0;
    for (const std::string& f : track.audioFiles) {
        if (probesLeft) {
            if (*probesLeft <= 0)
                break;
            (*probesLeft)--;
        }
        std::filesystem::path p(f);
        // A path that has a root directory is used as it stands. Others are resolved against the
        // project's folder, not the working directory.
        if (!p.has_root_directory() && !projectDir.empty())
            p = std::filesystem::path(projectDir) / p;
        const SoundFileReader sf(p.string());
        if (!sf.sf)
            continue;
        opened++;
        if (sf.info.channels != 1)
            return 1; // one that is not mono settles it
    }
    return opened > 0 ? 0 : 1;
}

// RppFoldersToDecls writes these words after a tab and TrackListRowOf compares against the same
// four, so a word changed here must change there too; otherwise the format is lost and the track
// reads as mono.
const char* TrackFormatWord(int fmt)
{
    switch (fmt) {
    case 0: return "mono";
    case 2: return "5.1";
    case 3: return "7.1";
    default: return "stereo";
    }
}

namespace {

bool TrackListBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the caller's text, which must outlive it.
std::string_view TrackListTrim(std::string_view s)
{
    while (!s.empty() && TrackListBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && TrackListBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The format of a format word (already lower-cased), -1 for any other word.
int TrackListFormatWord(std::string_view w)
{
    static const char* const kWords[] = {"mono", "stereo", "lcr", "quad", "5.0", "5.1", "6.0", "6.1",
                                         "7.0", "7.1", "7.1.2", "7.1.4", "9.1.4", "9.1.6"};
    // Runs parallel to kWords, one format per word in the same order. Layouts without a format of
    // their own fold into a wider or narrower one: "quad" gives 2, "7.1.4" gives 3.
    static const int kFormats[] = {0, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3};
    for (size_t i = 0; i < sizeof(kWords) / sizeof(kWords[0]); i++)
        if (w == kWords[i])
            return kFormats[i];
    return -1;
}

// The letters of a line, upper-cased, so "T R A C K  L I S T I N G" reads
// as TRACKLISTING whatever the spacing.
std::string TrackListSectionKey(std::string_view line)
{
    std::string k;
    for (char c : line)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            k += (char)std::toupper((unsigned char)c);
    return k;
}

// Tests for the tag in any case after leading blanks. rest may be null for a plain test; it is set
// only on success, to an untrimmed view into line.
bool TrackListIsPtTrackLine(std::string_view line, std::string_view* rest)
{
    static constexpr std::string_view kTag = "track name:";
    size_t b = 0;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t'))
        b++;
    if (line.size() - b < kTag.size())
        return false;
    for (size_t i = 0; i < kTag.size(); i++)
        if ((char)std::tolower((unsigned char)line[b + i]) != kTag[i])
            return false;
    if (rest)
        *rest = line.substr(b + kTag.size());
    return true;
}

// A Pro Tools session text opens with its "SESSION NAME:" line.
bool TrackListIsSessionText(const std::vector<std::string>& lines)
{
    static constexpr std::string_view kTag = "session name:";
    for (const std::string& line : lines) {
        const std::string_view t = TrackListTrim(line);
        if (t.empty())
            continue;
        // The first line that is not blank decides alone; the tag further down does not count.
        if (t.size() < kTag.size())
            return false;
        for (size_t i = 0; i < kTag.size(); i++)
            if ((char)std::tolower((unsigned char)t[i]) != kTag[i])
                return false;
        return true;
    }
    return false;
}

bool TrackListNameSep(char c) { return c == ' ' || c == '-' || c == '_'; }

// What one name yields. Rows with equal key form a bus, and lane becomes the label of their slot.
// channel is the index in the suffix table and format is 0 to 3; both are -1 when the name gave
// none.
struct TrackListRow {
    std::string key;
    std::string lane;
    int32_t channel = -1;
    int32_t format = -1;
};

// Peels a name from its end, and the order counts: format in parentheses, repeated format word,
// channel suffix, lane number, and last the split into bus and lane. "Dialog 2.L" loses ".L" first
// (channel 0), which uncovers the 2, and ends as key "Dialog". plain tells whether field may give
// a format; parentheses win over it.
TrackListRow TrackListRowOf(std::string name, std::string_view field, bool plain)
{
    TrackListRow row;
    // A format in parentheses at the end: "Amb (quad)".
    if (name.size() >= 3 && name.back() == ')') {
        const size_t open = name.rfind('(');
        // An opening bracket at position 0 is left alone, since "(quad)" would otherwise lose its
        // whole name.
        if (open != std::string::npos && open >= 1) {
            const std::string word =
                TrackListLower(std::string(TrackListTrim(std::string_view(name).substr(open + 1, name.size() - open - 2))));
            const int f = TrackListFormatWord(word);
            if (f >= 0) {
                row.format = f;
                name = std::string(TrackListTrim(std::string_view(name).substr(0, open)));
            }
        }
    }
    if (plain && row.format < 0) {
        const std::string w = TrackListLower(std::string(field));
        row.format = w == "mono" ? 0 : w == "stereo" ? 1 : w == "5.1" ? 2 : w == "7.1" ? 3 : -1;
    }
    // A last word that repeats the format is dropped; it never sets one, so
    // "Dialog stereo" without a tab stays a mono track named so.
    size_t sep = std::string::npos;
    for (size_t i = name.size(); i-- > 1;)
        if (TrackListNameSep(name[i])) {
            sep = i;
            break;
        }
    if (sep != std::string::npos) {
        const int f = TrackListFormatWord(TrackListLower(name.substr(sep + 1)));
        // A row without a format counts as mono here, so "Dialog mono" becomes "Dialog" even
        // without a tab, and "Amb stereo" with the field "stereo" becomes "Amb".
        if (f >= 0 && f == (row.format < 0 ? 0 : row.format)) {
            size_t n = sep;
            while (n > 0 && TrackListNameSep(name[n - 1]))
                n--;
            if (n > 0) // "--mono" keeps its name rather than declare a bus with none
                name.resize(n);
        }
    }
    // The position in this table is the channel number stored in the row. The dot is part of each
    // suffix, so ".lfe" and ".l" cannot be confused, and the length test below keeps a name that
    // is nothing but a suffix.
    static const char* const kSuffixes[] = {".l", ".r", ".c", ".lfe", ".ls", ".rs", ".lrs", ".rrs"};
    const std::string lower = TrackListLower(name);
    for (int32_t c = 0; c < 8; c++) {
        const size_t len = std::strlen(kSuffixes[c]);
        if (lower.size() > len && lower.compare(lower.size() - len, len, kSuffixes[c]) == 0) {
            row.channel = c;
            name.resize(name.size() - len);
            break;
        }
    }
    size_t n = name.size();
    while (n > 0 && name[n - 1] >= '0' && name[n - 1] <= '9')
        n--;
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '-' || name[n - 1] == '.' || name[n - 1] == '_'))
        n--;
    row.key = std::string(TrackListTrim(std::string_view(name).substr(0, n)));
    // The number taken off is a lane's ("Dialog 2"). A name that is a number
    // all through ("12", "5.50") has no lane number: it stays whole rather
    // than become the bus "5".
    bool numberOnly = true;
    for (char c : row.key)
        if (!(c >= '0' && c <= '9') && c != ' ' && c != '-' && c != '.' && c != '_')
            numberOnly = false;
    // An empty key passes the test as well, so "12", stripped down to nothing, gets its full name
    // back.
    if (numberOnly)
        row.key = name;
    // "BG 1 Birds": the bus is "BG 1", the lane "Birds".
    size_t end = row.key.size();
    bool last = true;
    // Walks the words from the right to the first one ending in a digit. "BG 1 Birds" passes
    // "Birds", stops at "1" and splits after it. If that word is the last one, nothing follows to
    // name a lane and the key stays whole.
    while (end > 0) {
        const size_t sp = row.key.rfind(' ', end - 1);
        const size_t start = sp == std::string::npos ? 0 : sp + 1;
        if (end > start && row.key[end - 1] >= '0' && row.key[end - 1] <= '9') {
            if (!last) {
                row.lane = std::string(TrackListTrim(std::string_view(row.key).substr(end)));
                row.key = std::string(TrackListTrim(std::string_view(row.key).substr(0, end)));
            }
            break;
        }
        last = false;
        if (sp == std::string::npos)
            break;
        end = sp;
    }
    return row;
}

// Makes the slots of one bus from its n neighbouring rows; n must be at least 1 because the first
// row is read at once. That row also chooses the way: a channel suffix without a format means
// single-channel tracks to be joined, anything else means runs of equal format and lane.
std::vector<TrackSlot> TrackListSlotsOf(const TrackListRow* rows, size_t n)
{
    std::vector<TrackSlot> slots;
    if (rows[0].format < 0 && rows[0].channel >= 0) {
        // p is the distance to the next row with the first row's channel, or n if there is none.
        // Rows .L .R .L .R give p 2 and n 4, so two stereo tracks. Six different suffixes give p 6
        // and one 5.1 track. Rows .L .R .C give p 3, which matches no format, and stay three mono
        // tracks.
        size_t p = n;
        for (size_t i = 1; i < n; i++)
            if (rows[i].channel == rows[0].channel) {
                p = i;
                break;
            }
        TrackSlot s;
        s.n = (int32_t)n;
        s.fmt = 0;
        if (p == 2 && n % 2 == 0) {
            s.n = (int32_t)(n / 2);
            s.fmt = 1;
        } else if (p == 6 && n % 6 == 0) {
            s.n = (int32_t)(n / 6);
            s.fmt = 2;
        } else if (p == 8 && n % 8 == 0) {
            s.n = (int32_t)(n / 8);
            s.fmt = 3;
        }
        slots.push_back(s);
        return slots;
    }
    size_t i = 0;
    // Rows left over once the slot limit is reached are dropped.
    while (i < n && slots.size() < (size_t)TrackLayout::kMaxSlots) {
        const int32_t fmt = rows[i].format < 0 ? 0 : rows[i].format;
        size_t j = i + 1;
        while (j < n && (rows[j].format < 0 ? 0 : rows[j].format) == fmt && rows[j].lane == rows[i].lane)
            j++;
        TrackSlot s;
        s.n = (int32_t)(j - i);
        s.fmt = fmt;
        ImportText::CopyField(s.label, rows[i].lane);
        slots.push_back(s);
        i = j;
    }
    return slots;
}

} // namespace

std::vector<ImportedBusDecl> TrackListFromLines(const std::vector<std::string>& lines, bool& found)
{
    // The track listing of a Pro Tools session text; the whole file otherwise.
    size_t from = 0, to = lines.size();
    for (size_t i = 0; i < lines.size(); i++)
        if (TrackListSectionKey(lines[i]) == "TRACKLISTING") {
            from = i + 1;
            for (size_t j = from; j < lines.size(); j++) {
                const std::string k = TrackListSectionKey(lines[j]);
                if (k == "MARKERSLISTING" || k == "PLUGINSLISTING") {
                    to = j;
                    break;
                }
            }
            break;
        }
    bool proTools = false;
    // Looks only inside the listing when a heading was found. Without one the range is the whole
    // text, so track name lines are recognised there too.
    for (size_t i = from; i < to && !proTools; i++)
        proTools = TrackListIsPtTrackLine(lines[i], nullptr);
    // A session text whose listing is empty or cut off holds no track names:
    // read plainly, its header lines and clip rows would become busses.
    if (!proTools && TrackListIsSessionText(lines)) {
        found = false;
        return {};
    }

    std::vector<TrackListRow> rows;
    if (proTools) {
        for (size_t i = from; i < to; i++) {
            std::string_view rest;
            if (!TrackListIsPtTrackLine(lines[i], &rest))
                continue;
            const std::string_view name = TrackListTrim(rest);
            // A plain list's format field does not exist here, so only a format in parentheses can
            // set one.
            if (!name.empty())
                rows.push_back(TrackListRowOf(std::string(name), {}, false));
        }
    } else {
        for (const std::string& line : lines) {
            const size_t tab = line.find('\t');
            const std::string_view whole(line);
            const std::string_view name = TrackListTrim(whole.substr(0, tab));
            const std::string_view field = tab == std::string::npos ? std::string_view() : TrackListTrim(whole.substr(tab + 1));
            if (name.empty() || name[0] == '#')
                continue;
            rows.push_back(TrackListRowOf(std::string(name), field, true));
        }
    }

    std::vector<ImportedBusDecl> out;
    size_t i = 0;
    while (i < rows.size()) {
        size_t j = i + 1;
        // Only neighbours join: DX, DX, FX, DX gives three declarations, two of them named DX.
        while (j < rows.size() && rows[j].key == rows[i].key)
            j++;
        ImportedBusDecl d;
        d.name = rows[i].key;
        d.groups = TrackListSlotsOf(&rows[i], j - i);
        out.push_back(std::move(d));
        i = j;
    }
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
    // Turns the top-level tracks gathered so far into declarations. It runs before a folder opens
    // and once at the end, which keeps buses in file order; tracks on either side of a folder are
    // therefore not joined.
    auto flush = [&]() {
        bool found = false;
        std::vector<ImportedBusDecl> more = TrackListFromLines(plain, found);
        out.insert(out.end(), more.begin(), more.end());
        plain.clear();
    };
    for (const RppTrack& t : tracks) {
        const int c = t.folderDepth;
        // The depth before this track, as its own change applies only to the tracks after it. With
        // changes +1, 0, -1 the depths seen are 0, 1, 1: the first opens the folder, and the third
        // is still a lane of it though it closes it.
        const int b = d;
        if (b == 0 && c >= 1) {
            flush();
            folder = t.name;
            lanes.clear();
            open = true;
        } else if (b == 0) {
            // A track that holds nothing but video is left out, so the picture does not become a
            // bus.
            const bool videoOnly = t.videoSources > 0 && t.audioFiles.empty();
            if (!t.name.empty() && !videoOnly)
                plain.push_back(t.name + "\t" + TrackFormatWord(laneFormat(t)));
        } else if (c < 1) {
            TrackListLane lane;
            lane.fmt = laneFormat(t);
            lane.label = TrackListLaneLabel(t.name);
            // A label that only repeats the folder's name says nothing new, so "DX 1" and "DX 2"
            // in folder "DX" form a group without a label.
            if (TrackListLower(lane.label) == TrackListLower(folder))
                lane.label.clear();
            lanes.push_back(lane);
        } // a folder inside a folder: its children become lanes of the open one
        // Clamp so a malformed depth change cannot overflow.
        const long next = (long)b + (long)c;
        d = (int)std::clamp(next, 0L, 1000000L);
        // Must come after the lane was added, or the last child, which carries the closing change,
        // would be missing. A change that closes several levels at once ends here too.
        if (open && next < 1) {
            out.push_back(TrackListCloseFolder(folder, lanes));
            open = false;
            lanes.clear();
        }
    }
    // A project may end with its folder still open; its lanes are kept.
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
    // The order is filled for the full array, past busCount too, so each entry is a distinct valid
    // index.
    for (int i = 0; i < BusTemplate::kMaxBuses; i++)
        t.busOrder[i] = i;
    // Both indices fall back to 0 when there are too few buses, so no shape points past the last
    // one. Three buses give homes 0, 1, 1, 2, 0, 0, 2; a single bus gives all zeros.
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

std::vector<ImportedBusDecl> ImportReaperTrackList(const std::string& path, bool& found, int* probed)
{
    found = false;
    if (probed)
        *probed = 0;
    std::string text;
    if (!ImportText::Read(path, text))
        return {};
    // The mark has to go first, because ReadRppTracks wants the project tag at the very start of
    // the first line.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    std::vector<RppTrack> tracks;
    if (!ReadRppTracks(text, tracks))
        return {};
    const std::string dir = std::filesystem::path(path).parent_path().string();
    // One budget for the whole import: the lambda passes the same counter for each track, and what
    // is gone from it at the end is the number of attempts.
    int left = kRppMaxFileProbes;
    std::vector<ImportedBusDecl> out =
        RppFoldersToDecls(tracks, [&](const RppTrack& t) { return RppLaneFormat(t, dir, &left); });
    if (probed)
        *probed = kRppMaxFileProbes - left;
    found = !out.empty();
    return out;
}

std::vector<ImportedBusDecl> ReadTrackListFile(const std::string& path)
{
    bool found = false;
    if (TrackListLower(std::filesystem::path(path).extension().string()) == ".rpp")
        return ImportReaperTrackList(path, found);
    std::string text;
    if (!ImportText::Read(path, text))
        return {};
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    // Converted before the lines are cut, so names enter the declarations as UTF-8.
    if (!Utf8Text::IsValid(text))
        text = ImportText::MacRomanToUtf8(text);
    std::vector<std::string> lines;
    ImportText::LineCursor cursor{text};
    std::string_view line;
    while (cursor.Next(line))
        lines.emplace_back(line);
    return TrackListFromLines(lines, found);
}
