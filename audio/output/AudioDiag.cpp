// The audio diagnostics log: with TW_AUDIO_DIAG set, one line at most once a
// second while audio flows or the user scrubs, for investigating dropouts in
// the field. Nothing reads it back, so every failure here is silent.
#include "audio/cache/AudioMixerState.h"

#include "audio/cache/AnalysisCache.h"
#include "audio/stream/PagedCache.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "platform/UserDirs.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

// Counter movement since a baseline; a counter that went back (reset) counts
// from zero.
uint64_t Since(uint64_t now, uint64_t before) { return now >= before ? now - before : now; }

// Size is checked before the append, so the log can pass the limit by the line that follows; a
// file exactly at the limit stays. A log that does not exist yet sets ec and returns here. One
// older generation is kept.
void RotateIfLarge(const std::string& path)
{
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size <= AudioMixerState::kDiagLogMaxBytes)
        return;
    const std::string older = path + ".1";
    std::filesystem::remove(older, ec);
    std::filesystem::rename(path, older, ec);
    // The rename overwrote ec, so a missing older file does not count here. If the rename failed,
    // the log is dropped so that it cannot keep growing.
    if (ec)
        std::filesystem::remove(path, ec);
}

} // namespace

bool AudioMixerState::AudioDiagEnabled()
{
    // The environment is read once, on the first call; a later change to the variable has no
    // effect. A variable set to nothing counts as off.
    static const bool s_on = [] {
        const char* v = std::getenv("TW_AUDIO_DIAG");
        return v && v[0] != '\0';
    }();
    return s_on;
}

// Each call moves the baselines, so an extra caller would take counts away from the next log line.
// Silent seconds do not get here, so these deltas reach back to the last call, while the buffer
// counts cover one interval.
std::string AudioMixerState::StreamDiagLine()
{
    const Paged::Cache::Stats st = Paged::Cache::Get().Snapshot();
    const uint64_t hits = AnalysisCache::Hits().load();
    const std::string line = Num::CFormat(
        "pages[%.1f/%.0fMB in=%llu sources=%llu queued=%llu read=+%llu missed=+%llu] analysis[hits=+%llu]",
        (double)st.residentBytes / 1048576.0, (double)st.budgetBytes / 1048576.0,
        (unsigned long long)st.residentPages, (unsigned long long)st.sources, (unsigned long long)st.queued,
        (unsigned long long)Since(st.pagesRead, diagLastPagesRead), (unsigned long long)Since(st.missed, diagLastMissed),
        (unsigned long long)Since(hits, diagLastHits));
    diagLastPagesRead = st.pagesRead;
    diagLastMissed = st.missed;
    diagLastHits = hits;
    return line;
}

void AudioMixerState::MaybeWriteDiagLog(double now)
{
    // A negative override defers to the environment, 0 forces the log off and a positive value
    // forces it on.
    const bool on = diagOverride >= 0 ? diagOverride > 0 : AudioDiagEnabled();
    if (!on) {
        diagDirty = false;
        return;
    }
    const uint64_t calls = renderCalls.load(std::memory_order_relaxed);
    const uint64_t drops = renderDropouts.load(std::memory_order_relaxed);
    const uint64_t restores = restoresDone.load(std::memory_order_relaxed);
    // The first enabled call only takes baselines, so totals from before it are not reported as
    // one interval's movement.
    if (!diagStarted) {
        diagStarted = true;
        diagStartAt = diagLastAt = now;
        diagLastCalls = calls;
        diagLastDropouts = drops;
        diagLastRestores = restores;
        return;
    }
    // diagDirty is left alone here, so a mark set within the second still gets its line.
    if (now - diagLastAt < 1.0)
        return;
    const uint64_t buffers = Since(calls, diagLastCalls);
    const uint64_t dropouts = Since(drops, diagLastDropouts);
    const uint64_t restored = Since(restores, diagLastRestores);
    // Baselines advance even when no line follows, which keeps a silent stretch out of the next
    // line's counts.
    diagLastAt = now;
    diagLastCalls = calls;
    diagLastDropouts = drops;
    diagLastRestores = restores;
    if (buffers == 0 && dropouts == 0 && !diagDirty)
        return; // silence while nothing plays
    diagDirty = false;

    if (diagLogPath.empty()) {
        const std::string dir = GetAppDataDir();
        if (dir.empty())
            return;
        diagLogPath = dir + "/Logs/Tarnwell_audio_diag.log";
    }
    Files::MakeDirs(Files::DirName(diagLogPath));
    RotateIfLarge(diagLogPath);

    // Dropouts are added to buffers for the total: 95 buffers and 5 dropouts give 5.00%. A line
    // written for diagDirty alone can have both at zero, hence the guard.
    const double percent = buffers + dropouts > 0 ? 100.0 * (double)dropouts / (double)(buffers + dropouts) : 0.0;
    std::string line = Num::CFormat("t=%.2fs buffers=%llu dropouts=%llu (%.2f%%) restores=%llu "
                                    "evictPass[last=%.2fms max=%.2fms] pendingRestores=%d",
                                    now - diagStartAt, (unsigned long long)buffers, (unsigned long long)dropouts,
                                    percent, (unsigned long long)restored, evictLastMs, evictMaxMs,
                                    (int)pendingRestores);
    if (diagExtraLine)
        line += " " + diagExtraLine();
    line += " " + StreamDiagLine();
    line += "\n";
    Files::AppendText(diagLogPath, line);
}
