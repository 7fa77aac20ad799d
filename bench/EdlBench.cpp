/*
 * Times the EDL parser and the change-list converter on text generated in memory, so no file is
 * read. Each benchmark builds its text once before the timed loop, then parses it into fresh
 * objects on every pass, so allocating them counts in the figure. The event counters come from the
 * last pass and would show a parse that stopped early.
 */
#include "conform/EdlConform.h"
#include "picture/PictureConform.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

// Reading a 10,000-event CMX3600 EDL (clip-name comments, a dissolve every
// fifth event, an M2 line every seventh) and a change list of 2,000 rows
// turned into its two EDLs. Goal: the EDL parses in under 50 ms.

namespace {

std::string EdlBenchText(int events)
{
    std::string text = "TITLE: BENCH CUT\nFCM: NON-DROP FRAME\n\n";
    // Frame 86400 is 01:00:00:00 at 24 fps; the events follow each other from there without gaps.
    int64_t rec = 86400;
    char line[256];
    for (int i = 0; i < events; ++i) {
        // At 24 fps 86400 frames are an hour, so sources start in hours 10 to 23; the modulo 14
        // keeps every source timecode below 24:00:00:00.
        const int64_t src = 864000 + (int64_t)(i % 14) * 86400 + 10 + i % 50;
        const int64_t len = 24 + i % 40;
        const std::string s0 = PictureConform::FramesToTimecode(src, 24, false);
        const std::string s1 = PictureConform::FramesToTimecode(src + len, 24, false);
        const std::string r0 = PictureConform::FramesToTimecode(rec, 24, false);
        const std::string r1 = PictureConform::FramesToTimecode(rec + len, 24, false);
        if (i % 5 == 3) {
            // A dissolve takes two lines under one event number: a cut of zero length on the
            // outgoing reel, then the D line with its 12-frame transition and the full range. For
            // i = 3 both are numbered 004, on reels A016 and A003.
            std::snprintf(line, sizeof line, "%03d  A%03d     V     C        %s %s %s %s\n", i + 1, (i + 13) % 1000,
                          s0.c_str(), s0.c_str(), r0.c_str(), r0.c_str());
            text += line;
            std::snprintf(line, sizeof line, "%03d  A%03d     V     D    012 %s %s %s %s\n", i + 1, i % 1000,
                          s0.c_str(), s1.c_str(), r0.c_str(), r1.c_str());
        } else {
            std::snprintf(line, sizeof line, "%03d  A%03d     V     C        %s %s %s %s\n", i + 1, i % 1000,
                          s0.c_str(), s1.c_str(), r0.c_str(), r1.c_str());
        }
        text += line;
        if (i % 7 == 4) {
            std::snprintf(line, sizeof line, "M2   A%03d       048.0                %s\n", i % 1000, s0.c_str());
            text += line;
        }
        std::snprintf(line, sizeof line, "* FROM CLIP NAME: SHOT %d.MOV\n\n", i);
        text += line;
        rec += len;
    }
    return text;
}

void BM_EdlParse10000(benchmark::State& state)
{
    const std::string text = EdlBenchText(10000);
    size_t events = 0;
    for (auto _ : state) {
        EdlConform::Edl edl;
        std::string error;
        EdlConform::Parse(text, 24, edl, error);
        events = edl.events.size();
        benchmark::DoNotOptimize(edl.events.data());
    }
    state.counters["events"] = (double)events;
    state.counters["MB"] = (double)text.size() / 1e6;
    state.SetLabel("10,000-event EDL, goal under 50 ms");
}

void BM_ChangeListToEdls(benchmark::State& state)
{
    std::string text = "CHANGE LIST\n";
    char line[128];
    for (int i = 0; i < 2000; ++i) {
        // Rows sit 60 frames apart and change at most 12 frames, so none overlap; i = 1 gives "2.
        // -0+05 DELETE 01:00:02:12".
        const std::string at = PictureConform::FramesToTimecode(86400 + (int64_t)i * 60, 24, false);
        std::snprintf(line, sizeof line, "%d. %s0+%02d %s %s\n", i + 1, i % 2 ? "-" : "+", 4 + i % 9,
                      i % 2 ? "DELETE" : "INSERT", at.c_str());
        text += line;
    }
    size_t events = 0;
    for (auto _ : state) {
        std::vector<EdlConform::ChangeEvent> changes;
        std::string error;
        EdlConform::ParseChangeList(text, 24, true, changes, error);
        EdlConform::Edl oldEdl, newEdl;
        // The start frame must be the one the rows were written from, and the length covers all
        // 2,000 rows.
        EdlConform::ChangeListToEdls(changes, 86400, 2000 * 60, oldEdl, newEdl);
        events = newEdl.events.size();
    }
    state.counters["new_events"] = (double)events;
    state.SetLabel("2,000-row change list to two EDLs");
}

} // namespace

BENCHMARK(BM_EdlParse10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeListToEdls)->Unit(benchmark::kMillisecond);
