#include "ui/picture/PictureFollow.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "picture/PictureOutput.h"
#include "picture/VideoPacer.h" // VideoFollowClock
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "ui/picture/PictureOutputMain.h"
#include "ui/widgets/CommandServices.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

namespace PictureFollow {

Seams g_seams;

namespace {

// At most this many displays are kept.
constexpr int kFollowMaxDisplays = 16;

// Between frames: the next enumeration while the output is off, the play
// state the output saw last frame, and the path whose codec was warned about.
struct FollowMemory {
    double nextEnumerate = 0.0;
    bool wasPlaying = false;
    std::string warnedPath;
};
FollowMemory s_follow;

bool PlayerPresent(const VideoPlayer& v) { return g_seams.present ? g_seams.present(v) : v.impl != nullptr; }
void PlayerPlay(VideoPlayer& v) { g_seams.play ? g_seams.play(v) : VideoPlay(v); }
void PlayerPause(VideoPlayer& v) { g_seams.pause ? g_seams.pause(v) : VideoPause(v); }
float PlayerUpdate(VideoPlayer& v) { return g_seams.update ? g_seams.update(v) : VideoUpdate(v); }
void PlayerFollowClock(VideoPlayer& v, int64_t pos, double rate, double delay)
{
    g_seams.followClock ? g_seams.followClock(v, pos, rate, delay) : VideoFollowClock(v, pos, rate, delay);
}
bool PlayerDrivesAudio(const VideoPlayer& v)
{
    return g_seams.drivesReferenceAudio ? g_seams.drivesReferenceAudio(v) : VideoDrivesReferenceAudio(v);
}

bool OutSupported() { return g_seams.supported ? g_seams.supported() : PE_Supported(); }
int OutEnumerate(PictureDisplay* d, int n) { return g_seams.enumerate ? g_seams.enumerate(d, n) : PE_EnumerateDisplays(d, n); }
bool OutConsumeChanged() { return g_seams.consumeDisplayChanged ? g_seams.consumeDisplayChanged() : PE_ConsumeDisplayChanged(); }
bool OutIsShown() { return g_seams.isShown ? g_seams.isShown() : PE_IsShown(); }
bool OutShow(uint64_t id) { return g_seams.show ? g_seams.show(id) : PE_Show(id); }
void OutHide() { g_seams.hide ? g_seams.hide() : PE_Hide(); }
bool OutOnMainDisplay()
{
    return g_seams.outputOnMainWindowDisplay ? g_seams.outputOnMainWindowDisplay() : PE_OutputOnMainWindowDisplay();
}
void OutStatus(PictureStatus& s) { g_seams.getStatus ? g_seams.getStatus(s) : PE_GetStatus(s); }
void OutPublish() { g_seams.publish ? g_seams.publish() : PublishPictureTransport(); }

bool AudioRunning()
{
    if (g_seams.audioRunning)
        return g_seams.audioRunning();
    AudioOutput& out = g_audioOutput;
    std::lock_guard<std::mutex> lock(out.mutex); // the stream fields
    return out.running;
}

void WritePrefs() { g_seams.savePrefs ? g_seams.savePrefs() : SavePrefs(); }

int MixRate()
{
    const int rate = mixer.sampleRate.load(std::memory_order_relaxed);
    return rate > 0 ? rate : 48000;
}

// A movie the player can show: loaded, with a platform player behind it.
bool PictureWithPlayer() { return video.loaded && PlayerPresent(video); }

bool InsidePicture(float t) { return video.loaded && t >= video.offset && t < video.offset + video.duration; }

void EnumerateDisplays()
{
    PictureDisplay list[kFollowMaxDisplays];
    const int n = std::clamp(OutEnumerate(list, kFollowMaxDisplays), 0, kFollowMaxDisplays);
    g_pictureDisplays.assign(list, list + n);
}

int NonMainCount()
{
    int n = 0;
    for (const PictureDisplay& d : g_pictureDisplays)
        n += d.hasMainWindow ? 0 : 1;
    return n;
}

// The remembered display when it is a non-main one, else the largest
// non-main display (the first of equals); null when there is none.
const PictureDisplay* TargetDisplay()
{
    const PictureDisplay* largest = nullptr;
    for (const PictureDisplay& d : g_pictureDisplays) {
        if (d.hasMainWindow)
            continue;
        if (d.id == ui.pictureDisplayId)
            return &d;
        if (!largest || (int64_t)d.width * d.height > (int64_t)largest->width * largest->height)
            largest = &d;
    }
    return largest;
}

void PictureSay(const std::string& text, bool attention) { SetPictureStatus(text, 6.0f, attention); }

// The output comes down; with a reason the user is told, and the output is
// tried again a second later and announced when it returns.
void TakeDown(double now, const char* reason)
{
    OutHide();
    ui.pictureOutputShown = false;
    ui.shownDisplayId = 0;
    g_videoDockedSuspended.store(false, std::memory_order_relaxed);
    if (video.loaded) {
        SeekPicture(ui.playhead);
        if (ui.playing && InsidePicture(ui.playhead))
            PlayerPlay(video);
    }
    if (reason) {
        PictureSay(reason, true);
        ui.pictureLost = true;
        ui.pictureRetryAt = now + 1.0;
    }
}

uint64_t DroppedFrames()
{
    PictureStatus status;
    OutStatus(status);
    return status.counters[(int)PictureCounter::FramesLate];
}

// Step 4 of the output: it runs; false once it was taken down.
bool KeepUp(double now, bool changed, bool wanted)
{
    if (!wanted) {
        TakeDown(now, nullptr);
        return false;
    }
    if (!OutIsShown()) {
        TakeDown(now, "Picture output stopped");
        return false;
    }
    if (now >= ui.pictureCheckAt) {
        ui.pictureCheckAt = now + 0.5;
        if (OutOnMainDisplay()) {
            TakeDown(now, "Picture display unavailable");
            return false;
        }
    }
    if (changed || ui.pictureDisplayId != ui.shownDisplayId) {
        const PictureDisplay* target = TargetDisplay();
        if (!target) {
            TakeDown(now, "Picture display disconnected");
            return false;
        }
        if (target->id != ui.shownDisplayId || changed) {
            const uint64_t id = target->id;
            if (!OutShow(id)) {
                TakeDown(now, "Picture output unavailable");
                return false;
            }
            ui.pictureDisplayId = ui.shownDisplayId = id;
            ui.pictureDroppedAtShow = 0;
        }
    }
    if (ui.playing && !s_follow.wasPlaying)
        ui.pictureDroppedAtShow = DroppedFrames();
    s_follow.wasPlaying = ui.playing;
    OutPublish();
    return true;
}

// Step 5 of the output: it is off and wanted, and the retry time has come.
void PutUp(double now)
{
    if (g_pictureDisplays.empty())
        EnumerateDisplays();
    const PictureDisplay* target = TargetDisplay();
    if (!target)
        return;
    const uint64_t id = target->id;
    const std::string name = target->name;
    if (!OutShow(id)) {
        PictureStatus status;
        OutStatus(status);
        PictureSay(std::string("Picture output unavailable: ") + (status.error[0] ? status.error : "unknown error"), true);
        ui.pictureRetryAt = now + 5.0;
        return;
    }
    const uint64_t previous = ui.pictureDisplayId;
    ui.pictureOutputShown = true;
    ui.pictureDisplayId = ui.shownDisplayId = id;
    ui.pictureDroppedAtShow = 0;
    ui.pictureCheckAt = now + 0.5;
    // The output plays the movie now; the docked one rests, unless it is the
    // one that plays the movie's sound.
    if (!PlayerDrivesAudio(video))
        PlayerPause(video);
    g_videoDockedSuspended.store(true, std::memory_order_relaxed);
    OutPublish();
    // The mixer is pinned in the picture area from now on.
    if (ui.activeTab == 3)
        ui.activeTab = 0;
    if (ui.pictureLost)
        SetPictureStatus("Picture back on " + name, 6.0f, false);
    ui.pictureLost = false;
    if (id != previous)
        WritePrefs();
}

} // namespace

float PictureDelay() { return Commands::OutputLatency() + ui.avSyncOffsetMs * 0.001f; }

void SeekPicture(float seconds) { g_seams.seek ? g_seams.seek(video, seconds) : VideoSeek(video, seconds); }

void Follow(float frameSeconds)
{
    VideoPlayer& v = video;
    const float start = v.offset;
    const float duration = v.duration;
    const bool wasInside = InsidePicture(ui.playhead);
    if (!ui.playing) {
        // The docked picture stays current (a scrub, a landed seek).
        if (v.loaded && !ui.pictureOutputShown)
            PlayerUpdate(v);
        return;
    }

    const float delay = PictureDelay();
    const bool clock = mixer.playing.load(std::memory_order_relaxed) && AudioRunning();
    const int rate = MixRate();
    int64_t pos = 0;
    float t;
    if (clock) {
        pos = mixer.UpkeepPlayFrame();
        t = std::max((float)((double)pos / (double)rate - (double)delay), 0.0f);
    } else {
        t = ui.playhead + (std::isfinite(frameSeconds) ? std::max(frameSeconds, 0.0f) : 0.0f);
    }

    const bool inside = InsidePicture(t);
    if (v.loaded && (!ui.pictureOutputShown || PlayerDrivesAudio(v))) {
        if (inside) {
            if (clock)
                PlayerFollowClock(v, pos, (double)rate, (double)delay);
            const float shown = PlayerUpdate(v);
            // Near the movie's end a resync would only show its last frame
            // again; there only entering the span starts the picture.
            const bool resync = t - start < duration - 0.3f && !(std::fabs(shown - t) <= 0.25f);
            if (!wasInside || resync) {
                SeekPicture(t);
                PlayerPlay(v);
            }
        }
    }
    if (v.loaded && !inside && wasInside)
        PlayerPause(v);
    ui.playhead = t;

    if (t >= Commands::TimelineLength()) {
        ui.playhead = 0.0f;
        ui.playing = false;
        mixer.playing.store(false, std::memory_order_relaxed);
        PlayerPause(v);
        Commands::FollowPlayhead(); // the mixer's seek and the picture at 0
    }
}

void UpdateOutput(double now)
{
    if (!OutSupported() || ui.pictureEngineDisabled) {
        ui.pictureOutputShown = false;
        return;
    }
    const bool changed = OutConsumeChanged();
    if (changed || (!ui.pictureOutputShown && now >= s_follow.nextEnumerate)) {
        EnumerateDisplays();
        if (!ui.pictureOutputShown)
            s_follow.nextEnumerate = now + 2.0;
    }
    const bool wanted = PictureWithPlayer() && ui.pictureOnExternalDisplay;
    if (ui.pictureOutputShown)
        KeepUp(now, changed, wanted);
    else if (wanted && now >= ui.pictureRetryAt)
        PutUp(now);
}

void CodecWarning()
{
    if (!video.loaded || !video.codecUndecodable || ui.videoPath == s_follow.warnedPath)
        return;
    s_follow.warnedPath = ui.videoPath;
    PictureSay("This video's codec can't be decoded - use an H.264 .mp4 proxy", true);
}

void AuditionEnd()
{
    const int r = ui.auditionLayer;
    if (r < 0)
        return;
    if (!ui.playing) {
        if (mixer.soloBlock >= 0) {
            // The audio thread reads the solo block under this mutex.
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            mixer.soloBlock = -1;
        }
        ui.lastAuditionLayer = r;
        ui.auditionLayer = -1;
        return;
    }
    if (!AudioRunning())
        return;
    // A worker repacking the results holds this; the next frame looks again.
    std::unique_lock<std::recursive_mutex> lock(eng.resultsMutex, std::try_to_lock);
    if (!lock.owns_lock() || r >= (int)eng.results.size())
        return;
    const ResultBlock& b = eng.results.View()[(size_t)r];
    if (ui.playhead > b.startTime + b.duration + 0.1f) {
        ui.playing = false;
        mixer.playing.store(false, std::memory_order_relaxed);
        PlayerPause(video);
    }
}

void StoppedPosition()
{
    if (ui.playing || !AudioRunning() || !std::isfinite(ui.playhead))
        return;
    // Only a change is written: the seek also resets the reverb's tail.
    const int64_t want = std::max<int64_t>((int64_t)std::floor((double)MixRate() * (double)ui.playhead), 0);
    if (mixer.UpkeepPlayFrame() != want)
        ReseatMixerPlayhead(ui.playhead);
}

void Run(double now, float frameSeconds)
{
    Follow(frameSeconds);
    UpdateOutput(now);
    CodecWarning();
    AuditionEnd();
    StoppedPosition();
}

// [SECTION] Picture on External Display

namespace {

void SwitchOff()
{
    ui.pictureOnExternalDisplay = false;
    ui.pictureLost = false;
    WritePrefs();
}

} // namespace

void OutputCommand(double now)
{
    (void)now;
    if (!OutSupported()) {
        PictureSay("Picture on a second display is not available on this platform yet", false);
        return;
    }
    EnumerateDisplays();
    if (g_pictureDisplays.empty()) {
        if (ui.pictureOnExternalDisplay)
            SwitchOff();
        else
            PictureSay("No second display connected", true);
        return;
    }
    if (ui.pictureOnExternalDisplay) {
        if (!ui.pictureOutputShown || NonMainCount() < 2) {
            SwitchOff();
            return;
        }
        // On to the next non-main display after the one shown; after the
        // last one the output goes off.
        bool passed = false;
        for (const PictureDisplay& d : g_pictureDisplays) {
            if (d.hasMainWindow)
                continue;
            if (passed) {
                ui.pictureDisplayId = d.id;
                ui.pictureRetryAt = 0.0;
                WritePrefs();
                return;
            }
            passed = d.id == ui.shownDisplayId;
        }
        SwitchOff();
        return;
    }
    if (NonMainCount() == 0) {
        PictureSay("No second display connected", true);
        return;
    }
    ui.pictureOnExternalDisplay = true;
    ui.pictureRetryAt = 0.0;
    ui.pictureLost = false;
    if (!PictureWithPlayer()) {
        const PictureDisplay* target = TargetDisplay();
        PictureSay(std::string("The picture goes to ") + (target ? target->name : "the second display") +
                " when a video is loaded",
            false);
    }
    WritePrefs();
}

void ResetForTests()
{
    s_follow = FollowMemory();
    g_seams = Seams();
}

} // namespace PictureFollow
