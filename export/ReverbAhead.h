#pragma once
// ReverbStemStream's pieces rendered ahead of their reader on an export lane,
// so that the mix, its limiter and the writer work beside the reverb rather
// than after it. The pieces are the reader's own (piece frames each from
// frame 0 on) and are rendered one after the other by one thread at a time,
// so every sample is the one the reader would have rendered itself. A piece
// the lane has not reached when no lane was free (or the lane was stopped),
// the reader renders.
#include "export/AheadRing.h"
#include "export/ReverbStem.h"

#include <cstdint>
#include <vector>

struct ReverbAhead {
    static constexpr int kSlots = 16;

    struct Piece {
        const float* left = nullptr;
        const float* right = nullptr;
        const std::vector<std::vector<float>>* lines = nullptr; // the eight per-line returns, when asked for
        int64_t count = 0;
    };

    ReverbAhead() = default;
    ReverbAhead(const ReverbAhead&) = delete;
    ReverbAhead& operator=(const ReverbAhead&) = delete;

    // ReverbStemStream::Open, and the lane started on the first pieces.
    bool Open(const AudioMixerState& mixer, const ReverbParams& params, int rate, double duration,
              double renderStart, bool withLines, int64_t pieceFrames);
    // The stem's length (ReverbStemStream::frames).
    int64_t Frames() const { return stream.frames; }
    // The piece that starts at frame at, which must be the next one in
    // order (an empty piece otherwise); valid until GiveBack, which comes
    // before the next Take.
    Piece Take(int64_t at);
    void GiveBack();
    // Whether any piece rendered so far held anything but silence.
    bool Heard();
    // ReverbStemStream::MaySound.
    bool MaySound() const { return stream.MaySound(); }

private:
    struct Slot {
        std::vector<float> left, right;
        std::vector<std::vector<float>> lines;
        float* linePtrs[8] = {};
    };

    ReverbStemStream stream;
    int64_t piece = 0, pieces = 0;
    Slot slots[kSlots];
    AheadRing ring; // last, so the lane stops before the stream and slots go
};
