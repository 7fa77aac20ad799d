/*
 * Builds one line of text that describes the audio output, the picture-to-sound offset, the
 * underruns and the UI frame timing. AudioDiagLine gathers the live state and hands it to
 * FormatAudioDiagLine, which works only on its arguments. Each AudioDiagLine call ends the period:
 * it resets the frame statistics and stores the underrun count for the next difference, so an
 * extra call shortens the period the next line covers.
 */
#include "app/AudioDiagLine.h"

#include "app/AppViewController.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "platform/AudioBackend.h"

#include <cstdio>

namespace {
uint64_t s_diagUnderrunsBefore = 0;
}

std::string FormatAudioDiagLine(const AudioDiagInputs& in, uint64_t underrunsBefore, const char* uiStats)
{
    char av[224];
    // Without a stream rate the latency is worked out at 48000 Hz: 480 frames give 10.0 ms.
    const double rate = in.deviceRate > 0 ? (double)in.deviceRate : 48000.0;
    const double latencyMs = in.latencyFrames > 0 ? (double)in.latencyFrames / rate * 1000.0 : 0.0;
    const std::string api = in.hasOutput ? Platform::AudioApiDisplayName(in.api) : std::string("none");
    const int n = snprintf(av, sizeof(av), "av[proj=%d dev=%d hw=%d buf=%d lat=%.1fms api=%s bal=%+.1f",
                           in.projectRate, in.deviceRate, in.hardwareRate, in.bufferFrames, latencyMs, api.c_str(),
                           in.clockBalance);
    // snprintf returns the length it wanted, so a cut-off text is caught here. The bracket left
    // open is closed by the picSnd part.
    if (n < 0 || n >= (int)sizeof(av))
        return "av[fmt-error]";
    std::string line = av;
    char part[96];
    if (in.pictureSoundPlaying)
        snprintf(part, sizeof(part), " picSnd=%+.0fms]", in.pictureSoundMs);
    else
        snprintf(part, sizeof(part), " picSnd=n/a]");
    line += part;
    // A count below the previous one gives 0 instead of wrapping the unsigned difference.
    const uint64_t rise = in.underruns >= underrunsBefore ? in.underruns - underrunsBefore : 0;
    snprintf(part, sizeof(part), " xrun=%llu(+%llu) ", (unsigned long long)in.underruns, (unsigned long long)rise);
    line += part;
    line += uiStats ? uiStats : "";
    return line;
}

std::string AudioDiagLine()
{
    AudioDiagInputs in;
    in.projectRate = mixer.sampleRate;
    {
        std::lock_guard<std::mutex> lock(g_audioOutput.mutex);
        in.hasOutput = g_audioOutput.rt != nullptr;
        in.api = g_audioOutput.api;
        in.deviceRate = g_audioOutput.running ? g_audioOutput.streamRate : 0;
        in.hardwareRate = g_audioOutput.deviceRate;
        in.bufferFrames = g_audioOutput.bufferFrames;
        in.latencyFrames = g_audioOutput.latencyFrames;
    }
    in.clockBalance = 0.0;
    // While a movie plays with its sound: how far the picture stood from it.
    double pictureSoundMs = 0.0;
    in.pictureSoundPlaying = VideoTakePictureSoundError(&pictureSoundMs);
    in.pictureSoundMs = pictureSoundMs;
    in.underruns = twOutputUnderruns.load(std::memory_order_relaxed);
    char stats[256];
    g_uiFrameStats.FormatAndReset(stats, sizeof(stats));
    const std::string line = FormatAudioDiagLine(in, s_diagUnderrunsBefore, stats);
    s_diagUnderrunsBefore = in.underruns;
    return line;
}
