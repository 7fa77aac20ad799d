/*
 * Checks a finished clip table, and the multichannel plan when there is one, and returns what it
 * finds as text without changing either. Column sizes come first, since later checks index by row;
 * then each row is held against its file, and rows sharing a track and key are compared with the
 * first of their group.
 */
#include "export/aaf/AAFClipTable.h"

#include <map>
#include <utility>

std::vector<std::string> AAFClipTableFaults(const AAFClipTable& t, const AAFMultichannelPlan* plan, bool afterLayout)
{
    std::vector<std::string> faults;
    const size_t rows = t.files.size();
    // Fades, automation and gains are left out because writers accept missing entries there.
    const std::pair<const char*, size_t> columns[] = {
        {"clipNames", t.clipNames.size()},         {"starts", t.starts.size()},
        {"lengths", t.lengths.size()},             {"sourceOffsets", t.sourceOffsets.size()},
        {"fileLengths", t.fileLengths.size()},     {"tracks", t.tracks.size()},
    };
    bool whole = true;
    for (const auto& c : columns)
        if (c.second != rows) {
            faults.push_back(std::string(c.first) + " has " + std::to_string(c.second) + " entries for " +
                             std::to_string(rows) + " rows");
            whole = false;
        }
    // The row checks below index every required column.
    if (!whole)
        return faults;

    // With a file of 1000 frames and a length of 900, offset 101 still passes and 102 is a fault.
    for (size_t i = 0; i < rows; i++) {
        const std::string row = "row " + std::to_string(i);
        if (t.tracks[i] < 0)
            faults.push_back(row + ": track " + std::to_string(t.tracks[i]));
        // The one frame of slack is the clip loop's rounding of the end.
        if (t.sourceOffsets[i] < 0 || t.sourceOffsets[i] > t.fileLengths[i] + 1 - t.lengths[i])
            faults.push_back(row + ": clip past its file (offset " + std::to_string(t.sourceOffsets[i]) + ", length " +
                             std::to_string(t.lengths[i]) + ", file " + std::to_string(t.fileLengths[i]) + ")");
    }
    if (!plan)
        return faults;

    if (plan->groupKeys.size() > rows || plan->seats.size() > rows)
        faults.push_back("the plan has more keys or seats than the table has rows");
    // first is the row the others are measured against; seatRows counts the rows landing on each
    // seat.
    struct Group {
        size_t first = 0;
        int32_t channels = 0;
        std::vector<int> seatRows;
    };
    // The track is part of the key, so the same group key on two combined tracks makes two groups.
    std::map<std::pair<int32_t, int64_t>, Group> groups;
    for (size_t i = 0; i < rows && i < plan->groupKeys.size(); i++) {
        const int64_t key = plan->groupKeys[i];
        const auto combined = plan->trackChannels.find(t.tracks[i]);
        // Rows with a negative key, or on a track the plan does not combine, belong to no group
        // and are skipped.
        if (key < 0 || combined == plan->trackChannels.end())
            continue;
        const std::string row = "row " + std::to_string(i);
        auto [at, fresh] = groups.try_emplace({t.tracks[i], key});
        Group& g = at->second;
        if (fresh) {
            g.first = i;
            g.channels = combined->second;
            g.seatRows.assign(combined->second > 0 ? (size_t)combined->second : 0, 0);
        } else if (t.starts[i] != t.starts[g.first] || t.lengths[i] != t.lengths[g.first] ||
                   t.sourceOffsets[i] != t.sourceOffsets[g.first]) {
            faults.push_back(row + ": start, length or source offset unlike row " + std::to_string(g.first) +
                             " of its group");
        }
        // A row past the end of the seats reads as seat 0, the same value the export pads with.
        // The range check must come before the count, which indexes by seat.
        const int32_t seat = i < plan->seats.size() ? plan->seats[i] : 0;
        if (seat < 0 || seat >= g.channels)
            faults.push_back(row + ": seat " + std::to_string(seat) + " outside its track's " +
                             std::to_string(g.channels) + " channels");
        else
            g.seatRows[(size_t)seat]++;
    }
    // Before layout an empty seat is normal, so it counts as a fault only afterwards. A group on a
    // track of 6 channels with rows on seats 0 and 1 would then give four lines, for seats 2 to 5.
    if (afterLayout)
        for (const auto& [id, g] : groups)
            for (size_t s = 0; s < g.seatRows.size(); s++)
                if (g.seatRows[s] == 0)
                    faults.push_back("track " + std::to_string(id.first) + ", key " + std::to_string(id.second) +
                                     ": seat " + std::to_string(s) + " has no row");
    return faults;
}
