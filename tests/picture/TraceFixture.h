#pragma once
// An analyser over its own trace, flags, previous frame and trained model, so
// the picture trace tests need no session; and small RGBA frames made in code.
#include "picture/VideoAnalyzer.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct TraceFixture {
    PictureTrace trace;
    std::atomic<bool> analysed{false};
    std::atomic<int32_t> fed{0};
    VideoAnalyzerPrevFrame prev;
    VideoTrainedModel model;
    VideoAnalyzer a{trace, analysed, fed, prev, model};

    explicit TraceFixture(size_t rows = 16)
    {
        trace.fps = 10.0f;
        trace.duration = (float)rows / 10.0f;
        trace.frames.resize(rows);
    }
    const float* Row(size_t i) const { return trace.frames[i].features; }
};

// width x height pixels of one colour.
inline std::vector<uint8_t> SolidFrame(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b)
{
    std::vector<uint8_t> px((size_t)w * (size_t)h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = 255;
    }
    return px;
}

// A grey noise texture whose content is moved by (dx, dy): pixel (x, y) shows
// what (x - dx, y - dy) shows unmoved, so the texture exists past every edge.
inline std::vector<uint8_t> TextureFrame(int32_t w, int32_t h, int32_t dx = 0, int32_t dy = 0, uint32_t seed = 1)
{
    std::vector<uint8_t> px((size_t)w * (size_t)h * 4);
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            uint32_t k = (uint32_t)(x - dx) * 73856093u ^ (uint32_t)(y - dy) * 19349663u ^ seed * 83492791u;
            k ^= k >> 13;
            k *= 0x5bd1e995u;
            k ^= k >> 15;
            uint8_t* p = &px[((size_t)y * (size_t)w + (size_t)x) * 4];
            p[0] = (uint8_t)(k & 0xFF);
            p[1] = (uint8_t)((k >> 8) & 0xFF);
            p[2] = (uint8_t)((k >> 16) & 0xFF);
            p[3] = 255;
        }
    return px;
}
