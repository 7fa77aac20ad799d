#pragma once
// A source file's own channels as the session export sees them: how many,
// which speaker each one feeds and a short name for each. Also the seat order
// of combined multichannel tracks that the clip loop, the track layout and
// the AAF writer share.
#include "dsp/Downmix.h"

#include <string>
#include <vector>

struct AAFSourceSeats {
    int32_t count = 0;                 // channels; 0 when the file could not be opened
    std::vector<Downmix::Role> roles;  // one per channel, Other when it has none
    std::vector<std::string> names;    // one per channel: ASCII letters, digits, '_' and '-', at most 12
    bool ambisonic = false;
    bool discrete = false;
};

// Longest seat name AAFResolveSourceSeats gives.
constexpr size_t kAAFSeatNameMax = 12;

// Opens path with libsndfile; an unreadable file gives count 0 and is not
// logged (the export reports missing sources elsewhere). Takes the channel
// interpretation lock only while it reads the map. Export job's thread.
AAFSourceSeats AAFResolveSourceSeats(const std::string& path);

// A track name from a file made safe for AAF track and essence names: keeps
// ASCII letters, digits, '_' and '-', cut to 12; "ch" when nothing is left.
std::string AAFSeatName(const std::string& text);

// Label of a role 0..11 ("L", "R", "C", "LFE", "Ls", ...), "?" for any other.
const char* AAFRoleSeatName(int role);

// The role at seat position `seat` of a combined track of `channels`
// channels (2: L R; 6: L C R Ls Rs LFE; 8: L C R Ls Rs Lrs Rrs LFE), or -1
// when that width has no seat order or seat is outside it.
int AAFCombinedSeatRole(int channels, int seat);
// The seat's label for names: the role's label, "x" where there is none.
const char* AAFCombinedSeatName(int channels, int seat);
// The seat position of role in a combined track of `channels`, or -1.
int AAFCombinedSeatOf(int channels, Downmix::Role role);
