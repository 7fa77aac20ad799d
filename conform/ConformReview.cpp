/*
 * Steps the playhead to the next or previous place worth checking after a conform, wrapping round
 * at the ends. Picture changes from the view and the times of flagged events are merged into one
 * sorted list, and the chosen point then drives the selection, the scroll, the video and the
 * mixer.
 */
#include "conform/ConformReview.h"
#include "conform/ConformView.h"

#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"

#include <algorithm>
#include <cmath>
#include <vector>

void ConformStep(int direction)
{
    const auto& events = eng.events.View();
    std::vector<double> points;
    ConformView& cv = g_conformView;
    // Change times of another picture are left out; flagged events count either way.
    if (cv.valid && cv.picturePath == ui.videoPath) {
        cv.dismissed = false;
        points.assign(cv.changeTimes.begin(), cv.changeTimes.end());
    }
    for (const SyncEvent& e : events)
        if (e.conformFlags != 0)
            points.push_back(e.time);
    // A NaN would break the ordering that the sort and both searches depend on.
    points.erase(std::remove_if(points.begin(), points.end(), [](double t) { return !std::isfinite(t); }),
                 points.end());
    if (points.empty())
        return;
    std::sort(points.begin(), points.end());

    // Half a frame: a point the playhead already sits on is not a step.
    const double h = 0.5 / std::max((double)eng.fps, 1.0);
    const double at = ui.playhead;
    double target;
    // At 25 fps h is 0.02 s, so from 10.0 a point at 10.01 is skipped and one at 12.0 is taken.
    if (direction >= 1) {
        auto it = std::upper_bound(points.begin(), points.end(), at + h);
        target = it != points.end() ? *it : points.front();
    } else {
        auto it = std::lower_bound(points.begin(), points.end(), at - h);
        target = it != points.begin() ? *(it - 1) : points.back();
    }
    const double length = std::max(0.0, (double)eng.totalDuration);
    ui.playhead = (float)std::clamp(target, 0.0, std::isfinite(length) ? length : 0.0);

    for (size_t i = 0; i < events.size(); i++) {
        // Compared with the unclamped target, so an event past the total duration is still
        // selected.
        if (events[i].conformFlags != 0 && std::fabs((double)events[i].time - target) <= h) {
            ui.SelectOnly((int)i);
            break;
        }
    }
    if (ui.playhead < ui.viewStart || ui.playhead > ui.viewStart + ui.viewSpan)
        ui.viewStart = std::max(0.0f, ui.playhead - 0.25f * ui.viewSpan);
    if (video.loaded)
        VideoSeek(video, ui.playhead);
    ReseatMixerPlayhead(ui.playhead);
}
