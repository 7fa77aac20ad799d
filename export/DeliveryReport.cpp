// The delivery report: the plain-text account of a fitted plan that the
// export writes beside the delivered files.
#include "export/DeliveryFit.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace DeliveryFit {

// Every line goes through one 512-byte buffer, so a longer line is cut at 511 bytes.
static void ReportLine(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends the formatted text to out and leaves the line break to the caller, so one call can hold
// part of a line or several lines.
static void ReportLine(std::string& out, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, not what fitted. A 600-character
    // line gives n = 600, and the min keeps the append to the 511 characters in the buffer. An
    // empty result or a format error adds nothing.
    if (n > 0)
        out.append(line, std::min((size_t)n, sizeof line - 1));
}

// Reads the declarations from input, the layout before the fit, and the outcome from plan. lanes
// and laneUsed run in parallel: entry c of laneUsed is the number of tracks used in lane c.
std::string DeliveryReport(const FitPlan& plan, const TrackLayout& input, const std::vector<LaneClass>& lanes,
                           const std::vector<int32_t>& laneUsed)
{
    std::string out;
    const int32_t busCount = std::clamp(input.busCount, 0, TrackLayout::kMaxBuses);
    int32_t declaring = 0;
    for (int32_t j = 0; j < busCount; j++)
        if (input.buses[j].slotCount > 0)
            declaring++;
    // The two endings change together: "1 bus declares" against "2 busses declare".
    ReportLine(out, "Delivery: %d bus%s declare%s tracks\n", declaring, declaring == 1 ? "" : "ses",
               declaring == 1 ? "s" : "");
    const int32_t folds = (int32_t)plan.foldGroups.size();
    ReportLine(out, "Session %d tracks -> delivery %d tracks, %d fold%s\n\n", plan.sessionTracks, plan.deliveryTracks,
               folds, folds == 1 ? "" : "s");
    ReportLine(out, "Busses\n");
    for (int32_t j = 0; j < busCount; j++) {
        const TrackLayout::Bus& bus = input.buses[j];
        // The name is a fixed-size array that may be filled to its last byte, so strnlen bounds
        // the read instead of relying on a terminator.
        const std::string name(bus.name, strnlen(bus.name, sizeof bus.name));
        if (bus.slotCount > 0) {
            std::string declared;
            const int32_t slots = std::min(bus.slotCount, (int32_t)TrackLayout::kMaxSlots);
            for (int32_t k = 0; k < slots; k++) {
                if (k > 0)
                    declared += " + ";
                declared += std::to_string(bus.slots[k].n) + " " + FormatName(bus.slots[k].fmt);
            }
            int32_t used = 0;
            // A bus can own several lanes, so their used counts are summed. The double bound stops
            // at the shorter of the two lists.
            for (size_t c = 0; c < lanes.size() && c < laneUsed.size(); c++)
                if (lanes[c].bus == j)
                    used += laneUsed[c];
            ReportLine(out, "  %-20s declares %-24s  %d used\n", name.c_str(), declared.c_str(), used);
        } else {
            // A bus without slots has no declaration to show, so its track count comes from the
            // fitted layout.
            const int32_t tracks = plan.layout.BusTracks(j);
            ReportLine(out, "  %-20s free  (%d track%s, as the session)\n", name.c_str(), tracks,
                       tracks == 1 ? "" : "s");
        }
    }
    if (!plan.foldGroups.empty()) {
        ReportLine(out, "\nFolds\n");
        const int32_t total = (int32_t)plan.results.size();
        for (const FoldGroup& g : plan.foldGroups) {
            // compIndex and the members index the same plan.results list. A group without members
            // or with a comp outside the list is left out, and a bad member index drops just that
            // line.
            if (g.members.empty() || g.compIndex < 0 || g.compIndex >= total)
                continue;
            ReportLine(out, "  %s  (%s, %d layers)\n", plan.results[(size_t)g.compIndex].name.c_str(),
                       g.kind ? g.kind : "", (int)g.members.size());
            for (int32_t m : g.members) {
                if (m < 0 || m >= total)
                    continue;
                const ResultBlock& r = plan.results[(size_t)m];
                ReportLine(out, "      %-40s  %7.2fs  %5.2fs\n", r.name.c_str(), r.startTime, r.duration);
            }
        }
        ReportLine(out, "\nEvery folded clip carries the record of its members, so Unbounce to\nSource opens it "
                        "back into them - in the project, or from\nthe exported BWAV after a round trip through Pro "
                        "Tools.\n");
    }
    if (plan.notPlaced > 0)
        ReportLine(out,
                   "\n*** WARNING: %d layer%s could not be placed and are NOT in this\ndelivery. Raise the "
                   "declaration on the bus that is full, or bounce\nevents together on the timeline.\n",
                   plan.notPlaced, plan.notPlaced == 1 ? "" : "s");
    return out;
}

} // namespace DeliveryFit
