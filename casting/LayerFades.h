#pragma once
// Finishing a cast layer beyond its fades and gain (Engine::ComputeCurveFades,
// ComputeContentAwareFades and ComputeIntensityGain, model/Engine.h): a random
// detune that keeps the sync point in place, and a loop for a file too short
// for its layer.
#include <cstdint>

struct ResultBlock;

// Detunes the block by up to amount x 24 semitones either way (amount is the
// event's pitch variation 0..1; below 0.001 nothing happens), drawing from the
// pass's seed. The source region is stretched so the sync point stays on the
// same moment of the source; when that would start before the file, the block
// moves on the timeline instead so the sync point still lands in place.
void ApplyPitchVariationSource(ResultBlock& block, float amount, uint32_t& seed);

// Turns a layer whose file is under 90 % of the layer (and shorter than what it
// plays) into a loop fill of the whole file, looping outright when the file is
// under 2 s; true when it changed the block. Only while g_extendShortSources
// is on, and never for alloy or scatter layers.
bool ExtendShortSourceLayer(ResultBlock& block, float fileDuration);
