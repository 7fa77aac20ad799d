/*
 * Draws the waveform of a clip's source file in a zoomable window and turns drags on it into edits
 * of the event's trim, slip, fades and sync offset. The functions at the top work on values passed
 * in: window moves, hit test, drag edits and strip arithmetic. The frame function runs them in
 * order: refit the window, take wheel and pan, hit-test, start, apply or end a drag, then draw
 * from the edited event. One static state carries window and drag from frame to frame. Two time
 * scales meet here: view seconds run left to right, file seconds run against them when the clip is
 * reversed.
 */
#include "ui/inspector/ClipSourceView.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipRecache.h"
#include "audio/cache/ClipWaveform.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/Timecode.h"
#include "model/UIState.h"
#include "ui/events/DragUndo.h"
#include "ui/timeline/WaveformDraw.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/WeightColors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace ClipSourceView {

// [SECTION] the view window

void RegionInView(float L, float offset, float length, bool mirrored, float* a, float* b)
{
    *a = mirrored ? L - (offset + length) : offset;
    *b = mirrored ? L - offset : offset + length;
}

// The narrowest window zooming may reach: at least 0.05 s, and wide enough that a peak spans at
// most two pixels. With 400 px, a 10 s file and 2000 peaks this gives 400 * 10 / 4000 = 1 s, which
// holds 200 peaks. A file shorter than the limit is shown whole.
float MinSpan(float viewWidth, float L, int peakCount)
{
    float m = 0.05f;
    if (peakCount > 0 && viewWidth > 0.0f)
        m = std::max(m, viewWidth * L / (2.0f * (float)peakCount));
    return L > 0.0f ? std::min(m, L) : m;
}

// Pads the region on both sides by its own length, at least half a second, and cuts at the file's
// ends. In a 10 s file the region 4 to 5 gives the window 3 to 6. Clearing free lets Follow
// reframe later.
Window Framed(float L, float a, float b, bool mirrored)
{
    const float p = std::max(b - a, 0.5f);
    Window w;
    w.v0 = std::max(0.0f, a - p);
    w.v1 = std::min(L, b + p);
    w.free = false;
    w.mirrored = mirrored;
    return w;
}

// Keeps the same piece of the file in sight when the direction flips. The ends trade places so v0
// stays the smaller one: in a 10 s file 2 to 5 becomes 5 to 8.
Window Mirrored(const Window& w, float L)
{
    Window m = w;
    m.v0 = L - w.v1;
    m.v1 = L - w.v0;
    m.mirrored = !w.mirrored;
    return m;
}

// A different clip gets a fresh frame; for the same clip the user's window survives, turned over
// if the direction changed since it was kept.
Window Refit(const Window& kept, bool sameClip, float L, float a, float b, bool mirrored)
{
    if (!sameClip)
        return Framed(L, a, b, mirrored);
    if (kept.mirrored != mirrored)
        return Mirrored(kept, L);
    return kept;
}

// A positive wheel narrows the window, each step dividing the span by 1.18. The result may reach
// past the file's ends; the frame calls Clamp afterwards.
void Zoom(Window& w, float wheel, float anchor, float minSpan, float L)
{
    // At most four steps per call, so one burst of the wheel changes the span by a factor of about
    // 1.94 at the most.
    const float steps = std::clamp(std::isfinite(wheel) ? wheel : 0.0f, -4.0f, 4.0f);
    const float span = w.v1 - w.v0;
    if (span <= 0.0f)
        return;
    // The upper bound is raised to minSpan because std::clamp needs its low bound not to exceed
    // its high one.
    const float want = std::clamp(span * std::pow(1.18f, -steps), minSpan, std::max(minSpan, L));
    // The file time under the pointer stays under it.
    const float k = (anchor - w.v0) / span;
    // k is the anchor's share of the window. From 2 to 6 with the anchor at 3, k is 0.25; a new
    // span of 2 gives 2.5 to 4.5, where 3 again lies a quarter of the way in.
    w.v0 = anchor - k * want;
    w.v1 = w.v0 + want;
    w.free = true;
}

void Scroll(Window& w, float wheel)
{
    const float steps = std::clamp(std::isfinite(wheel) ? wheel : 0.0f, -4.0f, 4.0f);
    // One step moves by 6% of the span, so the feel is the same at each zoom level; a positive
    // wheel goes towards the start.
    const float move = -0.06f * steps * (w.v1 - w.v0);
    w.v0 += move;
    w.v1 += move;
    w.free = true;
}

void Pan(Window& w, float seconds)
{
    if (!std::isfinite(seconds))
        return;
    // Subtracted so the waveform follows the hand: moving the pointer right brings earlier time
    // into view.
    w.v0 -= seconds;
    w.v1 -= seconds;
    w.free = true;
}

void ToggleWhole(Window& w, float L, float a, float b)
{
    // The small tolerance takes a window clamped to the file's ends as whole despite float
    // rounding.
    if (w.v0 <= 0.0001f && w.v1 >= L - 0.0001f) {
        w = Framed(L, a, b, w.mirrored);
        return;
    }
    w.v0 = 0.0f;
    w.v1 = L;
    w.free = true;
}

void Follow(Window& w, float L, float a, float b)
{
    // A window the user has moved is left alone. Otherwise it is reframed once the region sticks
    // out on either side, not on each change.
    if (w.free)
        return;
    if (a < w.v0 || b > w.v1)
        w = Framed(L, a, b, w.mirrored);
}

// Settles the width first, then the position, because the range allowed for v0 depends on the
// span. In a 10 s file the window 8 to 12 keeps its span of 4 and moves to 6 to 10. Ends that are
// not finite fall back to the whole file or its start.
void Clamp(Window& w, float minSpan, float L)
{
    float span = w.v1 - w.v0;
    const float want = std::clamp(std::isfinite(span) ? span : L, minSpan, std::max(minSpan, L));
    if (want != span) {
        const float mid = std::isfinite(span) ? 0.5f * (w.v0 + w.v1) : 0.5f * L;
        w.v0 = mid - 0.5f * want;
        span = want;
    }
    w.v0 = std::clamp(std::isfinite(w.v0) ? w.v0 : 0.0f, 0.0f, std::max(L - span, 0.0f));
    w.v1 = w.v0 + span;
}

// [SECTION] hovering

Mode HoverMode(const HoverGeom& g, ImVec2 p)
{
    // The first match wins, so the order is the priority: strip, top of the mark, fade handles,
    // region edges, rest of the mark, then the band. A mark lying on an edge is therefore still
    // grabbed by its top 7 px, while the edge answers below.
    if (p.x < g.x0 || p.x > g.x1 || p.y < g.y0)
        return Mode::None;
    // Tested before blocked, so the strip can still scroll while a job keeps edits out.
    if (p.y >= g.stripTop - 2.0f)
        return g.scrollable ? Mode::Strip : Mode::None;
    if (p.y > g.y1 || g.blocked)
        return Mode::None;
    const float areaH = g.y1 - g.y0;
    if (std::fabs(p.x - g.markX) <= 6.0f && p.y - g.y0 <= 7.0f)
        return Mode::Mark;
    // Fade handles: far enough from their edge to be grabbed where they are,
    // else by the band's top corner.
    const bool cornerBand = p.y - g.y0 <= 0.45f * areaH;
    const float inX = g.bandX0 + g.fadeInPx, outX = g.bandX1 - g.fadeOutPx;
    // A fade of 14 px or more is grabbed within 4 px of its handle line. A shorter one would sit
    // on the region's edge, so it gets 10 px of the top corner instead, and the lower part of the
    // edge stays free for trimming.
    if (g.fadeInSec > 0.001f && g.fadeInPx >= 14.0f) {
        if (std::fabs(p.x - inX) <= 4.0f)
            return Mode::FadeIn;
    } else if (cornerBand && p.x >= g.bandX0 && p.x <= g.bandX0 + 10.0f) {
        return Mode::FadeIn;
    }
    if (g.fadeOutSec > 0.001f && g.fadeOutPx >= 14.0f) {
        if (std::fabs(p.x - outX) <= 4.0f)
            return Mode::FadeOut;
    } else if (cornerBand && p.x <= g.bandX1 && p.x >= g.bandX1 - 10.0f) {
        return Mode::FadeOut;
    }
    // The left edge is the region's start in the file unless mirrored.
    const float dl = std::fabs(p.x - g.bandX0), dr = std::fabs(p.x - g.bandX1);
    if (std::min(dl, dr) <= 5.0f) {
        const bool left = dl <= dr;
        // Head means the region's start in the file, whichever side it is drawn on. Unmirrored,
        // the left edge gives true != false, so Head; mirrored, it gives true != true, so Tail,
        // and the right edge becomes Head.
        return left != g.mirrored ? Mode::Head : Mode::Tail;
    }
    if (std::fabs(p.x - g.markX) <= 6.0f)
        return Mode::Mark;
    if (p.x > g.bandX0 && p.x < g.bandX1)
        return Mode::Slip;
    return Mode::None;
}

// [SECTION] dragging

Drag StartDrag(Mode mode, const SyncEvent& ev, float L, float sessionLength, float fps)
{
    Drag d;
    d.mode = mode;
    // The geometry is taken once at the press. Later frames compute from it and the total pointer
    // travel, so rounding and clamping do not add up over the drag.
    d.geom = ClipGeomOf(ev, L, kClipMinTrim);
    d.base = ClipBaseOf(ev, L, kClipMinTrim);
    d.off = d.geom.sourceOffset;
    d.len = d.geom.sourceLength;
    d.sync = d.base.sync;
    d.fileLength = L;
    d.sessionLength = sessionLength;
    // The mark drag divides by this rate, so zero, negative or non-finite values are replaced
    // here.
    d.fps = fps > 0.0f && std::isfinite(fps) ? fps : 25.0f;
    // Starts at the offset of the press, so the first shift reported covers the whole way moved
    // until then.
    d.nsPrev = d.base.sync;
    return d;
}

namespace {

float ClipSrcFinite(float v) { return std::isfinite(v) ? v : 0.0f; }

} // namespace

// Writes the edit for the current pointer into ev. m is the travel since the press in view
// seconds, f the file time under the pointer. The return value is the change of the sync offset
// since the previous call for a mark drag and 0 for the other modes; the caller moves the cached
// blocks by it.
float ApplyDrag(SyncEvent& ev, Drag& d, float m, float f)
{
    m = ClipSrcFinite(m);
    const bool rev = d.geom.reverse;
    const float L = d.fileLength;
    switch (d.mode) {
    case Mode::Head:
    case Mode::Tail: {
        // The trim works on the timeline's head or tail. A reversed clip plays the file's start
        // last, so dragging Head there trims the tail. Dividing by speed turns file seconds into
        // timeline seconds.
        const bool head = (d.mode == Mode::Head) != rev;
        ClipTrimEdge(ev, d.geom, d.sync, head, m / d.geom.speed, L, d.sessionLength);
        return 0.0f;
    }
    case Mode::Slip: {
        const float step = rev ? -m : m;
        // The region slides at a fixed length and stops at the file's ends: with a 10 s file,
        // length 3 and offset 5, a step of 4 ends at 7, not 9.
        ev.clipSourceOffset = std::clamp(d.off + step, 0.0f, std::max(L - d.len, 0.0f));
        ev.clipSourceDuration = d.len;
        return 0.0f;
    }
    case Mode::FadeIn:
    case Mode::FadeOut: {
        const ClipGeom g = ClipGeomOf(ev, L, kClipMinTrim);
        const float tl = g.sourceLength / g.speed;
        // Timeline seconds from the clip's start to the pointer.
        float pos = rev ? (g.sourceOffset + g.sourceLength - f) / g.speed : (f - g.sourceOffset) / g.speed;
        if (d.mode == Mode::FadeOut)
            pos = tl - pos;
        // Each fade is held to 45% of the clip, so the two cannot meet: 0.9 s at most in a 2 s
        // clip. NaN is caught first because std::clamp would let it through.
        const float v = std::isnan(pos) ? 0.0f : std::clamp(pos, 0.0f, 0.45f * tl);
        (d.mode == Mode::FadeIn ? ev.clipFadeIn : ev.clipFadeOut) = v;
        return 0.0f;
    }
    case Mode::Mark: {
        // Measured against the clip as it was at the press, since this drag can change the trim
        // and a moving reference would feed back into the result.
        const ClipBase& b = d.base;
        float t = rev ? (b.sourceOffset + b.sourceLength - f) / b.speed : (f - b.sourceOffset) / b.speed;
        t = ClipSrcFinite(t);
        // Snaps to whole frames: at 25 fps, 1.03 s is 25.75 frames and becomes 26 / 25 = 1.04 s.
        // The clamp comes after, as rounding may step past the clip's end.
        t = std::round(t * d.fps) / d.fps;
        t = std::clamp(t, 0.0f, b.sourceLength / b.speed);
        // The press's fades are put back before the caps below, so a fade cut while the clip was
        // briefly short returns when the pointer goes back.
        ev.clipFadeIn = b.fadeIn;
        ev.clipFadeOut = b.fadeOut;
        ClipPlaceAtMark(ev, d.geom, t);
        const float cap = 0.45f * ev.duration;
        // A negative fade stands for the automatic one and is left as it is.
        if (ev.clipFadeIn >= 0.0f)
            ev.clipFadeIn = std::min(ev.clipFadeIn, cap);
        if (ev.clipFadeOut >= 0.0f)
            ev.clipFadeOut = std::min(ev.clipFadeOut, cap);
        // The offset the clip really got (a mark past the time shortens the
        // head instead), so the cached blocks land where the result is.
        const float shift = ev.syncOffset - d.nsPrev;
        d.nsPrev = ev.syncOffset;
        return shift;
    }
    default:
        return 0.0f;
    }
}

bool RegionUnchanged(const SyncEvent& ev, const Drag& d)
{
    const ClipGeom g = ClipGeomOf(ev, d.fileLength, kClipMinTrim);
    // Compared exactly: the smallest difference counts as a change, which costs a render but does
    // not leave old audio in use.
    return g.sourceOffset == d.base.sourceOffset && g.sourceLength == d.base.sourceLength;
}

std::string DragTooltip(Mode mode, const SyncEvent& ev, float L, float fps, bool dropFrame)
{
    char tc[32];
    char line[64];
    // Writes into the one tc buffer, so a second call overwrites the first text. Negative and
    // non-finite times show as zero.
    auto timecode = [&](float s) {
        Timecode::FormatSeconds(std::isfinite(s) && s > 0.0f ? (double)s : 0.0, fps > 0.0f ? fps : 25.0, dropFrame,
                                tc, sizeof(tc));
        return tc;
    };
    switch (mode) {
    case Mode::Slip:
        std::snprintf(line, sizeof(line), "Source %s", timecode(ClipGeomOf(ev, L, kClipMinTrim).sourceOffset));
        break;
    case Mode::FadeIn:
        std::snprintf(line, sizeof(line), "Fade in %d ms", (int)std::lround(std::max(ev.clipFadeIn, 0.0f) * 1000.0f));
        break;
    case Mode::FadeOut:
        std::snprintf(line, sizeof(line), "Fade out %d ms",
                      (int)std::lround(std::max(ev.clipFadeOut, 0.0f) * 1000.0f));
        break;
    case Mode::Mark:
        std::snprintf(line, sizeof(line), "Offset %s", timecode(ev.syncOffset));
        break;
    case Mode::Head:
    case Mode::Tail:
        std::snprintf(line, sizeof(line), "Length %s", timecode(ev.duration));
        break;
    default:
        return std::string();
    }
    return line;
}

// [SECTION] the overview strip

float ThumbWidth(float span, float L, float stripWidth)
{
    // The thumb is at least 20 px wide so it can be grabbed: 5 s of 100 s on a 200 px strip would
    // be 10 px and becomes 20. The strip's width is applied last, so a strip under 20 px is simply
    // filled.
    const float w = L > 0.0f ? span / L * stripWidth : stripWidth;
    return std::min(std::max(20.0f, w), stripWidth);
}

// Maps the window's range of starts onto the thumb's room to move, not time onto pixels, so a
// widened thumb still reaches the end. With 5 s of 100 s on 200 px, a start of 95 gives 95 / 95 *
// 180 = 180, and the 20 px thumb ends at 200.
float ThumbLeft(float v0, float span, float L, float stripWidth)
{
    const float room = L - span;
    if (room <= 0.0f)
        return 0.0f;
    return v0 / room * (stripWidth - ThumbWidth(span, L, stripWidth));
}

// The inverse of ThumbLeft, counted from the window's start at the press. With the same numbers,
// 90 px of travel moves the window by 95 * 90 / 180 = 47.5 s. The result is not bounded here; the
// caller clamps.
float StripDragStart(float v0At, float dx, float span, float L, float stripWidth)
{
    const float free = std::max(stripWidth - ThumbWidth(span, L, stripWidth), 1.0f);
    return v0At + (L - span) * dx / free;
}

float StripCentreOn(float x, float span, float L, float stripWidth)
{
    const float thumb = ThumbWidth(span, L, stripWidth);
    // At least 1, so a thumb that fills the strip does not lead to a division by zero.
    const float free = std::max(stripWidth - thumb, 1.0f);
    return (x - 0.5f * thumb) / free * (L - span);
}

} // namespace ClipSourceView

// [SECTION] the frame

namespace {

using ClipSourceView::Mode;

// One view and one drag exist at a time.
struct ClipSrcState {
    // The event and file the window belongs to; a change in either makes the next frame reframe.
    int viewEi = -1;
    std::string viewFile;
    ClipSourceView::Window win;
    ClipSourceView::Drag drag;
    // The event being dragged, -1 without a drag. Kept apart from viewEi because the view may turn
    // to another event in mid-drag.
    int ei = -1;
    // Set once the pointer has travelled a pixel. Until then a press changes nothing and its
    // release renders nothing.
    bool moved = false;
    // The pointer's x and the window's start at the press, the fixed points the travel is measured
    // from.
    float mx = 0.0f;
    float v0At = 0.0f;
    bool panning = false;
    // The event's cached blocks at the press: where to move them during a
    // mark drag without searching under the cache mutex.
    static constexpr int kMaxBlocks = 16;
    int blockIdx[kMaxBlocks] = {};
    // The index alone is not enough, since the cache may put another block in the same slot during
    // the drag.
    int32_t blockUid[kMaxBlocks] = {};
    int blockCount = 0;
    ClipSourceView::Counts counts;
    ClipSourceView::Layout layout;
};

ClipSrcState& ClipSrc()
{
    static ClipSrcState s_state;
    return s_state;
}

// Used where the event sets no fade of its own: 2% of the clip up to 10 ms in, 5% up to 50 ms out.
// A 0.4 s clip gets 8 ms and 20 ms.
float ClipSrcAutoFadeIn(float tl) { return std::min(0.02f * tl, 0.01f); }
float ClipSrcAutoFadeOut(float tl) { return std::min(0.05f * tl, 0.05f); }

// The fades the result block plays, timeline seconds.
void ClipSrcFades(const SyncEvent& ev, float tl, float* in, float* out)
{
    // Zero is an explicit choice of no fade; only a negative value selects the automatic one.
    const float fi = ev.clipFadeIn >= 0.0f ? ev.clipFadeIn : ClipSrcAutoFadeIn(tl);
    const float fo = ev.clipFadeOut >= 0.0f ? ev.clipFadeOut : ClipSrcAutoFadeOut(tl);
    *in = std::clamp(fi, 0.0f, 0.45f * tl);
    *out = std::clamp(fo, 0.0f, 0.45f * tl);
}

// The event's cached blocks, found once at the press, 64 blocks of the cache
// per hold of its mutex: the audio thread loses a buffer whenever its try
// fails, so no hold walks the whole cache. A block the cache swapped between
// slices fails the uid check of the later frames and stays where it is.
void ClipSrcFindBlocks(ClipSrcState& s, int ei)
{
    s.blockCount = 0;
    // Loaded once, so the true and false calls of a hold go to the same probe even if it is
    // replaced meanwhile.
    const AudioMixerState::CacheHoldProbe probe = mixer.cacheHoldProbe.load(std::memory_order_relaxed);
    constexpr size_t kSlice = 64;
    for (size_t from = 0;; from += kSlice) {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        if (probe)
            probe(true);
        // The size is read again under each hold, since the cache can grow or shrink while the
        // mutex is free between slices.
        const size_t n = mixer.blocks.size(), to = std::min(n, from + kSlice);
        for (size_t i = from; i < to && s.blockCount < ClipSrcState::kMaxBlocks; i++)
            if (mixer.blocks[i].eventIndex == ei) {
                s.blockIdx[s.blockCount] = (int)i;
                s.blockUid[s.blockCount] = mixer.blocks[i].uid;
                s.blockCount++;
            }
        if (probe)
            probe(false);
        if (to >= n || s.blockCount >= ClipSrcState::kMaxBlocks)
            return;
    }
}

// Moves the blocks found at the press by minus the mark's shift. The audio
// thread only tries the cache mutex and loses a buffer's blocks when it
// fails, so the hold is a handful of stores: no search, no allocation.
void ClipSrcShiftBlocks(ClipSrcState& s, float shift)
{
    const AudioMixerState::CacheHoldProbe probe = mixer.cacheHoldProbe.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    if (probe)
        probe(true);
    const size_t n = mixer.blocks.size();
    for (int k = 0; k < s.blockCount; k++) {
        const size_t i = (size_t)s.blockIdx[k];
        // The cache may have shrunk or reused the slot since the press. The range test must come
        // first, as the uid is read through the index.
        if (i >= n || mixer.blocks[i].uid != s.blockUid[k])
            continue;
        // A larger offset makes the clip start earlier: from 0.5 to 0.7 the shift is 0.2, and a
        // block at 10.0 moves to 9.8.
        mixer.blocks[i].start -= shift;
        mixer.blocks[i].nominalStart -= shift;
        mixer.NoteBlockMovedLocked(i);
    }
    if (probe)
        probe(false);
}

// The event's result block follows the edit when the results mutex is free;
// a held mutex skips this frame instead of waiting on a cast or a repack.
void ClipSrcUpdateResultLive(ClipSrcState& s, int ei, const SyncEvent& ev, float L, bool repack)
{
    std::unique_lock<std::recursive_mutex> lock(eng.resultsMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        s.counts.blockSkips++;
        return;
    }
    s.counts.blockUpdates++;
    for (size_t k = 0; k < eng.results.size(); k++) {
        if (eng.results.View()[k].eventIdx != ei)
            continue;
        const ClipGeom g = ClipGeomOf(ev, L, kClipMinTrim);
        ResultBlock& r = eng.results[k];
        // Places the clip so that its sync mark falls on the event's time: an event at 10 s with
        // an offset of 0.5 starts at 9.5 s.
        r.startTime = ev.time - ev.syncOffset;
        r.sourceOffset = g.sourceOffset;
        r.sourceDuration = g.sourceLength;
        r.duration = g.sourceLength / g.speed;
        ClipSrcFades(ev, r.duration, &r.fadeIn, &r.fadeOut);
        break;
    }
    // Done even if no block matched, and with the results mutex still held, which spares a second
    // try for the lock.
    if (repack)
        eng.RepackAllTracks();
}

void ClipSrcEndDrag(ClipSrcState& s)
{
    // Ends the drag but leaves the window alone, so the view does not jump on release. The block
    // list goes too, as it is valid for one press.
    s.drag.mode = Mode::None;
    s.ei = -1;
    s.moved = false;
    s.blockCount = 0;
    DragUndoEnd();
}

// The release of a drag that moved: fades reach the mixer as copies, other
// edits are re-rendered in the background unless the region stayed.
void ClipSrcRelease(ClipSrcState& s, int ei, const SyncEvent& ev)
{
    const Mode mode = s.drag.mode;
    // Comes first for each kind of edit, because the live updates may have skipped the last frames
    // on a held mutex.
    eng.UpdateClipResult(ei);
    s.counts.clipUpdates++;
    if (mode == Mode::FadeIn || mode == Mode::FadeOut) {
        SyncClipFadesToMixer(ei);
        s.counts.fadeSync++;
        return;
    }
    // The clip merely moved in time and its blocks were shifted along during the drag, so the
    // audio already rendered still fits.
    if (mode == Mode::Mark && ClipSourceView::RegionUnchanged(ev, s.drag))
        return;
    RecacheClipEdit(ei);
    s.counts.recache++;
}

ImU32 ClipSrcColour(int ei, const SyncEvent& ev)
{
    if (ev.muted)
        return Col::MutedTint;
    // A negative weight means no weight colour, and the clip falls through to the plain grey, as
    // does one without a result block.
    if (ui.colorByWeight) {
        for (const ResultBlock& r : eng.results.View())
            if (r.eventIdx == ei) {
                const float w = BlockColorWeight(r);
                if (w >= 0.0f)
                    return Col::WithAlpha((ImU32)Col::WeightColor(w), 0xC8);
                break;
            }
    }
    return IM_COL32(0x8E, 0x8E, 0x8E, 0xC8);
}

// One piece of the waveform: a column per pixel from x0 to x1 (at most
// 4000), each the largest peak over the file time it covers; inside the band
// scaled by the fade ramps.
struct ClipSrcWave {
    // Borrowed from the waveform cache and in file order. The times below are view seconds, so the
    // drawing converts before it looks up a peak.
    const float* peaks;
    int n;
    float L;
    float v0, span, viewX, viewW;
    bool mirrored;
    float midY, halfH;
    // the band, view seconds, and its fades in view seconds
    float a, b, fadeIn, fadeOut;
};

void ClipSrcDrawPiece(ImDrawList* dl, const ClipSrcWave& w, float x0, float x1, bool band)
{
    x0 = std::floor(x0);
    x1 = std::ceil(x1);
    if (x1 <= x0)
        return;
    // The cap matches the point arrays below. A wider piece is not cut off; its columns get wider
    // than a pixel instead.
    const int cols = std::min((int)(x1 - x0), 4000);
    const float colW = (x1 - x0) / (float)cols;
    const ImU32 fill = IM_COL32(255, 255, 255, band ? 0x64 : 0x19);
    const ImU32 line = IM_COL32(255, 255, 255, band ? 0x82 : 0x23);
    ImVec2 top[4001], bottom[4001];
    int pts = 0;
    for (int c = 0; c < cols; c++) {
        const float cx0 = x0 + c * colW, cx1 = cx0 + colW;
        const float t0 = w.v0 + (cx0 - w.viewX) / w.viewW * w.span;
        const float t1 = w.v0 + (cx1 - w.viewX) / w.viewW * w.span;
        // View time t is file time L - t when mirrored. The ends are swapped as well, so s0 stays
        // the earlier one.
        float s0 = w.mirrored ? w.L - t1 : t0, s1 = w.mirrored ? w.L - t0 : t1;
        int i0 = (int)std::floor(s0 / w.L * (float)w.n), i1 = (int)std::ceil(s1 / w.L * (float)w.n);
        // Each column gets at least one peak, and the index stays in the array outside the file.
        // With 1000 peaks over 10 s, a column from 2.003 to 2.006 s gives floor 200 and ceil 201,
        // so peak 200 alone.
        i0 = std::clamp(i0, 0, w.n - 1);
        i1 = std::clamp(i1, i0 + 1, w.n);
        float v = 0.0f;
        for (int i = i0; i < i1; i++)
            v = std::max(v, w.peaks[i]);
        if (band) {
            // The ramp is linear and taken at the column's middle: 0.1 s into a 0.4 s fade the
            // peak is drawn at a quarter of its height.
            const float p = 0.5f * (t0 + t1) - w.a, rest = w.b - 0.5f * (t0 + t1);
            if (w.fadeIn > 0.001f && p < w.fadeIn)
                v *= std::max(p, 0.0f) / w.fadeIn;
            if (w.fadeOut > 0.001f && rest < w.fadeOut)
                v *= std::max(rest, 0.0f) / w.fadeOut;
        }
        // The 2% minimum leaves a thin line through silence.
        const float hh = std::max(v, 0.02f) * w.halfH;
        dl->AddRectFilled(ImVec2(cx0, w.midY - hh), ImVec2(cx1, w.midY + hh), fill);
        top[pts] = ImVec2(cx0 + 0.5f * colW, w.midY - hh);
        bottom[pts] = ImVec2(cx0 + 0.5f * colW, w.midY + hh);
        pts++;
    }
    if (pts >= 2) {
        dl->AddPolyline(top, pts, line, 0, 0.8f);
        dl->AddPolyline(bottom, pts, line, 0, 0.8f);
    }
}

} // namespace

void DrawClipSourceView(int ei, ImVec2 min, ImVec2 max)
{
    if (!Commands::ValidEvent(ei))
        return;
    ClipSrcState& s = ClipSrc();
    // Cleared before the early returns, so a frame that draws nothing does not leave the layout of
    // an earlier one behind.
    s.layout = ClipSourceView::Layout();
    min = SnapPx(min);
    max = SnapPx(max);
    if (max.x - min.x < 40.0f)
        return;
    const float stripH = SnapPx(ImGui::GetStyle().ScrollbarSize);
    const float waveH = max.y - min.y - stripH - 4.0f;
    if (waveH < 24.0f)
        return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(min, max, Col::WithAlpha(Col::PanelLight, 0x50), 4.0f);
    const ImVec2 areaMin = min, areaMax(max.x, min.y + waveH);
    const ImVec2 stripMin(min.x, areaMax.y + 4.0f), stripMax = max;
    ImVec2 in0, in1;
    DrawRecess(dl, areaMin, areaMax, 4.0f, Col::Lane, false, &in0, &in1);

    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    const std::string path = ev.pinnedFile;
    // Only the UI thread changes the map (the merge at the frame's start), so
    // the entry stays put while this frame draws from it.
    const auto it = g_clipWaveforms.find(path);
    // Without a waveform just the empty recess is drawn. The return comes before the button, so
    // there is nothing to press or drag yet.
    if (it == g_clipWaveforms.end() || it->second.peak.empty() || !(it->second.seconds > 0.0f) ||
        in1.x - in0.x < 8.0f || in1.y - in0.y < 8.0f) {
        DrawRecessOver(dl, in0, in1, false);
        return;
    }
    const ClipWaveform& wf = it->second;
    const float L = wf.seconds;
    const int N = (int)wf.peak.size();
    const float viewX = in0.x, viewW = in1.x - in0.x;

    ClipGeom g = ClipGeomOf(ev, L, kClipMinTrim);
    float a = 0.0f, b = 0.0f;
    ClipSourceView::RegionInView(L, g.sourceOffset, g.sourceLength, g.reverse, &a, &b);
    const bool same = s.viewEi == ei && s.viewFile == path;
    // The region has to be in view seconds by now, since Framed and Mirrored work on that scale.
    s.win = ClipSourceView::Refit(s.win, same, L, a, b, g.reverse);
    s.viewEi = ei;
    s.viewFile = path;
    const float minSpan = ClipSourceView::MinSpan(viewW, L, N);

    // The one button over the whole area.
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    // The button moves ImGui's cursor, which is restored below because the caller reserves the
    // space itself.
    ImGui::SetCursorScreenPos(min);
    ImGui::InvisibleButton("##clipsource", ImVec2(max.x - min.x, max.y - min.y));
    const bool hovered = ImGui::IsItemHovered();
    const bool pressed = ImGui::IsItemActivated();
    const bool active = ImGui::IsItemActive();
    const bool released = ImGui::IsItemDeactivated();
    ImGui::SetCursorScreenPos(cursor);
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouse = io.MousePos;
    // The same 2 px margin as in HoverMode, so wheel, double click and press agree on where the
    // strip begins.
    const bool overStrip = mouse.y >= stripMin.y - 2.0f;

    // Zoom, scroll and pan.
    if (hovered && s.drag.mode != Mode::Strip && io.MouseWheel != 0.0f) {
        if ((io.KeyShift && io.MouseWheelH == 0.0f) || overStrip) {
            ClipSourceView::Scroll(s.win, io.MouseWheel);
        } else {
            // The pointer's share of the width is held to 0 to 1, so over the frame's rim the zoom
            // anchors at the nearest end of the window.
            const float span = s.win.v1 - s.win.v0;
            const float anchor = s.win.v0 + std::clamp((mouse.x - viewX) / viewW, 0.0f, 1.0f) * span;
            ClipSourceView::Zoom(s.win, io.MouseWheel, anchor, minSpan, L);
        }
    }
    if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Middle))
        s.panning = true;
    // Starting a pan needs the pointer over the view, but going on does not: it lasts until the
    // middle button is up.
    if (s.panning) {
        if (!ImGui::IsMouseDown(ImGuiMouseButton_Middle))
            s.panning = false;
        else if (io.MouseDelta.x != 0.0f)
            ClipSourceView::Pan(s.win, io.MouseDelta.x / viewW * (s.win.v1 - s.win.v0));
    }
    if (hovered && !overStrip && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
        ClipSourceView::ToggleWhole(s.win, L, a, b);
    // Not during a drag: reframing then would slide the file under the pointer and feed back into
    // the edit.
    if (s.drag.mode == Mode::None)
        ClipSourceView::Follow(s.win, L, a, b);
    // The moves above leave the window unbounded and rely on this call. It also keeps the span
    // above zero, which the conversions below divide by.
    ClipSourceView::Clamp(s.win, minSpan, L);

    // Both conversions capture by reference, so after a drag step or a strip jump they use the new
    // window and region.
    auto pixels = [&](float viewSeconds) { return viewX + (viewSeconds - s.win.v0) / (s.win.v1 - s.win.v0) * viewW; };
    auto fileAt = [&](float x) {
        const float v = s.win.v0 + (x - viewX) / viewW * (s.win.v1 - s.win.v0);
        return g.reverse ? L - v : v;
    };
    const float stripW = stripMax.x - stripMin.x;

    // A drag that runs: a job starting ends it; the main window finishes it.
    const bool blocked = BlockingWorkRuns();
    // A drag also ends when the view has turned to another event. The event is handed on before
    // ClipSrcEndDrag clears it; a strip drag edits nothing, so it leaves nothing to finish.
    if (s.drag.mode != Mode::None && (blocked || s.ei != ei)) {
        if (s.moved && s.drag.mode != Mode::Strip)
            g_clipFinishEi = s.ei;
        ClipSrcEndDrag(s);
    }

    // Hover and press.
    ClipSourceView::HoverGeom hg;
    {
        const float tl = g.sourceLength / g.speed;
        float fin = 0.0f, fout = 0.0f;
        ClipSrcFades(ev, tl, &fin, &fout);
        const float pxPerSec = viewW / (s.win.v1 - s.win.v0);
        hg.x0 = min.x;
        hg.x1 = max.x;
        hg.y0 = areaMin.y;
        hg.y1 = areaMax.y;
        hg.stripTop = stripMin.y;
        hg.bandX0 = pixels(a);
        hg.bandX1 = pixels(b);
        hg.fadeInSec = fin;
        hg.fadeOutSec = fout;
        // Fades are timeline seconds, the window is in file seconds: 0.1 s at speed 2 covers 0.2 s
        // of file, which is 20 px at 100 px per second.
        hg.fadeInPx = fin * g.speed * pxPerSec;
        hg.fadeOutPx = fout * g.speed * pxPerSec;
        const float sync = std::isnan(ev.syncOffset) ? 0.0f : std::clamp(ev.syncOffset, 0.0f, tl);
        // A reversed clip plays from the region's end, so the mark counts back from there. With a
        // 10 s file, region 2 to 6, speed 1 and a sync of 1, the mark is at file time 5. In the
        // view the band runs from 4 to 8 and the mark lies at 5, one second in from the left.
        const float markFile = g.reverse ? g.sourceOffset + g.sourceLength - sync * g.speed
                                         : g.sourceOffset + sync * g.speed;
        hg.markX = pixels(g.reverse ? L - markFile : markFile);
        hg.mirrored = g.reverse;
        hg.blocked = blocked;
        hg.scrollable = L > s.win.v1 - s.win.v0 + 0.0001f;
    }
    const Mode hover = hovered && s.drag.mode == Mode::None ? ClipSourceView::HoverMode(hg, mouse) : Mode::None;
    if (pressed) {
        // A press on the strip passes this test, since scrolling changes no event.
        if (!overStrip && blocked) {
            EditBlockedByWorker();
        } else if (hover != Mode::None) {
            s.drag = ClipSourceView::StartDrag(hover, ev, L, eng.totalDuration, eng.fps);
            s.ei = ei;
            s.moved = false;
            s.mx = mouse.x;
            if (hover == Mode::Strip) {
                const float span = s.win.v1 - s.win.v0;
                const float tw = ClipSourceView::ThumbWidth(span, L, stripW);
                const float tx = stripMin.x + ClipSourceView::ThumbLeft(s.win.v0, span, L, stripW);
                // A press beside the thumb centres it on the pointer first; one on the thumb
                // leaves the window where it is.
                if (mouse.x < tx || mouse.x > tx + tw) {
                    s.win.v0 = ClipSourceView::StripCentreOn(mouse.x - stripMin.x, span, L, stripW);
                    s.win.v1 = s.win.v0 + span;
                    s.win.free = true;
                    ClipSourceView::Clamp(s.win, minSpan, L);
                }
            } else {
                DragUndoArm();
                // The other drags do not move cached blocks, so the search is spared for them.
                if (hover == Mode::Mark)
                    ClipSrcFindBlocks(s, ei);
            }
            // Taken after a possible jump, so the strip drag goes on from the new place instead of
            // springing back.
            s.v0At = s.win.v0;
        }
    }

    if (s.drag.mode != Mode::None && active) {
        const float dx = mouse.x - s.mx;
        const float span = s.win.v1 - s.win.v0;
        if (s.drag.mode == Mode::Strip) {
            s.win.v0 = ClipSourceView::StripDragStart(s.v0At, dx, span, L, stripW);
            s.win.v1 = s.win.v0 + span;
            s.win.free = true;
            ClipSourceView::Clamp(s.win, minSpan, L);
        } else {
            // The threshold keeps a plain click from editing. The undo call has to come before
            // ApplyDrag first writes to the event; moved then stays set, so it runs once per drag
            // and returning to the start still updates the event.
            if (!s.moved && std::fabs(dx) >= 1.0f) {
                DragUndoBeforeChange();
                s.moved = true;
            }
            if (s.moved) {
                SyncEvent& edit = eng.events[(size_t)ei];
                const float shift = ClipSourceView::ApplyDrag(edit, s.drag, dx / viewW * span, fileAt(mouse.x));
                // Trims are the drags that ask for a repack of the tracks on each step.
                const bool trim = s.drag.mode == Mode::Head || s.drag.mode == Mode::Tail;
                ClipSrcUpdateResultLive(s, ei, edit, L, trim);
                // The blocks move by the shift the event really got, even if the result update
                // above was skipped on a held mutex.
                if (shift != 0.0f) {
                    ClipSrcShiftBlocks(s, shift);
                    s.counts.markShifts++;
                }
                ui.projectModified = true;
                // The band follows the edit this frame.
                g = ClipGeomOf(edit, L, kClipMinTrim);
                ClipSourceView::RegionInView(L, g.sourceOffset, g.sourceLength, g.reverse, &a, &b);
            }
        }
    }
    // Losing the active state ends the drag just as a release does, so no drag outlives its
    // button. The release reads the drag's mode and press values, so it must run before
    // ClipSrcEndDrag.
    if (s.drag.mode != Mode::None && (released || !active)) {
        if (s.moved && s.drag.mode != Mode::Strip && !BlockingWorkRuns())
            ClipSrcRelease(s, ei, Commands::Events()[(size_t)ei]);
        ClipSrcEndDrag(s);
    }
    // During a drag its own mode decides cursor and highlight, even when the pointer has left the
    // handle.
    const Mode hot = s.drag.mode != Mode::None ? s.drag.mode : hover;
    if (hot == Mode::Slip)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    else if (hot == Mode::Head || hot == Mode::Tail || hot == Mode::FadeIn || hot == Mode::FadeOut ||
             hot == Mode::Mark)
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);

    // [SECTION] drawing, from the edit of this frame
    const SyncEvent& shown = Commands::Events()[(size_t)ei];
    const float span = s.win.v1 - s.win.v0;
    // Computed again because the drag may have changed the region and fades since the hit test.
    const float tl = g.sourceLength / g.speed;
    float fin = 0.0f, fout = 0.0f;
    ClipSrcFades(shown, tl, &fin, &fout);
    const ImU32 clip = ClipSrcColour(ei, shown);
    // The visible part of the band. With the band scrolled out of sight bx1 is not above bx0, and
    // neither its fill nor its waveform is drawn.
    const float bx0 = std::max(pixels(a), in0.x), bx1 = std::min(pixels(b), in1.x);
    dl->PushClipRect(in0, in1, true);
    dl->AddRectFilled(in0, in1, Col::WithAlpha(clip, 0x28));
    if (bx1 > bx0)
        dl->AddRectFilled(ImVec2(bx0, in0.y), ImVec2(bx1, in1.y), Col::WithAlpha(clip, 0xFF));

    ClipSrcWave w;
    w.peaks = wf.peak.data();
    w.n = N;
    w.L = L;
    w.v0 = s.win.v0;
    w.span = span;
    w.viewX = viewX;
    w.viewW = viewW;
    w.mirrored = g.reverse;
    w.midY = 0.5f * (in0.y + in1.y);
    w.halfH = 0.44f * (in1.y - in0.y);
    w.a = a;
    w.b = b;
    // Scaled to the window's seconds, the unit in which the wave drawing measures its distance
    // from the band's ends.
    w.fadeIn = fin * g.speed;
    w.fadeOut = fout * g.speed;
    ClipSrcDrawPiece(dl, w, in0.x, std::min(bx0, in1.x), false);
    ClipSrcDrawPiece(dl, w, std::max(bx1, in0.x), in1.x, false);
    ClipSrcDrawPiece(dl, w, bx0, bx1, true);

    // Fades: a triangle over each ramp, its slope and its handle line.
    const float pxPerSec = viewW / span;
    // The uncut edges, unlike bx0 and bx1: a ramp partly out of view keeps its true slope, and the
    // clip rectangle trims it.
    const float hx0 = pixels(a), hx1 = pixels(b);
    const float finPx = fin * g.speed * pxPerSec, foutPx = fout * g.speed * pxPerSec;
    const ImU32 tri = Col::WithAlpha(Col::Lane, 0x96);
    const bool inHot = hot == Mode::FadeIn, outHot = hot == Mode::FadeOut;
    if (finPx > 0.0f) {
        const ImVec2 p0(hx0, in0.y), p1(hx0 + finPx, in0.y), p2(hx0, in1.y);
        dl->AddTriangleFilled(p0, p1, p2, tri);
        dl->AddLine(p2, p1, IM_COL32(255, 255, 255, 0x3C), 1.0f);
        dl->AddLine(p1, ImVec2(p1.x, in1.y), inHot ? IM_COL32_WHITE : IM_COL32(255, 255, 255, 0x78), 1.0f);
    }
    if (foutPx > 0.0f) {
        const ImVec2 p0(hx1, in0.y), p1(hx1 - foutPx, in0.y), p2(hx1, in1.y);
        // The last two corners are swapped against the fade in, so this mirrored triangle also
        // runs clockwise, as ImGui's edge smoothing expects.
        dl->AddTriangleFilled(p0, p2, p1, tri);
        dl->AddLine(p1, p2, IM_COL32(255, 255, 255, 0x3C), 1.0f);
        dl->AddLine(p1, ImVec2(p1.x, in1.y), outHot ? IM_COL32_WHITE : IM_COL32(255, 255, 255, 0x78), 1.0f);
    }
    // Below 14 px HoverMode grabs the corner, not the handle line, so the corner is what lights
    // up.
    if (inHot && finPx < 14.0f)
        dl->AddTriangleFilled(ImVec2(hx0, in0.y), ImVec2(hx0 + 8.0f, in0.y), ImVec2(hx0, in0.y + 8.0f),
                              Col::AccentBright);
    if (outHot && foutPx < 14.0f)
        dl->AddTriangleFilled(ImVec2(hx1, in0.y), ImVec2(hx1, in0.y + 8.0f), ImVec2(hx1 - 8.0f, in0.y),
                              Col::AccentBright);
    dl->PopClipRect();
    DrawRecessOver(dl, in0, in1, false);

    // The sync mark.
    {
        // Worked out again, as the hit test used the offset from before this frame's edit.
        const float sync = std::isnan(shown.syncOffset) ? 0.0f : std::clamp(shown.syncOffset, 0.0f, tl);
        const float markFile = g.reverse ? g.sourceOffset + g.sourceLength - sync * g.speed
                                         : g.sourceOffset + sync * g.speed;
        // Rounded to a whole pixel, so the 1 px line stays sharp.
        const float mx = std::round(pixels(g.reverse ? L - markFile : markFile));
        s.layout.markX = mx;
        if (mx >= areaMin.x && mx <= areaMax.x) {
            const ImU32 col = shown.muted ? Col::WithAlpha(Col::TextDim, 0x28)
                              : hot == Mode::Mark ? Col::MarkerSel
                                                  : Col::MarkerCol;
            dl->AddRectFilled(ImVec2(mx, areaMin.y), ImVec2(mx + 1.0f, areaMax.y), col);
            dl->AddTriangleFilled(ImVec2(mx - 3.5f, areaMin.y), ImVec2(mx + 4.5f, areaMin.y),
                                  ImVec2(mx + 0.5f, areaMin.y + 5.0f), col);
        }
    }

    ClipSourceView::Layout& lay = s.layout;
    lay.drawn = true;
    lay.areaMin = areaMin;
    lay.areaMax = areaMax;
    lay.innerMin = in0;
    lay.innerMax = in1;
    lay.stripMin = stripMin;
    lay.stripMax = stripMax;
    // These positions are not cut to the view and may lie outside the inner area.
    lay.bandX0 = hx0;
    lay.bandX1 = hx1;
    lay.fadeInX = hx0 + finPx;
    lay.fadeOutX = hx1 - foutPx;
    lay.fileLength = L;

    // The overview strip: the thumb when the file is longer than the window,
    // and always the region's place in the file.
    if (L > span + 0.0001f) {
        const float tw = ClipSourceView::ThumbWidth(span, L, stripW);
        // Snapped as a left edge with the width added after, so the thumb does not change width
        // while it slides.
        const float tx = SnapPx(stripMin.x + ClipSourceView::ThumbLeft(s.win.v0, span, L, stripW));
        const ImVec2 t0(tx, stripMin.y), t1(tx + tw, stripMax.y);
        s.layout.thumbX0 = t0.x;
        s.layout.thumbX1 = t1.x;
        const bool hotThumb = hot == Mode::Strip;
        if (!CapMaterialFrame(dl, t0, t1, Col::Border, 5.0f, kFrameOther, hotThumb, hotThumb && active))
            dl->AddRectFilled(t0, t1, hotThumb ? CapAdd(Col::Border, 24) : Col::Border, 5.0f);
    }
    {
        const float midY = std::floor(0.5f * (stripMin.y + stripMax.y));
        // Measured against the whole file and independent of the zoom: the region 2 to 5 of 10 s
        // runs from 40 to 100 px on a 200 px strip. The 2 px minimum below keeps a very short
        // region visible.
        float rx0 = stripMin.x + a / L * stripW, rx1 = stripMin.x + b / L * stripW;
        if (rx1 - rx0 < 2.0f)
            rx1 = rx0 + 2.0f;
        dl->AddRectFilled(SnapPx(ImVec2(rx0, midY - 1.0f)), SnapPx(ImVec2(rx1, midY + 1.0f)), Col::WithAlpha(clip, 0xEB));
    }

    // Waits for the first movement, like the edit itself, and reads the event after it, so the
    // text matches what is drawn.
    if (s.drag.mode != Mode::None && s.drag.mode != Mode::Strip && s.moved) {
        const std::string tip = ClipSourceView::DragTooltip(s.drag.mode, shown, L, eng.fps, eng.dropFrame);
        if (!tip.empty())
            ThemedTooltip("%s", tip.c_str());
    }
}

namespace ClipSourceView {

const Counts& CallCounts() { return ClipSrc().counts; }
const Layout& LastLayout() { return ClipSrc().layout; }
Window CurrentWindow() { return ClipSrc().win; }
Mode CurrentDrag() { return ClipSrc().drag.mode; }

void Reset()
{
    ClipSrcState& s = ClipSrc();
    // A running drag has its undo step ended before the state that knows of it is overwritten.
    if (s.drag.mode != Mode::None)
        DragUndoEnd();
    // The counters outlive the reset, so counts taken before and after it can be compared.
    const Counts keep = s.counts;
    s = ClipSrcState();
    s.counts = keep;
}

} // namespace ClipSourceView
