// The conform history reader over any text: what it accepts is a map fit to
// cut and the review may search (frame counts within the cap, regions in
// order, no range reversed or past its movie), and it writes back and reads
// again to the same regions.
#include "conform/ConformHistory.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace PictureConform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text((const char*)data, size);
    ConformMap map;
    double off = 0.0, old = 0.0;
    if (!ConformFromHistory(text, map, off, &old))
        return 0;
    if (map.fps.num < 1 || map.fps.den < 1)
        std::abort();
    const int32_t oldFrames = map.oldMovie.frames, newFrames = map.newMovie.frames;
    if (oldFrames < 0 || oldFrames > 50000000 || newFrames < 0 || newFrames > 50000000)
        std::abort();
    int32_t last = 0;
    for (const Region& r : map.regions) {
        if (r.newStart < last || r.newEnd < r.newStart || r.newEnd > newFrames)
            std::abort();
        if (r.oldStart < 0 || r.oldEnd < r.oldStart || r.oldEnd > oldFrames)
            std::abort();
        last = r.newEnd;
    }
    for (const Removed& r : map.removed)
        if (r.oldStart < 0 || r.oldEnd < r.oldStart || r.oldEnd > oldFrames)
            std::abort();
    for (const ChangePoint& c : map.changePoints)
        if (c.newFrame < 0 || c.newFrame > newFrames || c.oldStart < 0 || c.oldEnd < c.oldStart || c.oldEnd > oldFrames)
            std::abort();

    ConformMap again;
    double off2 = 0.0, old2 = 0.0;
    if (!ConformFromHistory(ConformHistoryText(map, off, old, "when"), again, off2, &old2))
        std::abort();
    if (again.regions.size() != map.regions.size() || again.removed.size() != map.removed.size() ||
        again.changePoints.size() != map.changePoints.size())
        std::abort();
    for (size_t i = 0; i < map.regions.size(); i++)
        if (again.regions[i].type != map.regions[i].type || again.regions[i].newStart != map.regions[i].newStart ||
            again.regions[i].newEnd != map.regions[i].newEnd)
            std::abort();
    return 0;
}
