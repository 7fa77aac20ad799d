/*
 * Builds whole sessions for tests from the PtxBuild block, record and description helpers.
 * SessionTemplate assembles a session without tracks or media by hand: blocks go to `top` in
 * order, then come the records that point at some of them by number, with the track and marker
 * parts spliced in from their own builders. The other two adjust a ready description and let
 * TracksSession or MediaSession do the assembly. A chainable byte hash closes the set.
 */
#include "tests/support/PtxBuilder.h"

namespace PtxBuild {

// Leaves out the first top block of `from`, since `to` already opens with its own; `from.top` must
// not be empty, or begin() + 1 is undefined.
static void TpAppend(Session& to, const Session& from)
{
    to.top.insert(to.top.end(), from.top.begin() + 1, from.top.end());
    to.records.insert(to.records.end(), from.records.begin(), from.records.end());
}

Session SessionTemplate()
{
    Session s;
    s.top.push_back(Block(3, 0, 1).Raw({0, 0}).Raw({1, 2, 3, 4}));

    s.top.push_back(CreatorRecordWithLevel("Pro Tools", "2019.6", "MacOS", 0, 5));
    s.top.push_back(RateRecord(48000));
    s.top.push_back(ViewRecordA(7, 480000));
    s.top.push_back(ViewRecordB(96000));
    s.top.push_back(StartRecord(1, 3600 * 24, "01:00:00:00"));
    Node window = Block(0x12, 0x2000, 40);
    window.Raw({5}).Add(RateDouble(48000.0));
    window.Add(TimecodeDisplay({{"01:00:00:00", "01:00:10:00"}, {}}));
    window.Add(CounterDisplay(0x2530, {"01:00:00:00.00", "01:00:05:00.00"}));
    window.Add(CounterDisplay(0x2066, {"00:59:00:00.00"})).Raw({6});
    s.top.push_back(window);

    // The place the template was made in: its session, bounce and other
    // paths; with no files there is no volume entry and no file tree.
    Place place;
    place.tracks = 0;
    const std::vector<Node> placeBlocks = PlaceBlocks(place);
    for (const Node& n : placeBlocks)
        if (n.contentType == 0x2067 || n.contentType == 0x204B || n.contentType == 0x2058)
            s.top.push_back(n);

    TpAppend(s, TracksSession(NoTracks()));

    s.top.push_back(VolumeTable({}, 22));
    s.top.push_back(FileList({}, {}, 20, 0, {}));
    s.top.push_back(ClipList({}, 21));
    s.top.push_back(GainTable({}, 23));
    s.top.push_back(ClipEffectsTable({}, {0x21, 0x22, 0x23}, 24));
    s.top.push_back(FadeList({}, 25));
    // These records find their blocks by the number given above: 20 is the file list, 22 the
    // volume table, 40 the window. Change a number in both places.
    Record files;
    files.steps = {Step{0x1004, Plain(-1), 0, 0}};
    files.lists = {{At(20)}};
    Record volumes;
    volumes.steps = {Step{0x0F3D, Plain(-1), 0, 0}};
    volumes.lists = {{At(22)}};
    Record displays;
    displays.steps = {Step{0x2000, Plain(-1), 0, 0}};
    displays.lists = {{At(40)}};
    s.records.push_back(files);
    s.records.push_back(volumes);
    s.records.push_back(displays);

    TpAppend(s, MarkersSession(MarkersDesc{}));
    return s;
}

Session TracksTemplateFile()
{
    TracksDesc d = TracksTemplate();
    d.channelLanes = true;
    return TracksSession(d);
}

Session PartsTemplateFile()
{
    MediaDesc d = PartsMedia();
    // Only clips with `sub` set take the effects id, the same id the effects table pushed last
    // holds its one entry under.
    for (ClipSpec& c : d.clips)
        if (c.sub) {
            c.effects = true;
            c.effectsId = kDefaultEffectsId;
        }
    FadeSpec fadeIn;
    fadeIn.code = 3;
    fadeIn.second = 480;
    FadeSpec fadeOut;
    fadeOut.code = 2;
    fadeOut.first = 480;
    fadeOut.second = 480;
    fadeOut.slope = 2;
    FadeSpec cross;
    cross.code = 1;
    cross.first = 240;
    cross.second = 480;
    d.after.push_back(FadeList({fadeIn, fadeOut, cross}, 25));
    ChannelSpec donor;
    donor.name = "Donor";
    PlacementSpec clip;
    clip.index = 1;
    clip.position = 48000;
    clip.colour = 30;
    PlacementSpec fade;
    fade.fade = true;
    fade.index = 0;
    fade.position = 96000;
    donor.placements = {clip, fade};
    d.after.push_back(TrackBlock({donor}, 26));
    d.after.push_back(ClipEffectsTable({EffectsEntry{kDefaultEffectsId, EffectsSettings(DefaultEffectsParams())}},
                                       {0x21, 0x22, 0x23}, 24));
    return MediaSession(d);
}

// Wraps modulo 2^64 by design. Empty input returns `start`, so passing one hash as the next start
// equals hashing the joined bytes.
uint64_t Fnv1a(const Bytes& bytes, uint64_t start)
{
    uint64_t h = start;
    for (uint8_t b : bytes)
        h = (h ^ b) * 0x100000001b3ull;
    return h;
}

} // namespace PtxBuild
