/*
 * Converts between seconds, frame counts and clock-style labels. A rate is first reduced to a
 * whole counting base plus two flags, and the other functions work in integer frames of that base.
 * LabelOfSeconds and FramesOfLabel are inverses within one day for labels that exist, so their
 * drop arithmetic must change together. No state is kept between calls.
 */
#include "model/Timecode.h"

#include "platform/NumConv.h"
#include "platform/NumText.h"

#include <cmath>

namespace Timecode {

Rate RateFromFps(double fps, bool wantDrop)
{
    if (!std::isfinite(fps) || fps <= 0.0)
        fps = 24.0;
    Rate r;
    int rounded = Num::RoundToInt<int32_t>(fps);
    r.nominal = rounded < 1 ? 1 : rounded;
    // 29.97 is 0.03 away from 30 and so counts as fractional; 30.0 does not, which also rules out
    // drop counting for it.
    r.fractional = std::fabs(fps - (double)r.nominal) > 0.01;
    r.dropFrame = wantDrop && (rounded == 30 || rounded == 60) && r.fractional;
    return r;
}

// Callers can fill a Rate by hand, so the base is checked again; from 15 up, n / 15 is at least 1.
static bool CountsDrop(const Rate& rate) { return rate.dropFrame && rate.nominal >= 15; }

static int64_t FramesPerDay(const Rate& rate)
{
    int64_t n = rate.nominal < 1 ? 1 : rate.nominal;
    int64_t perDay = n * 86400;
    // Of 1440 minutes a day, 144 are tenths and skip nothing, leaving 1296. At 30 that is 2592000
    // - 2 * 1296 = 2589408 frames.
    if (CountsDrop(rate))
        perDay -= (n / 15) * 1296;
    return perDay;
}

Label LabelOfSeconds(double seconds, const Rate& rate)
{
    const int64_t n = rate.nominal < 1 ? 1 : rate.nominal;
    const int64_t perDay = FramesPerDay(rate);
    double x = rate.fractional ? seconds * (double)n * 1000.0 / 1001.0 : seconds * (double)n;
    if (!std::isfinite(x))
        x = 0.0;
    // Wrap before rounding so huge times cannot overflow the integer below;
    // fmod is exact, so this equals rounding first and wrapping after.
    x = std::fmod(x, (double)perDay);
    // Rounding can land exactly on perDay, so the remainder is taken again to give 0.
    int64_t f = (int64_t)std::round(x) % perDay;
    // Times before zero count back from midnight: one frame early at 24 is 23:59:59:23.
    if (f < 0)
        f += perDay;

    // Adds the skipped numbers back so plain division yields the fields. At 30 drop, frame 1800
    // gives 1800 + 2 * (1798 / 1798) = 1802, which is 00:01:00;02.
    int64_t c = f;
    if (CountsDrop(rate)) {
        const int64_t d = n / 15;
        const int64_t tenMin = n * 600 - 9 * d;
        const int64_t dropMin = n * 60 - d;
        const int64_t rem = f % tenMin;
        c = f + 9 * d * (f / tenMin);
        if (rem >= d)
            c += d * ((rem - d) / dropMin);
    }
    Label l;
    l.frames = (int)(c % n);
    l.seconds = (int)((c / n) % 60);
    l.minutes = (int)((c / (n * 60)) % 60);
    l.hours = (int)(c / (n * 3600));
    return l;
}

void FormatSeconds(double seconds, double fps, bool wantDrop, char* buffer, size_t bufferSize)
{
    if (!buffer || bufferSize == 0)
        return;
    Rate rate = RateFromFps(fps, wantDrop);
    Label l = LabelOfSeconds(seconds, rate);
    Num::CFormatTo(buffer, bufferSize, "%02d:%02d:%02d%c%02d", l.hours, l.minutes, l.seconds,
                   CountsDrop(rate) ? ';' : ':', l.frames);
}

int64_t FramesOfLabel(Label l, const Rate& rate)
{
    const int64_t n = rate.nominal < 1 ? 1 : rate.nominal;
    int64_t h = l.hours < 0 ? 0 : l.hours > 23 ? 23 : l.hours;
    int64_t m = l.minutes < 0 ? 0 : l.minutes > 59 ? 59 : l.minutes;
    int64_t s = l.seconds < 0 ? 0 : l.seconds > 59 ? 59 : l.seconds;
    int64_t f = l.frames < 0 ? 0 : l.frames > n - 1 ? n - 1 : l.frames;
    const bool drop = CountsDrop(rate);
    const int64_t d = n / 15;
    // Labels 0..d-1 of second 0 of a minute that is not a tenth do not exist.
    if (drop && s == 0 && m % 10 != 0 && f < d)
        f = d;
    const int64_t mm = h * 60 + m;
    int64_t count = n * (mm * 60 + s) + f;
    // Undoes the renumbering: 00:01:00;02 is 1802 - 2 * (1 - 0) = 1800.
    if (drop)
        count -= d * (mm - mm / 10);
    return count;
}

bool Parse(const char* text, const Rate& rate, int64_t& frames, bool* dropSeen)
{
    if (!text || !*text)
        return false;
    int64_t groups[4] = {0, 0, 0, 0};
    int count = 0;
    int64_t cur = 0;
    bool curHasDigit = false;
    bool sawSemicolon = false;
    for (const char* p = text; *p; p++) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            // Refusing a digit once four groups are closed also keeps the writes to groups in
            // bounds.
            if (count >= 4 || cur > 99999)
                return false;
            cur = cur * 10 + (c - '0');
            curHasDigit = true;
        } else if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
            // Blanks do not end a group, so "1 2" reads as 12.
            continue;
        } else if (c == ':' || c == ';' || c == '.') {
            if (!curHasDigit)
                return false;
            groups[count++] = cur;
            cur = 0;
            curHasDigit = false;
            if (c == ';')
                sawSemicolon = true;
        } else {
            return false;
        }
    }
    if (curHasDigit)
        groups[count++] = cur;
    if (count != 3 && count != 4)
        return false;
    Label l;
    // Groups are at most 999,999, so these fit before clamping.
    l.hours = (int)groups[0];
    l.minutes = (int)groups[1];
    l.seconds = (int)groups[2];
    l.frames = count == 4 ? (int)groups[3] : 0;
    frames = FramesOfLabel(l, rate);
    // Only reported; the count above follows rate whichever separator was typed.
    if (dropSeen)
        *dropSeen = sawSemicolon;
    return true;
}

double FramesToSeconds(int64_t frames, const Rate& rate)
{
    const double n = rate.nominal < 1 ? 1.0 : (double)rate.nominal;
    return rate.fractional ? (double)frames * 1001.0 / (n * 1000.0) : (double)frames / n;
}

// Unlike LabelOfSeconds, this does not wrap at a day, and negative times stay negative.
int64_t SecondsToFrames(double seconds, const Rate& rate)
{
    const double n = rate.nominal < 1 ? 1.0 : (double)rate.nominal;
    double x = rate.fractional ? seconds * n * 1000.0 / 1001.0 : seconds * n;
    return std::isfinite(x) ? Num::RoundToInt<int64_t>(x) : 0;
}

double RetimeKeepingLabel(double seconds, const Rate& fromRate, const Rate& toRate)
{
    // One hour at 24 becomes 86400 frames, or 3603.6 seconds at 24 fractional. Days beyond the
    // first are lost, and frame numbers too high for toRate are clamped.
    return FramesToSeconds(FramesOfLabel(LabelOfSeconds(seconds, fromRate), toRate), toRate);
}

} // namespace Timecode
