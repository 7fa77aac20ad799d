/*
 * Works out which seat of a 5.1 or 7.1 layout each audio channel belongs to, and mixes channels
 * into those seats. A format number selects the target layout and seat count that the later steps
 * share. Native channel roles are settled first, because both the one-to-one fit test and the
 * gain-based routing depend on them. The functions keep no state between calls, and the last one
 * compares audio with a copy carrying handles.
 */
#include "export/aaf/AAFLayoutSeats.h"

#include "audio/cache/CachedAudio.h"

#include <algorithm>
#include <cmath>

int32_t AAFLayoutSeatPosition(bool combined, int32_t width, int32_t role, int32_t fallback)
{
    if (!combined || role < 0)
        return fallback;
    // A role outside its width's range, such as role 6 at width 6, keeps the fallback, as does
    // every other width.
    if ((width == 2 && role <= 1) || (width == 6 && role < 6) || (width == 8 && role < 8)) {
        const int seat = AAFCombinedSeatOf(width, (Downmix::Role)role);
        return seat >= 0 ? seat : fallback;
    }
    return fallback;
}

bool AAFLayoutOfFormat(int32_t format, Downmix::TargetLayout& layout, int32_t& seatCount)
{
    if (format != 2 && format != 3)
        return false;
    layout = Downmix::GetTarget(format == 2 ? Downmix::kTarget51 : Downmix::kTarget71);
    // Capped by the roles the target really holds, so seats below the count can index
    // layout.roles.
    seatCount = std::min<int32_t>(format == 2 ? 6 : 8, (int32_t)layout.roles.size());
    return seatCount > 0;
}

bool AAFHasNativeChannels(const CachedAudio& audio)
{
    // Roles pair with channels by index, so the two lists must be equally long.
    return audio.nativeLoaded && !audio.nativeAmbiX && !audio.scatterStems && !audio.nativeChannels.empty() &&
           audio.nativeRoles.size() == audio.nativeChannels.size();
}

std::vector<Downmix::Role> AAFLayoutNativeRoles(const std::vector<Downmix::Role>& renderRoles,
                                                const AAFSourceSeats& source, bool& own)
{
    std::vector<Downmix::Role> roles = renderRoles;
    own = true;
    // The source's roles replace the render's only when its count and both lists agree in size.
    // Clearing own then makes AAFNativeFitsLayout refuse.
    if (source.count > 0 && (size_t)source.count == renderRoles.size() && source.roles.size() == renderRoles.size() &&
        !source.ambisonic && !source.discrete) {
        roles = source.roles;
        own = false;
    }
    bool side = false, rear = false;
    for (Downmix::Role r : roles) {
        side |= r == Downmix::Ls || r == Downmix::Rs;
        rear |= r == Downmix::Lrs || r == Downmix::Rrs;
    }
    // A rear pair with no side pair takes the side roles. With a side role present, renaming could
    // give two channels one role.
    if (!side && rear) {
        for (Downmix::Role& r : roles) {
            if (r == Downmix::Lrs)
                r = Downmix::Ls;
            else if (r == Downmix::Rrs)
                r = Downmix::Rs;
        }
    }
    return roles;
}

bool AAFNativeFitsLayout(const std::vector<Downmix::Role>& roles, bool own, const Downmix::TargetLayout& layout,
                         int32_t seatCount)
{
    if (!own || seatCount <= 0 || (size_t)seatCount != roles.size() || (size_t)seatCount > layout.roles.size())
        return false;
    for (int32_t s = 0; s < seatCount; s++) {
        const Downmix::Role want = layout.roles[(size_t)s];
        // Order is free, but a missing or doubled role fails.
        if (std::count(roles.begin(), roles.end(), want) != 1)
            return false;
    }
    return true;
}

void AAFRouteNativeChannels(const std::vector<std::vector<float>>& channels, const std::vector<Downmix::Role>& roles,
                            const Downmix::TargetLayout& layout, int32_t seatCount,
                            std::vector<std::vector<float>>& out)
{
    const size_t seats = (size_t)std::clamp<int32_t>(seatCount, 0, (int32_t)layout.roles.size());
    size_t length = 0;
    for (const std::vector<float>& ch : channels)
        length = std::max(length, ch.size());
    // Seats get the longest channel's length in silence, so lengths 100 and 80 give 100 and the
    // adding below stays in bounds. This clears out, so it must not be the input.
    out.assign(seats, std::vector<float>(length, 0.0f));
    std::vector<float> gains;
    for (size_t k = 0; k < channels.size() && k < roles.size(); k++) {
        Downmix::RouteRole(roles[k], layout, gains);
        const std::vector<float>& in = channels[k];
        for (size_t j = 0; j < seats && j < gains.size(); j++) {
            const float g = gains[j];
            if (g == 0.0f)
                continue;
            float* o = out[j].data();
            for (size_t f = 0; f < in.size(); f++)
                o[f] += g * in[f];
        }
    }
}

int32_t AAFLayoutSeatOfRole(const Downmix::TargetLayout& layout, int32_t seatCount, Downmix::Role role)
{
    const int32_t seats = std::min<int32_t>(seatCount, (int32_t)layout.roles.size());
    // The first match wins; a role beyond seatCount gives -1.
    for (int32_t s = 0; s < seats; s++)
        if (layout.roles[(size_t)s] == role)
            return s;
    return -1;
}

bool AAFHandleBodyMatches(const std::vector<std::vector<float>>& body,
                          const std::vector<std::vector<float>>& withHandles, int64_t head, int64_t frames,
                          int64_t tail)
{
    if (head < 0 || tail < 0 || frames <= 0 || body.empty() || withHandles.size() != body.size())
        return false;
    const int64_t total = head + frames + tail;
    for (size_t c = 0; c < body.size(); c++) {
        const std::vector<float>& h = withHandles[c];
        if ((int64_t)h.size() != total)
            return false;
        const int64_t n = std::min<int64_t>(frames, (int64_t)body[c].size());
        // Samples every 97th frame: with head 10 and frames 200, body frames 0, 97 and 194 meet
        // 10, 107 and 204.
        for (int64_t f = 0; f < n; f += 97) {
            // A NaN on either side fails the comparison too.
            if (!(std::fabs(h[(size_t)(head + f)] - body[c][(size_t)f]) < 0.001f))
                return false;
        }
    }
    return true;
}
