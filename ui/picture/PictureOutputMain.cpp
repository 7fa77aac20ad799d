/*
 * Turns the session's play state, playhead and movie path into one transport record per call for
 * the picture output, and puts that output's messages on the status line. What the previous call
 * saw is kept in a static record, and comparing against it decides when the generation number
 * moves. The audio latency comes from the output stream's fields, read under their mutex.
 */
#include "ui/picture/PictureOutputMain.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "picture/PictureOutput.h"
#include "picture/VideoPlayer.h"

#include <cmath>
#include <mutex>

namespace {

struct PictureGenState {
    uint64_t gen = 1;
    bool lastPlaying = false;
    float lastPlayhead = -1.0f;
    std::string lastPath;
};
PictureGenState s_pictureGen;

} // namespace

void SetPictureStatus(const std::string& text, float seconds, bool attention)
{
    (void)seconds;
    // A caller may pass ui.statusText itself; the copy is then skipped and only the timer
    // restarts.
    if (attention)
        StatusAttention(text);
    else if (&text != &ui.statusText)
        ui.statusText = text;
    ui.statusSeconds = 6.0f;
}

void PublishPictureTransport()
{
    PictureGenState& g = s_pictureGen;
    const bool playing = ui.playing;
    const float playhead = ui.playhead;
    // While playing, a moving playhead alone leaves the generation as it was: going from 10.0 to
    // 10.04 moves it only when stopped.
    const std::string& path = ui.videoPath;
    // A NaN playhead counts as moved (the comparison below is then true).
    if (playing != g.lastPlaying || path != g.lastPath || (!playing && !(playhead == g.lastPlayhead)))
        g.gen++;
    g.lastPlaying = playing;
    g.lastPlayhead = playhead;
    g.lastPath = path;

    PictureTransport t;
    t.generation = g.gen;
    t.playing = playing;
    t.playhead = (double)playhead;
    t.hostTime = PE_HostNow();
    t.pictureOffset = (double)video.offset;
    double latency = 0.0;
    {
        AudioOutput& out = g_audioOutput;
        std::lock_guard<std::mutex> lock(out.mutex); // the stream fields
        const int rate = out.streamRate > 0 ? out.streamRate : 48000;
        if (out.latencyFrames > 0)
            latency = (double)out.latencyFrames / (double)rate;
    }
    // An offset of 20 ms with 480 frames of latency at 48000 Hz gives 0.02 + 0.01 = 0.03 s.
    t.outputLatency = (double)ui.avSyncOffsetMs / 1000.0 + latency;
    t.outputOffset = (double)ui.pictureOutputOffsetMs / 1000.0;
    t.sampleRate = mixer.sampleRate.load(std::memory_order_relaxed);
    t.quality = ui.pictureQuality;
    PE_Publish(t);
    PE_Open(path.c_str());
}

void ResetPictureTransportForTests() { s_pictureGen = PictureGenState(); }
