#pragma once
// The review overlay of the last conform: spans of the timeline to check and
// single marks, drawn on the ruler for the picture they belong to, with the
// summary line the activity centre shows. Built from a conform map when a
// conform lands or is restored from the project's history; UI thread only.
#include "conform/ConformMap.h"

#include <cstdint>
#include <string>
#include <vector>

struct ConformView {
    struct Span {
        float start = 0.0f, end = 0.0f; // timeline seconds
        bool emphasis = false;          // new picture (drawn red); else a place to check (amber)
        std::string text;               // the review text of its tooltip
    };
    struct Mark {
        float time = 0.0f;
        std::string text;
    };
    bool valid = false;      // the view holds a conform
    bool shown = true;
    bool dismissed = false;  // the user dismissed the conform note
    std::string picturePath; // the new picture the review belongs to
    std::string summary;
    std::vector<Span> spans;        // in map order, adjacent alike checks merged
    std::vector<Mark> marks;        // where old picture was taken out
    std::vector<float> changeTimes; // every change point of the map, in map order
    int32_t changes = 0;
    int32_t toCheck = 0;       // flagged events, apart from removed ones
    int32_t removedEvents = 0; // events flagged as lying in removed picture
    float newSeconds = 0.0f;   // total length of new picture
};

extern ConformView g_conformView;

// Replaces g_conformView with the review of map, whose old and new picture
// sit at oldOffset and newOffset on the timeline; path is the new picture.
// The event counts stay 0: call ConformRefreshCounts after.
void ConformBuildView(const PictureConform::ConformMap& map, double oldOffset, double newOffset,
                      const std::string& path);
// Recounts the session's flagged events into g_conformView and rewords its summary.
void ConformRefreshCounts();
// A timeline time as the session's timecode text (times before 0 as 0).
std::string ConformTC(double seconds);
