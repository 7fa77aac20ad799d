#pragma once
// Casting's score of one library file for a layer of an event: keywords,
// spectral fit to the wanted weight, length, character and shape. 0 means the
// file must not be used; higher is better.
#include "casting/KeywordQuery.h"
#include "model/ShapeType.h"

#include <vector>

struct AudioFileInfo;

// weightTarget 0..1 or negative for none; duration the wanted length in seconds;
// intensity 0..1; profile five band occupancies (low to high) or null;
// toneTarget negative for none; chosen the layers already chosen; kwValue the
// file's keyword value when known, or null to compute it here.
float ScoreFile(const AudioFileInfo& file, float weightTarget, float duration, ShapeType shape,
                const std::vector<KeywordToken>& tokens, float intensity, const float* profile,
                float toneTarget, int chosen, const float* kwValue);
