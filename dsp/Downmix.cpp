/*
 * Holds constant tables indexed by role value (angles, height flags, mask bits) and the five
 * output layouts, plus the functions that read them. Target indices pass through TargetRef, whose
 * entry RouteRole turns into gains for one source channel and FileChannelOrder turns into a write
 * order. FoldToStereo does not use the layouts: it works from a source Layout with its own gains.
 * Track names become roles by a cleaned-up alias lookup. The tables are constant and results go to
 * the caller, so calls share no changing state and need no order.
 */
#include "dsp/Downmix.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>

namespace Downmix {

namespace {
// One over the square root of two, about -3 dB: a channel sent to two outputs at this gain keeps
// its power, 0.5 + 0.5.
constexpr float kG = 0.70710677f;
constexpr float k30 = 0.52359879f, k110 = 1.9198622f, k150 = 2.6179938f;
constexpr float k45 = 0.78539819f, k135 = 2.3561945f, k36 = 0.62831855f;
} // namespace

const float kRoleAzimuth[kSpeakerRoleCount] = {
    k30, -k30, 0.0f, 0.0f, k110, -k110, k150, -k150, k45, -k45, k135, -k135,
};
const float kRoleElevation[kSpeakerRoleCount] = {
    0, 0, 0, 0, 0, 0, 0, 0, k36, k36, k36, k36,
};
const bool kRoleIsHeight[kSpeakerRoleCount] = {
    false, false, false, false, false, false, false, false, true, true, true, true,
};
// Indexed by role, so not ascending: Ls and Rs (0x200, 0x400) lie above Lrs and Rrs (0x10, 0x20).
// FileChannelOrder sorts by these values.
const uint32_t kRoleWaveBit[kSpeakerRoleCount] = {
    0x1, 0x2, 0x4, 0x8, 0x200, 0x400, 0x10, 0x20, 0x1000, 0x4000, 0x8000, 0x20000,
};

// Fields are name, mask, roles, ambisonic, stampChannelMask. The order of entries differs from the
// target indices, so look them up through TargetRef.
const TargetLayout g_targetTable[kTargetTableSize] = {
    {"Stereo", 3, {L, R}, false, true},
    {"5.1", 0x3F, {L, R, C, LFE, Ls, Rs}, false, true},
    {"7.1", 0x63F, {L, R, C, LFE, Ls, Rs, Lrs, Rrs}, false, true},
    {"7.1.4", 0, {L, R, C, LFE, Ls, Rs, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr}, false, false},
    {"AmbiX", 0, {Other, Other, Other, Other}, true, true},
};

const TargetLayout& TargetRef(int targetIndex)
{
    // Target index -> table entry: 1 5.1, 2 7.1.4, 3 AmbiX, 4 7.1, else Stereo.
    static const int kEntry[5] = {0, 1, 3, 4, 2};
    // Index 0 maps to the Stereo entry, which makes it the fallback for bad indices.
    if (targetIndex < 0 || targetIndex > 4)
        targetIndex = 0;
    return g_targetTable[kEntry[targetIndex]];
}

TargetLayout GetTarget(int targetIndex) { return TargetRef(targetIndex); }

// Gives the first channel holding the role, or -1 when the layout lacks it.
static int FindRole(const TargetLayout& t, Role r)
{
    for (size_t i = 0; i < t.roles.size(); ++i)
        if (t.roles[i] == r)
            return (int)i;
    return -1;
}

// Tries an exact match first, then a -3 dB fallback. Gains stay all zero when nothing fits, as
// with L on AmbiX, whose four roles are all Other.
void RouteRole(Role role, const TargetLayout& target, std::vector<float>& gains)
{
    gains.assign(target.roles.size(), 0.0f);
    int same = FindRole(target, role);
    if (same >= 0) {
        gains[same] = 1.0f;
        return;
    }
    // Without an LFE channel in the target the source LFE is dropped, not spread over the main
    // speakers.
    if (role == LFE)
        return;
    if (role == C || role == Other) {
        int l = FindRole(target, L), r = FindRole(target, R);
        if (l >= 0) gains[l] = kG;
        if (r >= 0) gains[r] = kG;
        return;
    }
    // Fallback lists run from nearest to farthest and end with Other, which the loop below needs
    // to stop. Ltr on 5.1 finds no Lrs, then takes Ls, so channel 4 gets 0.707.
    static const Role kLR[] = {L, R, Other};
    static const Role kToL[] = {L, Other};
    static const Role kToR[] = {R, Other};
    static const Role kLrs[] = {Ls, L, Other};
    static const Role kRrs[] = {Rs, R, Other};
    static const Role kLtr[] = {Lrs, Ls, L, Other};
    static const Role kRtr[] = {Rrs, Rs, R, Other};
    const Role* list = kLR; // L, R and out-of-range values
    switch (role) {
    case Ls: case Ltf: list = kToL; break;
    case Rs: case Rtf: list = kToR; break;
    case Lrs: list = kLrs; break;
    case Rrs: list = kRrs; break;
    case Ltr: list = kLtr; break;
    case Rtr: list = kRtr; break;
    default: break;
    }
    for (; *list != Other; ++list) {
        int ch = FindRole(target, *list);
        if (ch >= 0) {
            gains[ch] = kG;
            return;
        }
    }
}

// Both outputs are resized and cleared before the input checks, so a null or empty input still
// leaves them at frameCount zeros.
void FoldToStereo(const float* frames, int64_t frameCount, int channels, const Layout& layout,
                  std::vector<float>& left, std::vector<float>& right)
{
    if (frameCount < 0)
        frameCount = 0;
    left.assign((size_t)frameCount, 0.0f);
    right.assign((size_t)frameCount, 0.0f);
    if (channels <= 0 || frameCount == 0 || !frames)
        return;
    // Per-channel gains once, then one pass over the frames.
    float gl[64], gr[64];
    // Up to 64 channels the gains live on the stack; only wider input allocates for them.
    std::vector<float> bigL, bigR;
    float* wl = gl;
    float* wr = gr;
    if (channels > 64) {
        bigL.resize((size_t)channels);
        bigR.resize((size_t)channels);
        wl = bigL.data();
        wr = bigR.data();
    }
    for (int c = 0; c < channels; ++c) {
        // A channel past the end of roles counts as Other and goes to both sides at full gain,
        // unlike RouteRole, which gives Other 0.707 per side on Stereo.
        int role = c < (int)layout.roles.size() ? (int)layout.roles[(size_t)c] : (int)Other;
        float a = 1.0f, b = 1.0f; // Other and anything above 11
        switch (role) {
        case L: a = 1; b = 0; break;
        case R: a = 0; b = 1; break;
        case C: a = kG; b = kG; break;
        case LFE: a = 0; b = 0; break;
        case Ls: case Lrs: case Ltf: case Ltr: a = kG; b = 0; break;
        case Rs: case Rrs: case Rtf: case Rtr: a = 0; b = kG; break;
        default: break;
        }
        wl[c] = a;
        wr[c] = b;
    }
    for (int64_t f = 0; f < frameCount; ++f) {
        const float* in = frames + f * channels;
        float sl = 0.0f, sr = 0.0f;
        for (int c = 0; c < channels; ++c) {
            sl += in[c] * wl[c];
            sr += in[c] * wr[c];
        }
        left[(size_t)f] = sl;
        right[(size_t)f] = sr;
    }
}

namespace {
struct Alias { const char* name; Role role; };
// Names must be lower-case letters and digits only, because RoleFromName strips and lowers its
// input before comparing; an alias with a space or capital could not match.
const Alias kRoleAliases[] = {
    {"l", L}, {"left", L}, {"fl", L}, {"frontleft", L}, {"lf", L},
    {"r", R}, {"right", R}, {"fr", R}, {"frontright", R}, {"rf", R},
    {"c", C}, {"center", C}, {"centre", C}, {"fc", C}, {"frontcenter", C},
    {"lfe", LFE}, {"lfe1", LFE}, {"sub", LFE}, {"subwoofer", LFE},
    {"ls", Ls}, {"lss", Ls}, {"sl", Ls}, {"leftsurround", Ls}, {"sideleft", Ls}, {"lsd", Ls},
    {"rs", Rs}, {"rss", Rs}, {"sr", Rs}, {"rightsurround", Rs}, {"sideright", Rs}, {"rsd", Rs},
    {"lsr", Lrs}, {"lrs", Lrs}, {"lb", Lrs}, {"bl", Lrs}, {"rearleft", Lrs}, {"backleft", Lrs},
    {"leftrear", Lrs}, {"leftback", Lrs},
    {"rsr", Rrs}, {"rrs", Rrs}, {"rb", Rrs}, {"br", Rrs}, {"rearright", Rrs}, {"backright", Rrs},
    {"rightrear", Rrs}, {"rightback", Rrs},
    {"ltf", Ltf}, {"tfl", Ltf},
    {"rtf", Rtf}, {"tfr", Rtf},
    {"ltr", Ltr}, {"tbl", Ltr}, {"trl", Ltr},
    {"rtr", Rtr}, {"tbr", Rtr}, {"trr", Rtr},
};
// Adding or removing an alias means changing this count too.
static_assert(std::size(kRoleAliases) == 57, "alias table");
} // namespace

// Compacts the name in place, then needs a whole match: "Left Surround" becomes "leftsurround" and
// gives Ls, while "Left Surround 2" gives Other.
Role RoleFromName(std::string name)
{
    size_t n = 0;
    for (char ch : name) {
        unsigned char u = (unsigned char)ch;
        // ASCII only: bytes of UTF-8 sequences are neither letters nor digits.
        if (u < 0x80 && std::isalnum(u))
            name[n++] = (char)std::tolower(u);
    }
    name.resize(n);
    if (name.empty())
        return Other;
    for (const Alias& a : kRoleAliases)
        if (name == a.name)
            return a.role;
    return Other;
}

const char* RoleName(int role)
{
    static const char* kNames[kSpeakerRoleCount] = {
        "L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr",
    };
    if (role < 0 || role >= kSpeakerRoleCount)
        return "?";
    return kNames[role];
}

// Starts from the identity, then sorts indices by mask bit. For 7.1 the result is 0 1 2 3 6 7 4 5.
void FileChannelOrder(const TargetLayout& target, std::vector<int>& fileOrder)
{
    const size_t n = target.roles.size();
    fileOrder.resize(n);
    for (size_t i = 0; i < n; ++i)
        fileOrder[i] = (int)i;
    if (!target.stampChannelMask || target.ambisonic || target.channelMask == 0)
        return;
    auto bit = [&](int idx) -> uint32_t {
        int r = (int)target.roles[(size_t)idx];
        // Roles without a mask bit get the largest key and so go last; the stable sort keeps them
        // in memory order.
        return (r >= 0 && r < kSpeakerRoleCount) ? kRoleWaveBit[r] : 0xFFFFFFFFu;
    };
    std::stable_sort(fileOrder.begin(), fileOrder.end(), [&](int a, int b) { return bit(a) < bit(b); });
}

std::string LayoutClassName(LayoutClass cls, int channels)
{
    switch (cls) {
    case kClassMono: return "mono";
    case kClassStereo: return "stereo";
    case kClassLCR: return "LCR";
    case kClassQuad: return "quad";
    case kClass50: return "5.0";
    case kClass51: return "5.1";
    case kClass71: return "7.1";
    case kClass712: return "7.1.2";
    case kClass714: return "7.1.4";
    case kClassAmbisonic: return "ambisonic";
    default: break;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%dch", channels < 1 ? 0 : channels);
    return buf;
}

// Judges by flags and channel count without looking at the roles themselves. Ambisonic is tested
// first, so it wins at any count.
LayoutClass ClassOfLayout(const Layout& layout, int channels)
{
    if (layout.ambisonic)
        return kClassAmbisonic;
    if (channels < 1)
        return kClassUnknown;
    // Relies on kClassMono being 1 and kClassStereo 2. These two need no known roles, while larger
    // counts do.
    if (channels <= 2)
        return (LayoutClass)channels;
    if (!layout.known)
        return kClassUnknown;
    switch (channels) {
    case 3: return kClassLCR;
    case 4: return kClassQuad;
    case 5: return kClass50;
    case 6: return kClass51;
    case 8: return kClass71;
    case 10: return kClass712;
    case 12: return kClass714;
    default: return kClassUnknown;
    }
}

} // namespace Downmix
