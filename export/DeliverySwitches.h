#pragma once
// Switches of delivered files set from the preferences on the UI thread and
// read by export jobs. Confidential delivery turns both off.
#include <atomic>

extern std::atomic<bool> g_embedSourceData; // delivered files carry source data
extern std::atomic<bool> g_bwfStampPrints;  // delivered WAV files carry the print stamp
