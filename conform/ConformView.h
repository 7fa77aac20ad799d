#pragma once
// The review overlay of the last conform: spans of the timeline to check and
// single marks, drawn on the ruler for the picture they belong to.
// Stand-in: no conform fills it yet (the conform job is not built), so it
// stays invalid and empty unless a caller fills it.
#include <string>
#include <vector>

struct ConformView {
    struct Span {
        float start = 0.0f, end = 0.0f; // timeline seconds
        bool emphasis = false;          // drawn red rather than amber
        std::string text;               // the review text of its tooltip
    };
    struct Mark {
        float time = 0.0f;
        std::string text;
    };
    bool valid = false;
    bool shown = true;
    bool dismissed = false;  // the user dismissed the conform note
    std::string picturePath; // the picture the review belongs to
    std::string summary;
    std::vector<Span> spans;
    std::vector<Mark> marks;
};

extern ConformView g_conformView;
