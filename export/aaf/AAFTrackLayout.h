#pragma once
// The track layout of an AAF export, after the clip loop and before the
// session writers: a silent file for every seat an incomplete multichannel
// clip lacks, the layout log, markers from the session's events, the reverb
// returns, every essence file recorded in the transaction, and the never-clip
// lift that brings files which belong together to one level. Export job's
// thread only.
#include "export/aaf/AAFExportRun.h"

#include <cstdint>
#include <string>
#include <vector>

// Completes run.table, run.trackNames, run.markerList and run.multichannel;
// rows are only appended, and of existing rows only the gains change. False
// when the call must end: a silent seat could not be written (logged, every
// essence path recorded for the rollback) or the lift failed (reason noted).
// A reverb return that cannot be written is left out and the call goes on.
bool AAFTrackLayout(AAFExportRun& run);

// The rows that must stay level with each other: rows sharing an essence file
// and rows sharing a group key that is not negative (a missing key counts as
// -1) form one component. Returns each row's component root, its lowest row.
std::vector<int32_t> AAFLiftComponents(const std::vector<std::string>& files, const std::vector<int64_t>& groupKeys);

// Text of the lift note for count clips whose clip gain an AAF cannot carry.
std::string AAFLiftTooLoudNote(int count);
