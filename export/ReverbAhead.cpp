#include "export/ReverbAhead.h"

#include "export/ExportLanes.h"

#include <algorithm>

bool ReverbAhead::Open(const AudioMixerState& mixer, const ReverbParams& params, int rate, double duration,
                       double renderStart, bool withLines, int64_t pieceFrames)
{
    if (pieceFrames <= 0 || !stream.Open(mixer, params, rate, duration, renderStart, withLines))
        return false;
    piece = pieceFrames;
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
    lane = ExportLanes::Take();
    if (lane) {
        producing = true;
        const ExportLanes::ThreadState state = ExportLanes::ThreadState::OfThisThread();
        const bool started = lane->Start(
            [this, state] {
                state.Apply();
                Produce();
            },
            [this] {
                std::lock_guard<std::mutex> lock(mutex);
                stop = true;
                changed.notify_all();
            });
        if (!started) {
            producing = false;
            ExportLanes::GiveBack(lane);
            lane = nullptr;
        }
    }
    return true;
}

ReverbAhead::~ReverbAhead()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
    }
    ExportLanes::GiveBack(lane);
}

// Renders the next piece into its slot; called with the lock held and
// rendering clear, returns with the lock held.
void ReverbAhead::RenderNext(std::unique_lock<std::mutex>& lock)
{
    rendering = true;
    const int64_t k = made;
    lock.unlock();
    Slot& s = slots[k % kSlots];
    const int64_t at = k * piece;
    const int64_t count = std::min(piece, stream.frames - at);
    stream.Render(at, count, s.left.data(), s.right.data(), s.lines.empty() ? nullptr : s.linePtrs);
    lock.lock();
    made = k + 1;
    rendering = false;
    changed.notify_all();
}

void ReverbAhead::Produce()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop && made < pieces) {
        if (!rendering && made - taken < kSlots)
            RenderNext(lock);
        else
            changed.wait(lock);
    }
    producing = false;
    changed.notify_all();
}

ReverbAhead::Piece ReverbAhead::Take(int64_t at)
{
    Piece p;
    if (piece <= 0 || at < 0 || at % piece != 0 || at / piece >= pieces)
        return p;
    const int64_t k = at / piece;
    std::unique_lock<std::mutex> lock(mutex);
    if (k != taken)
        return p;
    while (made <= k) {
        if (!rendering && !producing)
            RenderNext(lock);
        else
            changed.wait(lock);
    }
    const Slot& s = slots[k % kSlots];
    p.left = s.left.data();
    p.right = s.right.data();
    p.lines = s.lines.empty() ? nullptr : &s.lines;
    p.count = std::min(piece, stream.frames - at);
    return p;
}

void ReverbAhead::GiveBack()
{
    std::lock_guard<std::mutex> lock(mutex);
    taken++;
    changed.notify_all();
}

bool ReverbAhead::Heard()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !rendering; });
    return stream.heard;
}
