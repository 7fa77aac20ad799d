#pragma once
// Channel roles, the resolved roles of a source file, the output layouts the
// program renders and delivers, and the small operations on them: routing one
// role onto a layout, folding interleaved audio to stereo, naming roles from
// track names. Everything here is stateless after static initialisation and
// safe on any thread, the audio thread included.
#include <cstdint>
#include <string>
#include <vector>

namespace Downmix {

enum Role : int32_t {
    L = 0, R = 1, C = 2, LFE = 3,
    Ls = 4, Rs = 5, Lrs = 6, Rrs = 7,
    Ltf = 8, Rtf = 9, Ltr = 10, Rtr = 11,
    Other = 12,
};
constexpr int kSpeakerRoleCount = 12; // roles below this have angles and a WAVE bit

// Speaker angles in radians (azimuth positive to the left, elevation up), the
// height ring flag and the WAVE_FORMAT_EXTENSIBLE channel-mask bit of roles 0..11.
extern const float kRoleAzimuth[kSpeakerRoleCount];
extern const float kRoleElevation[kSpeakerRoleCount];
extern const bool kRoleIsHeight[kSpeakerRoleCount];
extern const uint32_t kRoleWaveBit[kSpeakerRoleCount];

// The resolved channel roles of one source file. At most one of ambisonic and
// discrete is set, and known is false whenever either is.
struct Layout {
    std::vector<Role> roles;  // one per channel, Other until something better is known
    bool ambisonic = false;   // channels are components of an ambisonic signal
    bool known = false;       // roles describe a speaker layout routing may trust
    bool labelled = false;    // the answer came from the file itself, not the count
    bool discrete = false;    // independent mono tracks, nothing routed by role
};

// One output layout. roles are the output channels in the order the program
// keeps them in memory.
struct TargetLayout {
    const char* name = "Stereo";
    uint32_t channelMask = 0;      // WAVE_FORMAT_EXTENSIBLE speaker mask, 0 when none
    std::vector<Role> roles;
    bool ambisonic = false;        // first-order AmbiX (W, Y, Z, X)
    bool stampChannelMask = false; // the writer stamps channelMask (never for ambisonic)
};

// True when the layout has a height channel (Ltf .. Rtr).
inline bool HasHeightRole(const TargetLayout& layout)
{
    for (Role r : layout.roles)
        if (r >= Ltf && r <= Rtr)
            return true;
    return false;
}

// Target indices, as every other part selects a layout.
enum TargetIndex : int { kTargetStereo = 0, kTarget51 = 1, kTarget714 = 2, kTargetAmbiX = 3, kTarget71 = 4 };

// The five layouts in table order: Stereo, 5.1, 7.1, 7.1.4, AmbiX.
constexpr int kTargetTableSize = 5;
extern const TargetLayout g_targetTable[kTargetTableSize];

// The table entry of a target index (out-of-range indices give Stereo), by
// reference, for callers that must not copy (the audio thread).
const TargetLayout& TargetRef(int targetIndex);
// A fresh copy of the layout of a target index.
TargetLayout GetTarget(int targetIndex);

// Resizes gains to the target's channel count and fills the gains that place
// one source channel of this role on the target. Allocates only when gains is
// smaller than the target.
void RouteRole(Role role, const TargetLayout& target, std::vector<float>& gains);

// Folds frameCount interleaved frames to two mono buffers by role (no
// normalisation). layout.roles must hold at least `channels` entries; missing
// entries are read as Other.
void FoldToStereo(const float* frames, int64_t frameCount, int channels, const Layout& layout,
                  std::vector<float>& left, std::vector<float>& right);

// The role of a track name ("Left Surround", "L.S." and "ls" give Ls), Other
// when no alias matches.
Role RoleFromName(std::string name);

// Short name of a role ("L" .. "Rtr"); "?" for anything else.
const char* RoleName(int role);

// File order of a delivered layout. WAVE_FORMAT_EXTENSIBLE orders channels by
// ascending mask bit, so 7.1 (Ls Rs Lrs Rrs in memory, mask 0x63F) is written
// L R C LFE Lrs Rrs Ls Rs. fileOrder[i] is the index into target.roles of the
// role carried by file channel i; identity when no mask is stamped.
void FileChannelOrder(const TargetLayout& target, std::vector<int>& fileOrder);

// Coarse layout class for display.
enum LayoutClass : int32_t {
    kClassUnknown = 0, kClassMono = 1, kClassStereo = 2, kClassLCR = 3, kClassQuad = 4,
    kClass50 = 5, kClass51 = 6, kClass71 = 7, kClass712 = 8, kClass714 = 9, kClassAmbisonic = 10,
};

// "mono" .. "ambisonic"; class 0 and anything unknown as "%dch" (count below 1 prints 0).
std::string LayoutClassName(LayoutClass cls, int channels);
// The class of a resolved layout of `channels` channels.
LayoutClass ClassOfLayout(const Layout& layout, int channels);

} // namespace Downmix
