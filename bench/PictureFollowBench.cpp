#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/PictureOutput.h"
#include "picture/VideoPlayer.h"
#include "ui/picture/PictureFollow.h"
#include "ui/picture/PictureOutputMain.h"

#include <benchmark/benchmark.h>

#include <limits>

// The main window's picture step runs every frame on the UI thread. With the
// output up on a second display and the transport playing, one frame (the
// follow, the output's checks, the transport published to the engine) must
// cost well under 0.5 ms. The output engine's display calls are stand-ins
// that cost nothing, so only the step itself is measured; the transport goes
// to the real engine record.
namespace {

bool PfbTrue() { return true; }
bool PfbFalse() { return false; }
bool PfbPresent(const VideoPlayer&) { return true; }
bool PfbNoAudio(const VideoPlayer&) { return false; }
bool PfbShow(uint64_t) { return true; }
void PfbHide() {}
void PfbStatus(PictureStatus& s) { s.counters[(int)PictureCounter::FramesLate] = 3; }
bool PfbSave() { return true; }
int PfbEnumerate(PictureDisplay* d, int capacity)
{
    if (capacity < 2)
        return 0;
    d[0] = PictureDisplay();
    d[0].id = 1;
    d[0].width = 2560;
    d[0].height = 1600;
    d[0].hasMainWindow = true;
    d[1] = PictureDisplay();
    d[1].id = 2;
    d[1].width = 3840;
    d[1].height = 2160;
    return 2;
}

void BM_PictureFollowFrameOutputUp(benchmark::State& state)
{
    PictureFollow::ResetForTests();
    PictureFollow::Seams& s = PictureFollow::g_seams;
    s.present = PfbPresent;
    s.drivesReferenceAudio = PfbNoAudio;
    s.supported = PfbTrue;
    s.enumerate = PfbEnumerate;
    s.consumeDisplayChanged = PfbFalse;
    s.isShown = PfbTrue;
    s.show = PfbShow;
    s.hide = PfbHide;
    s.outputOnMainWindowDisplay = PfbFalse;
    s.getStatus = PfbStatus;
    s.audioRunning = PfbTrue;
    s.savePrefs = PfbSave;

    video.loaded = true;
    video.offset = 0.0f;
    video.duration = 3000.0f;
    ui.videoPath = "/bench/movie.mov";
    eng.totalDuration = 3600.0f;
    ui.pictureOnExternalDisplay = true;
    ui.pictureEngineDisabled = false;
    mixer.sampleRate = 48000;
    mixer.pendingSeek = std::numeric_limits<int64_t>::lowest();
    mixer.playhead = 0;
    mixer.playing = true;
    ui.playing = true;
    ui.playhead = 0.0f;

    double now = 10.0;
    PictureFollow::Run(now, 1.0f / 60.0f); // the output comes up
    if (!ui.pictureOutputShown) {
        state.SkipWithError("the output did not come up");
        return;
    }
    for (auto _ : state) {
        now += 1.0 / 60.0;
        int64_t pos = mixer.playhead.load() + 800;
        if (pos > (int64_t)48000 * 2000)
            pos = 0;
        mixer.playhead = pos;
        PictureFollow::Run(now, 1.0f / 60.0f);
        benchmark::DoNotOptimize(ui.playhead);
    }
    state.counters["shown"] = ui.pictureOutputShown ? 1 : 0;

    ui.playing = false;
    mixer.playing = false;
    ui.pictureOnExternalDisplay = false;
    ui.pictureOutputShown = false;
    video.loaded = false;
    PE_Open(nullptr);
    PictureFollow::ResetForTests();
}
BENCHMARK(BM_PictureFollowFrameOutputUp);

} // namespace
