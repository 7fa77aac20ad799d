/*
 * Turns an event's conform flags into a list of reasons and a coloured mark on its sync line. The
 * text is built in table order, then the two leading reasons are put in front; both colours hang
 * on a single bit. Nothing is stored between calls, so the lane has to pass the same sync x and
 * bar span to the drawing and the hit test for them to agree.
 */
#include "ui/timeline/ConformBadge.h"

#include <cmath>

namespace {

struct ConformReasonRow {
    int32_t bit;
    const char* text;
};

// The reasons listed in bit order; 0x080 and 0x200 go in front.
const ConformReasonRow kConformReasonsInOrder[] = {
    {0x001, "runs across a changed edit"},
    {0x002, "its shot was replaced at a different length"},
    {0x004, "timing uncertain in a near-still shot"},
    {0x008, "the action may differ (another take?)"},
    {0x010, "its shot was replaced"},
    {0x020, "outside the old picture"},
    {0x040, "its picture appears more than once in the new cut"},
    {0x100, "the EDL says otherwise"},
};

constexpr int32_t kConformPictureRemoved = 0x080;
constexpr int32_t kConformSceneSplit = 0x200;

// Adds the separator only when there is text already, so a lone reason has no trailing comma.
void PutConformReasonInFront(std::string& text, const char* reason)
{
    std::string front = reason;
    if (!text.empty())
        front += ", " + text;
    text = std::move(front);
}

} // namespace

std::string ConformCheckReasons(int32_t flags)
{
    std::string text;
    for (const ConformReasonRow& r : kConformReasonsInOrder) {
        if (!(flags & r.bit))
            continue;
        if (!text.empty())
            text += ", ";
        text += r.text;
    }
    // The later call ends up first, so this order matters: 0x001, 0x080 and 0x200 together read
    // picture removed, scene split, changed edit.
    if (flags & kConformSceneSplit)
        PutConformReasonInFront(text, "its scene was split by the new cut");
    if (flags & kConformPictureRemoved)
        PutConformReasonInFront(text, "its picture was removed");
    return text;
}

ImU32 ConformBadgeHeadColour(int32_t flags)
{
    return (flags & kConformPictureRemoved) ? IM_COL32(222, 78, 66, 210) : IM_COL32(232, 190, 60, 225);
}

ImU32 ConformBadgeLineColour(int32_t flags)
{
    // The head's hues at a lower alpha.
    return (flags & kConformPictureRemoved) ? IM_COL32(222, 78, 66, 160) : IM_COL32(232, 190, 60, 160);
}

bool ConformBadgeHit(ImVec2 pointer, float syncX, float barTop, float barBottom)
{
    return std::fabs(pointer.x - syncX) <= 6.0f && pointer.y >= barTop && pointer.y <= barBottom;
}

void DrawConformBadge(ImDrawList* dl, int32_t flags, float syncX, float barTop, float barBottom)
{
    if (flags == 0)
        return;
    // The same corners as the lane's own sync head, so it covers that head; the line starts at the
    // tip, 6 px down.
    dl->AddTriangleFilled(ImVec2(syncX - 5.0f, barTop), ImVec2(syncX + 5.0f, barTop), ImVec2(syncX, barTop + 6.0f),
                          ConformBadgeHeadColour(flags));
    dl->AddLine(ImVec2(syncX, barTop + 6.0f), ImVec2(syncX, barBottom), ConformBadgeLineColour(flags), 1.0f);
}
