#pragma once
// What a sound file's channels are: from libsndfile's channel map and
// ambisonic flag, the file's iXML track names and the channel count, under the
// user's per-file or per-library interpretation. Nothing here reports an error:
// an unreadable file or chunk leaves the answer the channel count gives.
#include "dsp/Downmix.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct sf_private_tag SNDFILE;

// The user's reading of a file's channels, stored per library file and per library.
enum ChannelInterpretation : int32_t {
    kInterpretAuto = 0,      // channel map, track names, channel count
    kInterpretSurround = 1,  // a speaker layout, never ambisonic or independent tracks
    kInterpretDiscrete = 2,  // independent mono tracks, no roles
    kInterpretAmbisonic = 3, // an ambisonic signal
};

// Menu label of an interpretation ("Auto", "Surround", "Discrete (multi-mono)",
// "Ambisonic"); values out of range are labelled "Auto".
const char* ChannelInterpretationLabel(int interpretation);

namespace Downmix {

// Path -> interpretation (non-zero values only). Written whole by the library,
// swapped in under g_interpretMtx; readers hold the lock only to look up.
extern std::unordered_map<std::string, int> g_interpretByPath;
extern std::mutex g_interpretMtx;

// Channel order assumed for unlabelled files of 3, 5, 6 or 8 channels: 1 film
// (L C R ...), anything else SMPTE (L R C ...). Set from the preferences.
extern std::atomic<int> g_fallbackOrder;
// Preference key of the fallback order and its parse: leading integer, clamped
// to 0..2 (text without one gives 0). Stores the value and returns it.
inline constexpr const char* kPrefChannelOrderFallback = "channelOrderFallback";
int SetFallbackOrderFromPref(const char* value);

// Largest channel count the chunk walk will name; larger counts give no names.
constexpr int kMaxNamedChannels = 4096;
// iXML chunks above this size are not read for track names.
constexpr uint32_t kIXMLTrackNamesCap = 8u * 1024u * 1024u;

// Roles from the channel map (file may be null) and the channel count.
Layout Resolve(SNDFILE* file, int channels, int fallbackOrder, int interpretation);

// Resolve, then the iXML tracks of path, then the rear-to-side rule. The tracks
// are read only for more than 2 channels under the Auto or Surround reading.
// When every track has a NAME, the names decide. Otherwise, unless the channel
// map already gives every channel a role or marks the file ambisonic, a track
// without a NAME is read by its FUNCTION up to the first "-" ("L-5.1" is L,
// "ACN0-FOA" ambisonic component 0). When trackNames is given it is cleared and,
// whenever one label per channel was read this way, receives them in channel
// order: the NAMEs, with the whole FUNCTION texts standing for missing ones.
Layout ResolveFile(SNDFILE* file, const std::string& path, int channels, int fallbackOrder,
                   int interpretation, std::vector<std::string>* trackNames);

// Exactly `channels` track names in channel order from the iXML TRACK_LIST of a
// RIFF or RF64 WAVE file, or an empty list.
std::vector<std::string> ReadIXMLTrackNames(const std::string& path, int channels);
// The same over iXML text already in memory.
std::vector<std::string> TrackNamesFromIXML(const std::string& xml, int channels);

// One channel's label from the iXML track list: its NAME or, for a track whose
// NAME is missing or blank, its FUNCTION. Some exporters write the speaker or
// ambisonic component only there.
struct TrackLabel {
    std::string text;
    bool fromFunction = false;
};
// Exactly `channels` labels in channel order (same slot rules as the names), or
// an empty list.
std::vector<TrackLabel> TrackLabelsFromIXML(const std::string& xml, int channels);

// The interpretation recorded for a path (0 when none or the path is empty).
int InterpretationForPath(const std::string& path);
// Replaces the whole path map (the library's rebuild).
void PublishInterpretations(std::unordered_map<std::string, int> byPath);
// ResolveFile with the recorded interpretation and the current fallback order.
Layout ResolvePath(SNDFILE* file, const std::string& path, int channels,
                   std::vector<std::string>* trackNames = nullptr);

} // namespace Downmix
