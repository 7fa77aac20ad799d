#pragma once
// The channel arithmetic of the clip loop's multichannel roads: where a
// layout seat sits inside a delivery track, whether a render carries usable
// native channels, which roles those channels play, and how they are routed
// onto a 5.1 or 7.1 layout. Pure functions over plain values, so the roads'
// seat decisions can be checked without files.
#include "dsp/Downmix.h"
#include "export/aaf/AAFSourceSeats.h"

#include <cstdint>
#include <vector>

struct CachedAudio;

// The channel position of a layout seat of `role` inside a delivery track:
// on a combined track of width 2, 6 or 8 the seat order of that width,
// elsewhere (and for roles that width has no seat for) `fallback`.
int32_t AAFLayoutSeatPosition(bool combined, int32_t width, int32_t role, int32_t fallback);

// The layout of a delivery track's layout format: 2 gives 5.1, 3 gives 7.1,
// with seatCount the seats the roads fill. False for any other format.
bool AAFLayoutOfFormat(int32_t format, Downmix::TargetLayout& layout, int32_t& seatCount);

// Native channels the roads may use: loaded, neither a B-format set nor the
// stems of a scatter field, at least one channel and exactly one role per
// channel. A file that labels its own channels (a WAVEX mask, a channel map)
// is the best kind of source for this, not one to refuse.
bool AAFHasNativeChannels(const CachedAudio& audio);

// The roles a layout road gives a render's native channels. The source's own
// seats replace the render's roles when they are as many and the source is
// neither ambisonic nor discrete (own is cleared then). A source with rear
// surrounds but no side surrounds has them moved to Ls and Rs, since a 5.1
// layout has no rear seats and its surrounds are where they belong.
std::vector<Downmix::Role> AAFLayoutNativeRoles(const std::vector<Downmix::Role>& renderRoles,
                                                const AAFSourceSeats& source, bool& own);

// Whether native channels of these roles map one to one onto the layout's
// seats, so they need no routing.
bool AAFNativeFitsLayout(const std::vector<Downmix::Role>& roles, bool own, const Downmix::TargetLayout& layout,
                         int32_t seatCount);

// Routes channels of roles onto the first seatCount seats of layout with
// Downmix::RouteRole gains: one channel per seat, as long as the longest
// input, zero where nothing lands.
void AAFRouteNativeChannels(const std::vector<std::vector<float>>& channels, const std::vector<Downmix::Role>& roles,
                            const Downmix::TargetLayout& layout, int32_t seatCount,
                            std::vector<std::vector<float>>& out);

// The first seat of layout (below seatCount) that plays role, -1 when none.
int32_t AAFLayoutSeatOfRole(const Downmix::TargetLayout& layout, int32_t seatCount, Downmix::Role role);

// Whether a re-render with handles still carries the body it was asked for:
// every channel holds head + frames + tail samples and, at body offsets 0,
// 97, 194 ..., differs from the same channel of body by less than 0.001.
// Cheap enough to run on every clip, strict enough to refuse a re-render
// that moved or changed the audio.
bool AAFHandleBodyMatches(const std::vector<std::vector<float>>& body,
                          const std::vector<std::vector<float>>& withHandles, int64_t head, int64_t frames,
                          int64_t tail);
