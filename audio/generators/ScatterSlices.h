#pragma once
// Cutting a scatter layer's source files into the slices its hits play.
#include "model/ResultBlock.h"

#include <string>
#include <vector>

// What slicing needs of one source.
struct ScatterSliceSrc {
    std::string path;
    float duration = 0.0f; // seconds from the file's header; 0 when unreadable
    float weight = 0.0f;   // 0..1
};

// Each source's sound regions cut to the slice length (at most 64), then,
// for sources with few regions, slices spread evenly over the file. Sources
// of 0.02 s or less give none.
std::vector<Scatter::Slice> BuildScatterSlices(const std::vector<ScatterSliceSrc>& sources, float length);

// Seconds of audio in the file by its header, 0 when it cannot be read.
float ScatterSourceSeconds(const std::string& path);
