/*
 * Opens a sound file just long enough to learn its channel count and speaker layout, then turns
 * that into one role and one short name per channel. AAFResolveSourceSeats does this, taking names
 * from the file's own tracks, speaker labels or channel numbers, and passes each through
 * AAFSeatName. The AAFCombinedSeat functions are separate fixed lookups between seat positions and
 * roles; they share only the label table with it.
 */
#include "export/aaf/AAFSourceSeats.h"

#include "library/ChannelInterpretation.h"
#include "model/SoundFile.h"

#include <sndfile.h>

#include <mutex>

const char* AAFRoleSeatName(int role)
{
    static const char* const kNames[12] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"};
    if (role < 0 || role > 11)
        return "?";
    return kNames[role];
}

std::string AAFSeatName(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // The limit counts kept characters, not input: "Gtr (L) 1" becomes "GtrL1".
        if (out.size() >= kAAFSeatNameMax)
            break;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (keep)
            out.push_back(c);
    }
    if (out.empty())
        out = "ch";
    return out;
}

AAFSourceSeats AAFResolveSourceSeats(const std::string& path)
{
    AAFSourceSeats seats;
    SF_INFO info = {};
    SNDFILE* file = path.empty() ? nullptr : OpenSoundFile(path, info);
    if (!file)
        return seats;
    // At least 1 for an opened file, so a count of 0 in the result means only that opening failed.
    const int count = info.channels < 1 ? 1 : info.channels;

    int interpretation = 0;
    {
        std::lock_guard<std::mutex> lock(Downmix::g_interpretMtx);
        auto it = Downmix::g_interpretByPath.find(path);
        if (it != Downmix::g_interpretByPath.end())
            interpretation = it->second;
    }
    std::vector<std::string> trackNames;
    Downmix::Layout layout = Downmix::ResolveFile(file, path, count, Downmix::g_fallbackOrder.load(), interpretation,
                                                  &trackNames);
    sf_close(file);

    seats.count = count;
    seats.ambisonic = layout.ambisonic;
    seats.discrete = layout.discrete;
    seats.roles = layout.roles;
    seats.roles.resize((size_t)count, Downmix::Other);
    // Without speaker roles, the naming loop below falls to channel numbers or B-format letters
    // instead of speaker labels.
    if (seats.ambisonic || seats.discrete)
        for (Downmix::Role& r : seats.roles)
            r = Downmix::Other;

    seats.names.resize((size_t)count);
    // A list of another length cannot be matched to channels, so it is ignored as a whole.
    const bool own = (int)trackNames.size() == count;
    for (int c = 0; c < count; c++) {
        std::string name;
        if (own) {
            name = trackNames[(size_t)c];
        } else if (seats.roles[(size_t)c] == Downmix::Other) {
            static const char* const kBFormat[4] = {"W", "Y", "Z", "X"};
            name = (count == 4 && seats.ambisonic) ? kBFormat[c] : std::to_string(c + 1);
        } else {
            name = AAFRoleSeatName(seats.roles[(size_t)c]);
        }
        seats.names[(size_t)c] = AAFSeatName(name);
    }
    return seats;
}

int AAFCombinedSeatRole(int channels, int seat)
{
    using namespace Downmix;
    static const Role kTwo[2] = {L, R};
    static const Role kSix[6] = {L, C, R, Ls, Rs, LFE};
    // LFE sits last here but fourth in the role labels, so a seat number must not be used as a
    // role.
    static const Role kEight[8] = {L, C, R, Ls, Rs, Lrs, Rrs, LFE};
    if (seat < 0 || seat >= channels)
        return -1;
    if (channels == 2) return kTwo[seat];
    if (channels == 6) return kSix[seat];
    if (channels == 8) return kEight[seat];
    return -1;
}

const char* AAFCombinedSeatName(int channels, int seat)
{
    int role = AAFCombinedSeatRole(channels, seat);
    return role < 0 ? "x" : AAFRoleSeatName(role);
}

int AAFCombinedSeatOf(int channels, Downmix::Role role)
{
    for (int s = 0; s < channels; s++)
        if (AAFCombinedSeatRole(channels, s) == (int)role)
            return s;
    return -1;
}
