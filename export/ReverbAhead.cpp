/*
 * Renders the reverb stem piece by piece into sixteen slots ahead of its reader. Open sizes the
 * slots and gives the ring a callback that renders piece k into slot k % 16; Take waits for the
 * next piece and lends out its slot, and GiveBack moves the ring on. The lane starts last in Open,
 * when everything the callback uses is ready.
 */
#include "export/ReverbAhead.h"

#include <algorithm>

bool ReverbAhead::Open(const AudioMixerState& mixer, const ReverbParams& params, int rate, double duration,
                       double renderStart, bool withLines, int64_t pieceFrames)
{
    if (pieceFrames <= 0 || !stream.Open(mixer, params, rate, duration, renderStart, withLines))
        return false;
    piece = pieceFrames;
    // Rounded up: 10000 frames in pieces of 4096 make 3, the last holding 1808.
    pieces = (stream.frames + piece - 1) / piece;
    for (Slot& s : slots) {
        s.left.assign((size_t)piece, 0.0f);
        s.right.assign((size_t)piece, 0.0f);
        if (withLines) {
            s.lines.assign(8, std::vector<float>((size_t)piece, 0.0f));
            for (int k = 0; k < 8; k++)
                s.linePtrs[k] = s.lines[(size_t)k].data();
        }
    }
    ring.Reset(pieces, kSlots, [this](int64_t k) {
        Slot& s = slots[k % kSlots];
        const int64_t at = k * piece;
        const int64_t count = std::min(piece, stream.frames - at);
        stream.Render(at, count, s.left.data(), s.right.data(), s.lines.empty() ? nullptr : s.linePtrs);
        return true;
    });
    ring.StartLane();
    return true;
}

ReverbAhead::Piece ReverbAhead::Take(int64_t at)
{
    Piece p;
    if (piece <= 0 || at < 0 || at % piece != 0 || at / piece >= pieces)
        return p;
    const int64_t k = at / piece;
    if (k != ring.Taken())
        return p;
    ring.Await(k);
    const Slot& s = slots[k % kSlots];
    p.left = s.left.data();
    p.right = s.right.data();
    p.lines = s.lines.empty() ? nullptr : &s.lines;
    p.count = std::min(piece, stream.frames - at);
    return p;
}

void ReverbAhead::GiveBack() { ring.Next(); }

bool ReverbAhead::Heard()
{
    // Render sets heard, possibly on the lane, so it is read while the ring's lock is held; it may
    // already cover pieces not yet taken.
    const std::unique_lock<std::mutex> lock = ring.Idle();
    return stream.heard;
}
