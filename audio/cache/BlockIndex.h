#pragma once
// The mixer's blocks by where they sound on the timeline, so that a render
// buffer visits the blocks near the playhead rather than every block of the
// session. The timeline is cut into buckets of one width; each bucket lists,
// in ascending order, the blocks whose span reaches it. A buffer reads the
// one or two buckets it falls in and mixes those blocks in list order, so
// the sums are those of a walk over the whole list.
//
// The thread that changes the blocks builds it outside the cache mutex and
// swaps it in under it (AudioMixerState::PublishBlockIndex); the render
// reads it under the mutex and writes only its scratch. A block that moves
// afterwards is noted (NoteMoved) and from then on visited by every buffer;
// blocks appended after the build are visited by every buffer too.
#include <cstdint>
#include <memory>
#include <vector>

struct BlockIndex {
    // Where a block can sound: from lo to hi seconds over both of its starts
    // (the declutter bypass plays the nominal one) with its length. always:
    // every buffer visits it (a live edit, whose window the render moves, or
    // a place that is not a finite number).
    struct Span {
        double lo = 0.0;
        double hi = 0.0;
        bool always = false;
    };
    // The render's window of a block is start + duration in double, as here.
    static Span SpanOf(float start, float nominalStart, float duration, bool live);

    static constexpr int32_t kMovedCapacity = 2048; // moved blocks noted before it must be built again
    static constexpr int32_t kTailCapacity = 2048;  // blocks appended since the build that a buffer takes
    static constexpr int32_t kMaxBuckets = 4;       // a buffer reaching over more walks the whole list
    static constexpr double kMinWidth = 0.25;       // seconds

    // The index of blocks 0..spans.size()-1. Allocates; never the audio thread.
    static std::unique_ptr<BlockIndex> Build(const std::vector<Span>& spans);

    // Block i may now sound over `span`. False when there is no room left to
    // note it: the index no longer covers the list and must be dropped.
    bool NoteMoved(int32_t i, const Span& span);
    // Render thread: the blocks a buffer over [t0, t1) seconds can reach
    // while the list holds blockCount blocks, ascending, in `out` (scratch
    // of this index, valid until the next call). False when the index cannot
    // say (the list is shorter than it, too many blocks came since, or the
    // buffer reaches over many buckets): walk the whole list. Allocates
    // nothing.
    bool Gather(double t0, double t1, int32_t blockCount, const int32_t*& out, int32_t& n);
    // So many blocks moved or came since the build that it should be built again.
    bool Crowded(int32_t blockCount) const;
    // Every buffer that block i (now over `span`) can reach gathers it.
    bool Covers(int32_t i, const Span& span) const;

    int32_t BucketOf(double t) const;

    int32_t count = 0;      // blocks indexed (0..count-1)
    int32_t buckets = 1;
    double origin = 0.0;    // start of bucket 0, seconds
    double invWidth = 1.0;  // buckets per second
    std::vector<int32_t> offsets;  // buckets + 1: bucket k's entries are [offsets[k], offsets[k + 1])
    std::vector<int32_t> entries;  // block indices, ascending within each bucket
    std::vector<int32_t> always;   // ascending
    std::vector<int32_t> first;    // per block: its first bucket (-1: in always)
    std::vector<int32_t> last;     // per block: its last bucket
    std::vector<int32_t> moved;    // noted since the build, in noting order
    std::vector<uint8_t> isMoved;  // per block
    int32_t widest = 0;            // entries of the fullest bucket
    std::vector<int32_t> scratch;  // the render's; sized by Build
};
