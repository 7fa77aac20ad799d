/*
 * Defines the two delivery switches, both on until something changes them.
 */
#include "export/DeliverySwitches.h"

std::atomic<bool> g_embedSourceData{true};
std::atomic<bool> g_bwfStampPrints{true};
