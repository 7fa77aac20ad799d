/*
 * Merges metadata text and reads file times for the analysis, and tells from a finished record
 * whether the sound is silent.
 */
#include "library/AudioFileInfo.h"

#include <sys/stat.h>

void MergeText(std::string& target, const std::string& text)
{
    size_t end = text.size();
    while (end > 0) {
        const char c = text[end - 1];
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ')
            break;
        end--;
    }
    if (end == 0)
        return;
    const std::string piece = text.substr(0, end);
    // A plain substring search: "wind" adds nothing when the target already holds "window".
    if (target.find(piece) != std::string::npos)
        return;
    if (!target.empty())
        target += ' ';
    target += piece;
}

int64_t FileMTimeEpoch(const std::string& path)
{
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return 0;
    int64_t secs = (int64_t)st.st_mtim.tv_sec;
    // Truncate toward zero like a clock cast: before 1970 a fractional second
    // rounds up to the next whole second.
    if (secs < 0 && st.st_mtim.tv_nsec > 0)
        secs += 1;
    return secs;
}

bool IsDigitalSilence(const AudioFileInfo& info)
{
    if (!(info.rmsDb > -100.0f))
        return true;
    // Adding the crest to the RMS level gives back the peak: -95 dB with a crest of 12 dB peaks at
    // -83 dB, which is not silence.
    const float peakDb = info.rmsDb + info.crestDb;
    return !(peakDb > kDigitalSilencePeakDb);
}
