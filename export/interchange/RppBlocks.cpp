/*
 * Builds the track, item and movie text of a REAPER project by appending indented lines to one
 * string. RppTrackBlock leaves its block open for the items that follow, while RppItemBlock and
 * RppPictureTrack close what they open. An item's automation becomes a volume envelope only if it
 * departs from unity, and RppThinGainPoints picks the points to write. The GUID maker and the item
 * counter are shared between calls, so call order decides which identifiers an item gets.
 */
#include "export/interchange/RppBlocks.h"

#include "export/interchange/RPPSessionExtras.h"
#include "export/interchange/RppGuidMaker.h"
#include "export/interchange/RppText.h"

#include <algorithm>
#include <cmath>

namespace {

// Appends indent blanks, the pieces and a line feed.
template <typename... Parts>
void RppBlockLine(std::string& out, int indent, const Parts&... parts)
{
    out.append((size_t)indent, ' ');
    (out.append(parts), ...);
    out.push_back('\n');
}

// NaN fails the comparison and becomes 0 as well.
float RppBlockNonNegative(float g) { return g > 0.0f ? g : 0.0f; }

// The floor of 0.001 is -60 dB: it keeps log10 away from zero and makes all quieter levels compare
// as equal.
double RppBlockDb(double g) { return 20.0 * std::log10(std::max(g, 0.001)); }

std::string RppBlockFade(int32_t shape, double seconds, double curve, int rate)
{
    const std::string s = std::to_string(shape);
    // The shape goes into the first and fourth fields, the time into the second and the curve into
    // the sixth.
    return s + " " + RppTime(seconds, rate) + " 0 " + s + " 0 " + RppFixed(curve, 3) + " 0";
}

bool RppBlockHasEnvelope(const AAFClipAutomation& a)
{
    if (!a.present)
        return false;
    // 0.0006 above unity is about 0.005 dB, so tiny deviations from 1 do not produce an envelope.
    for (float g : a.factors)
        if (std::fabs(g - 1.0f) > 0.0006f)
            return true;
    return false;
}

} // namespace

void RppTrackBlock(std::string& out, RppGuidMaker& guids, const std::string& name, float volume, bool muted,
                   uint32_t color, int32_t folderA, int32_t folderB, int32_t channels)
{
    // Drawn once and written twice, so that the TRACK line and TRACKID carry the same identifier.
    const std::string guid = guids.Next();
    // REAPER reads a track's peak colour with red in the low byte.
    uint32_t peak = 16576;
    // Swaps red and blue and sets bit 24: 0x00FF8000 becomes 0x010080FF. The added bit also keeps
    // black-like small values apart from the default above.
    if (color != 0)
        peak = (((color >> 16) & 0xFF) | (color & 0xFF00) | ((color & 0xFF) << 16)) + 0x1000000u;
    RppBlockLine(out, 2, "<TRACK ", guid);
    RppBlockLine(out, 4, "NAME ", RppQuote(name));
    RppBlockLine(out, 4, "PEAKCOL ", std::to_string(peak));
    RppBlockLine(out, 4, "VOLPAN ", RppGain(volume), " 0 -1 -1 1");
    RppBlockLine(out, 4, "MUTESOLO ", muted ? "1" : "0", " 0 0");
    RppBlockLine(out, 4, "ISBUS ", std::to_string(folderA), " ", std::to_string(folderB));
    RppBlockLine(out, 4, "NCHAN ", std::to_string(channels));
    RppBlockLine(out, 4, "TRACKID ", guid);
    RppBlockLine(out, 4, "MAINSEND 1 0");
}

// Works by repeated splitting: within a span it finds the point furthest in dB from the line
// between the span's ends, keeps it if it is more than 0.25 dB off, and treats both halves the
// same way. A span's outcome depends only on its own points, so the order in which the stack
// yields spans does not change the result.
std::vector<int> RppThinGainPoints(const float (&gains)[AAFClipAutomation::kPoints])
{
    constexpr int kLast = AAFClipAutomation::kPoints - 1;
    bool keep[AAFClipAutomation::kPoints] = {};
    keep[0] = keep[kLast] = true;
    // A point's own level is the same in every span it is measured in.
    double pointDb[AAFClipAutomation::kPoints];
    for (int i = 0; i <= kLast; i++)
        pointDb[i] = RppBlockDb(RppBlockNonNegative(gains[i]));
    struct Span {
        int a, b;
    };
    // Each split pushes two spans and shortens both, so the stack never holds
    // more than one span per point.
    Span stack[AAFClipAutomation::kPoints];
    int top = 0;
    stack[top++] = {0, kLast};
    while (top > 0) {
        const Span s = stack[--top];
        if (s.b - s.a < 2)
            continue;
        const double ga = RppBlockNonNegative(gains[s.a]), gb = RppBlockNonNegative(gains[s.b]);
        int best = -1;
        // Starting at the tolerance leaves best at -1 when every point is close enough, which ends
        // the splitting of this span.
        double bestErr = 0.25;
        for (int i = s.a + 1; i < s.b; i++) {
            const double t = (double)(i - s.a) / (double)(s.b - s.a);
            // The line is straight in linear gain and only the error is measured in dB: halfway
            // between gains 1 and 0 it stands at 0.5, about -6 dB.
            const double line = (1.0 - t) * ga + t * gb;
            const double err = std::fabs(pointDb[i] - RppBlockDb(line));
            if (err > bestErr) {
                bestErr = err;
                best = i;
            }
        }
        if (best < 0)
            continue;
        keep[best] = true;
        stack[top++] = {s.a, best};
        stack[top++] = {best, s.b};
    }
    std::vector<int> kept;
    // Collecting from the flags gives ascending indices without duplicates, although spans are
    // split out of order.
    for (int i = 0; i <= kLast; i++)
        if (keep[i])
            kept.push_back(i);
    return kept;
}

// Draws two GUIDs, and a third when an envelope is written, so giving one item automation shifts
// the GUIDs of everything written after it.
void RppItemBlock(std::string& out, int rate, RppGuidMaker& guids, int32_t& iid, const RppItem& item)
{
    RppBlockLine(out, 4, "<ITEM");
    RppBlockLine(out, 6, "POSITION ", RppTime(item.position, rate));
    RppBlockLine(out, 6, "SNAPOFFS 0");
    RppBlockLine(out, 6, "LENGTH ", RppTime(item.length, rate));
    RppBlockLine(out, 6, "LOOP 0");
    RppBlockLine(out, 6, "ALLTAKES 0");
    RppBlockLine(out, 6, "FADEIN ", RppBlockFade(item.fadeInShape, item.fadeIn, item.fadeInCurve, rate));
    RppBlockLine(out, 6, "FADEOUT ", RppBlockFade(item.fadeOutShape, item.fadeOut, item.fadeOutCurve, rate));
    RppBlockLine(out, 6, "MUTE 0 0");
    RppBlockLine(out, 6, "SEL 0");
    // Unlike a track's peak colour, an item's colour keeps red in the high byte.
    if (item.color != 0)
        RppBlockLine(out, 6, "COLOR ", std::to_string((item.color & 0xFFFFFFu) | 0x1000000u));
    RppBlockLine(out, 6, "IGUID ", guids.Next());
    RppBlockLine(out, 6, "IID ", std::to_string(iid++));
    RppBlockLine(out, 6, "NAME ", RppQuote(item.name));
    RppBlockLine(out, 6, "VOLPAN ", RppGain(item.gain), " 0 1 -1");
    RppBlockLine(out, 6, "SOFFS ", RppTime(item.sourceOffset, rate));
    RppBlockLine(out, 6, "PLAYRATE 1 1 0 -1 0 0.0025");
    RppBlockLine(out, 6, "CHANMODE 0");
    RppBlockLine(out, 6, "GUID ", guids.Next());
    RppBlockLine(out, 6, "<SOURCE WAVE");
    RppBlockLine(out, 8, "FILE ", RppQuote(item.file));
    RppBlockLine(out, 6, ">");
    if (RppBlockHasEnvelope(item.automation)) {
        RppBlockLine(out, 6, "<VOLENV");
        RppBlockLine(out, 8, "EGUID ", guids.Next());
        RppBlockLine(out, 8, "ACT 1 -1");
        RppBlockLine(out, 8, "VIS 1 1 1");
        RppBlockLine(out, 8, "LANEHEIGHT 0 0");
        RppBlockLine(out, 8, "ARM 0");
        RppBlockLine(out, 8, "DEFSHAPE 0 -1 -1");
        constexpr int kLast = AAFClipAutomation::kPoints - 1;
        for (int k : RppThinGainPoints(item.automation.factors)) {
            // Point times count from the item's start and spread the indices evenly over its
            // length: in a 12.6 s item point 10 lies at 10 * 12.6 / 63 = 2 s.
            const double at = (double)k * item.length / kLast;
            RppBlockLine(out, 8, "PT ", RppTime(at, rate), " ", RppGain(RppBlockNonNegative(item.automation.factors[k])),
                         " 0");
        }
        RppBlockLine(out, 6, ">");
    }
    RppBlockLine(out, 4, ">");
}

void RppPictureTrack(std::string& out, int rate, RppGuidMaker& guids, int32_t& iid, const RPPSessionExtras& extras,
                     const std::string& file)
{
    // The track itself stays unmuted at unity gain; the movie's own mute and gain are written on
    // the item below.
    RppTrackBlock(out, guids, "Picture", 1.0f, false, 0, 0, 0, 2);
    RppBlockLine(out, 4, "<ITEM");
    RppBlockLine(out, 6, "POSITION ", RppTime(extras.videoStart, rate));
    RppBlockLine(out, 6, "SNAPOFFS 0");
    // At least a millisecond before snapping, so a zero or negative length still gives an item
    // some extent. With the constant as first argument, std::max also returns it for NaN.
    RppBlockLine(out, 6, "LENGTH ", RppTime(std::max(0.001, extras.videoLength), rate));
    RppBlockLine(out, 6, "LOOP 0");
    RppBlockLine(out, 6, "ALLTAKES 0");
    RppBlockLine(out, 6, "MUTE ", extras.videoMute ? "1" : "0", " 0");
    RppBlockLine(out, 6, "SEL 0");
    RppBlockLine(out, 6, "IGUID ", guids.Next());
    RppBlockLine(out, 6, "IID ", std::to_string(iid++));
    RppBlockLine(out, 6, "NAME ", RppQuote(extras.videoName));
    RppBlockLine(out, 6, "VOLPAN ", RppGain(extras.videoVolume), " 0 1 -1");
    RppBlockLine(out, 6, "SOFFS 0");
    RppBlockLine(out, 6, "PLAYRATE 1 1 0 -1 0 0.0025");
    RppBlockLine(out, 6, "CHANMODE 0");
    RppBlockLine(out, 6, "GUID ", guids.Next());
    RppBlockLine(out, 6, "<SOURCE VIDEO");
    RppBlockLine(out, 8, "FILE ", RppQuote(file.empty() ? extras.videoName : file));
    RppBlockLine(out, 6, ">");
    // Closes the item; the line after it closes the track that RppTrackBlock left open.
    RppBlockLine(out, 4, ">");
    RppBlockLine(out, 2, ">");
}
