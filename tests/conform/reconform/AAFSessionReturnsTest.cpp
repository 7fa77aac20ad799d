// Returned AAFs in the shapes real mixes and hostile files take: which
// composition is the edit, which operation parameters are gain, values that
// would trap or wrap, media that is no audio, the reader's own files in the
// media folder from earlier or killed reads; and the checks every returned
// session must pass, run over a folder of them.
#include "conform/reconform/AAFSession.h"

#include "conform/reconform/ProToolsSessionInfo.h"
#include "export/aaf/AAFFile.h"
#include "export/aaf/AAFInterfaces.h"
#include "model/SoundFile.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "tests/support/AAFFixtureBuilder.h"
#include "tests/support/AAFReadWalk.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using AAFFile::ObjectId;

namespace {

using RrBuilder = AAFFixture::Builder;

constexpr const char* kRrUsageSubClip = "{0d010102-0101-0500-060e-2b3404010101}";
constexpr const char* kRrUsageLowerLevel = "{0d010102-0101-0800-060e-2b3404010101}";
constexpr const char* kRrStereoGainOp = "{9d2ea895-0968-11d3-8a38-0050040ef7d2}";
constexpr const char* kRrPanOp = "{9d2ea893-0968-11d3-8a38-0050040ef7d2}";
constexpr const char* kRrSpeedOp = "{9d2ea890-0968-11d3-8a38-0050040ef7d2}";
constexpr const char* kRrPanParam = "{e4962322-2267-11d3-8a4c-0050040ef7d2}";
constexpr const char* kRrSpeedParam = "{72559a80-24d7-11d3-8a50-0050040ef7d2}";

// The default 16 frames are fewer than the clips that play the file ask for; the checks need it to
// open as audio, not to cover the clips. A failed ASSERT here ends only this helper, not the test
// that called it.
void RrWav(const std::string& path, int64_t frames = 16)
{
    WavFixture::Spec spec;
    spec.frames = frames;
    ASSERT_TRUE(TestEnv::WriteBytes(path, WavFixture::Build(spec)));
}

void RrUsage(RrBuilder& b, ObjectId mob, const char* usage)
{
    b.Set(mob, "UsageCode", AAFFile::BytesAUID(AAFModel::Id(usage)));
}

// A sequence of the length given, whatever its parts add up to.
ObjectId RrSequence(RrBuilder& b, const std::vector<ObjectId>& parts, int64_t length)
{
    // The declared length is stored as given, so a case can declare INT64_MAX for parts whose true
    // sum no int64_t could hold.
    const ObjectId s = b.Component("Sequence", length);
    for (ObjectId p : parts)
        b.Append(s, "Components", p);
    return s;
}

ObjectId RrDescriptor(RrBuilder& b, ObjectId sourceMob)
{
    // The mob must already own an EssenceDescription with at least one object, because the result
    // of Find is used without a check. Mobs made by Builder::Source are what the tests pass.
    return AAFFile::Find(b.f, sourceMob, "EssenceDescription")->objects[0];
}

size_t RrFilesIn(const std::string& folder)
{
    size_t n = 0;
    std::error_code ec;
    // With the error_code overloads a folder that was never made counts as 0 entries instead of
    // throwing, which the cases expecting no media files depend on. Subfolders count as one entry
    // and are not entered.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

// ---- what every returned session must hold

std::string RrLower(std::string s)
{
    // Only ASCII letters change, whatever the locale; the bytes of a UTF-8 name pass through
    // untouched.
    for (char& c : s)
        c = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    return s;
}

// The walk listing's compositions: name, and per sound slot the positions of
// every clip below it.
struct RrWalked {
    std::string name;
    // A set holds two clips at one position once, as with the two inputs of a stereo combiner, so
    // it can tell that a clip starts there but not how many do.
    std::vector<std::set<int64_t>> sound;
};

std::vector<RrWalked> RrParseWalk(const std::string& listing)
{
    // The listing is read line by line with one bit of state: whether the last slot line was a
    // sound slot of the last composition seen. Clip lines count only while that bit is set.
    std::vector<RrWalked> out;
    std::istringstream in(listing);
    std::string line;
    bool inSound = false;
    while (std::getline(in, line)) {
        if (line.rfind("composition \"", 0) == 0) {
            RrWalked w;
            // The opening text with its quote is 13 characters and the closing quote one more. For
            // composition "Edit", 18 characters long, that leaves 18 - 14 = 4 characters from
            // position 13.
            w.name = line.substr(13, line.size() >= 14 ? line.size() - 14 : 0);
            out.push_back(w);
            // Without this reset, clip lines ahead of the new composition's first slot would be
            // added to a sound list it does not have yet.
            inSound = false;
        } else if (line.rfind("  slot ", 0) == 0 && !out.empty()) {
            // Any other kind of slot switches collecting off, so clips inside a timecode slot are
            // not taken for sound.
            inSound = line.size() >= 6 && line.compare(line.size() - 6, 6, " sound") == 0;
            if (inSound)
                out.back().sound.emplace_back();
        } else if (inSound && !out.empty()) {
            // The indent is skipped whatever its depth, so clips nested in operations or in played
            // compositions land in the same set as those directly on the track. strtoll then stops
            // at the first character after the position.
            const size_t at = line.find_first_not_of(' ');
            if (at != std::string::npos && line.compare(at, 6, "clip @") == 0)
                out.back().sound.back().insert(std::strtoll(line.c_str() + at + 6, nullptr, 10));
        }
    }
    return out;
}

// The clips of each track of session sit where the walk puts the clips of
// the matching sound slot, shifted per track by nothing or by the start
// timecode. Tracks the reader said something about are left out.
bool RrPositionsAgree(const AafImportSession& s, const std::vector<RrWalked>& walked, std::string& why)
{
    // This is the reason when no composition fits by name and track count; one that fits but
    // disagrees replaces it below. The text is also filled when the result is true, so callers
    // must go by the result.
    why = "no composition of the walk is named \"" + s.name + "\" with " + std::to_string(s.tracks.size()) +
          " sound slot(s)";
    for (const RrWalked& w : walked) {
        // Names need not be unique, so the search goes on after a mismatch and one agreeing
        // composition is enough.
        if (w.name != s.name || w.sound.size() != s.tracks.size())
            continue;
        bool all = true;
        for (size_t t = 0; t < s.tracks.size() && all; t++) {
            const std::string said = "track \"" + s.tracks[t] + "\"";
            // A message about a track means clips may have been dropped or a rate replaced, so its
            // positions could rightly differ from the walk.
            if (std::any_of(s.messages.begin(), s.messages.end(),
                            [&](const std::string& m) { return m.find(said) != std::string::npos; }))
                continue;
            std::vector<int64_t> starts;
            // The rate is needed only to turn the start timecode into positions. A track without
            // clips keeps this default and agrees at the first shift tried, since all_of over
            // nothing is true.
            double rate = 48000.0;
            for (const AafImportClip& c : s.clips)
                if (c.trackIndex == (int32_t)t) {
                    starts.push_back(c.start);
                    rate = c.rate;
                }
            // A start of one hour at 48000 gives 3600 * 48000 = 172800000. The neighbours one
            // below and one above are tried too, to absorb rounding of a start held in seconds.
            const int64_t byStart = std::llround(s.startSeconds * rate);
            bool any = false;
            for (int64_t shift : {(int64_t)0, byStart - 1, byStart, byStart + 1}) {
                // One shift has to fit all the clips of the track together. The check runs one
                // way: a clip the walk lacks fails, but a walk clip the reader left out does not.
                any = std::all_of(starts.begin(), starts.end(),
                                  [&](int64_t v) { return w.sound[t].count(v - shift) == 1; });
                if (any)
                    break;
            }
            if (!any) {
                why = "track \"" + s.tracks[t] + "\": a clip where the walk of \"" + w.name + "\" has none";
                all = false;
            }
        }
        if (all)
            return true;
    }
    return false;
}

// One returned session file: read, or refused with a reason; every clip on a
// track it names, with a length that is not negative and an end that does not
// wrap, a positive rate, a finite gain, a channel exactly when a group, media
// that opens as audio (embedded media inside the media folder); an AAF's
// clips where the listing walk puts them.
void RrPrint(const std::string& path, bool ok, const AafImportSession& s)
{
    // Called before the caller looks at ok, so refused files are printed with their messages too.
    // The casts to long long match %lld on platforms where int64_t is a plain long.
    std::printf("%s: %s, \"%s\", start %.6f, %zu track(s), %zu clip(s)\n", path.c_str(), ok ? "read" : "refused",
                s.name.c_str(), s.startSeconds, s.tracks.size(), s.clips.size());
    for (const AafImportClip& c : s.clips)
        std::printf("  [%d %s] \"%s\" / \"%s\" @%lld len %lld off %lld rate %g gain %g ch %d group %lld%s %s\n",
                    c.trackIndex, c.trackName.c_str(), c.clipName.c_str(), c.sourceName.c_str(), (long long)c.start,
                    (long long)c.length, (long long)c.sourceOffset, c.rate, c.gain, c.channel, (long long)c.group,
                    c.embedded ? " embedded" : "", c.path.c_str());
    for (const std::string& m : s.messages)
        std::printf("  [Reconform] %s\n", m.c_str());
}

// The extension picks the reader: .aaf goes to ReadAAFSession, anything else to
// ReadProToolsSessionInfo. Clips from both then pass the same checks, and an AAF is also compared
// with the listing walk. The ASSERTs end this helper only, so a folder run goes on to its next
// file.
void RrCheckReturned(const std::string& path, const std::string& media, bool print = false)
{
    SCOPED_TRACE(path);
    const std::string ext = RrLower(fs::path(path).extension().string());
    AafImportSession s;
    bool ok = false;
    if (ext == ".aaf") {
        ok = ReadAAFSession(path, media, s);
        if (print)
            RrPrint(path, ok, s);
        if (!ok) {
            // An AAF may be refused, as a broken one should be, but the user must be told why.
            EXPECT_FALSE(s.messages.empty()) << "refused without a reason";
            return;
        }
    } else {
        // A text that is no session info is not a returned session at all.
        ok = ReadProToolsSessionInfo(path, s);
        if (print)
            RrPrint(path, ok, s);
        if (!ok)
            return;
    }
    // Both sides of the later comparison are made canonical, so a link or a dot in the media path
    // does not fail a file that is in the right folder. The weak form also accepts a folder that
    // does not exist.
    const fs::path mediaPath = fs::weakly_canonical(media);
    for (size_t i = 0; i < s.clips.size(); i++) {
        const AafImportClip& c = s.clips[i];
        SCOPED_TRACE("clip " + std::to_string(i) + " \"" + c.clipName + "\"");
        // An ASSERT rather than an EXPECT, because the next line indexes the tracks with this
        // value.
        ASSERT_TRUE(c.trackIndex >= 0 && (size_t)c.trackIndex < s.tracks.size());
        EXPECT_EQ(c.trackName, s.tracks[(size_t)c.trackIndex]);
        EXPECT_GE(c.length, 0);
        int64_t end = 0;
        // The builtin reports a wrap without performing a signed overflow. A start of INT64_MAX -
        // 10 passes with a length of 5 and fails with 20.
        EXPECT_FALSE(__builtin_add_overflow(c.start, c.length, &end));
        EXPECT_TRUE(std::isfinite(c.rate) && c.rate > 0.0) << c.rate;
        EXPECT_TRUE(std::isfinite(c.gain)) << c.gain;
        // Channel and group are both negative for a plain clip and both set for a member of a
        // group; one without the other fails.
        EXPECT_EQ(c.channel < 0, c.group < 0);
        // A clip whose media was not found keeps an empty path and stays in the session, so there
        // is nothing to open.
        if (!c.path.empty()) {
            SoundFileReader f(c.path);
            EXPECT_NE(f.sf, nullptr) << c.path << " does not open as audio";
        }
        if (c.embedded) {
            EXPECT_EQ(fs::weakly_canonical(c.path).parent_path(), mediaPath) << c.path;
        }
    }
    // Session texts stop here, as the walk can list only AAFs.
    if (ext != ".aaf")
        return;
    std::string listing, reason;
    AAFReadWalk::Counts counts;
    ASSERT_TRUE(AAFReadWalk::WalkFile(path, listing, &counts, reason, false)) << reason;
    std::string why;
    EXPECT_TRUE(RrPositionsAgree(s, RrParseWalk(listing), why)) << why;
}

void RrCheckFolder(const std::string& folder, const std::string& media, size_t* checked = nullptr, bool print = false)
{
    std::error_code ec;
    size_t n = 0;
    // An error while iterating ends the loop quietly rather than failing, so a caller that needs
    // files to be there has to look at the count.
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        const std::string ext = RrLower(it->path().extension().string());
        if (ext != ".aaf" && ext != ".txt")
            continue;
        RrCheckReturned(it->path().string(), media, print);
        // Refused files are counted as well: the number says how many were tried, not how many
        // were read.
        n++;
    }
    if (checked)
        *checked = n;
}

// ---- fixtures

// A session's edit: five tracks and six clips of a.wav beside it, the first
// track with two.
void RrEdit(RrBuilder& b, ObjectId comp, ObjectId master, ObjectId playedOnTrack2 = AAFFile::kNone,
            bool inGain = false, const char* clipClass = "SourceClip")
{
    // The timecode starts at 0, so it shifts nothing, and its slot is not a sound track. That
    // leaves slots 2 to 6 as the five tracks, with clips 2 + 1 + 1 + 1 + 1 = 6; the cases below
    // count on both numbers.
    b.Slot(comp, 1, "TC", {25, 1}, b.Timecode(1000, 0, 25, false));
    b.Slot(comp, 2, "DX 1", {48000, 1}, b.Sequence({b.Clip(100, master, 1, 0), b.Filler(50), b.Clip(200, master, 1, 0)}));
    // Given a mob, the second track plays that composition in place of the master, and clipClass
    // applies to this clip alone.
    ObjectId second = playedOnTrack2 ? b.Clip(300, playedOnTrack2, 1, 0, clipClass) : b.Clip(300, master, 1, 0);
    // The gain puts the played composition one level further down, so a reader that looks only at
    // the direct parts of a sequence would miss that it is played.
    if (inGain)
        second = b.Gain(second, 1, 2);
    b.Slot(comp, 3, "DX 2", {48000, 1}, b.Sequence({b.Filler(10), second}));
    for (uint32_t t = 4; t <= 6; t++)
        b.Slot(comp, t, "FX " + std::to_string(t - 3), {48000, 1}, b.Sequence({b.Clip(400, master, 1, 0)}));
}

// A subclip or nested sequence: one track with one clip.
ObjectId RrSubclip(RrBuilder& b, const std::string& name, ObjectId master)
{
    // One track and one clip, against the five and six of RrEdit, make a wrong choice of
    // composition show in the counts as well as in the name.
    const ObjectId sub = b.Mob("CompositionMob", name);
    b.Slot(sub, 1, "Sub", {48000, 1}, b.Sequence({b.Clip(60, master, 1, 20)}));
    return sub;
}

} // namespace

// Files keep subclips and nested sequences as compositions of their own,
// often before the edit. The edit is the composition marked top level; else
// the first no other composition plays; else the first.
TEST(AAFSession, TheEditIsTheCompositionTheFileMarksOrNoOtherPlays)
{
    // Each build gets a master that plays a.wav and adds its own compositions; name, tracks and
    // clips are what the reader must then return.
    struct Case {
        const char* what;
        std::function<void(RrBuilder&, ObjectId master)> build;
        const char* name;
        size_t tracks, clips;
    };
    const Case cases[] = {
        {"a subclip before the edit marked top level",
         [](RrBuilder& b, ObjectId m) {
             // The subclip is made first, so taking the first composition in the file would give
             // the wrong one.
             RrUsage(b, RrSubclip(b, "Subclip", m), kRrUsageSubClip);
             const ObjectId edit = b.Mob("CompositionMob", "Edit");
             RrUsage(b, edit, AAFModel::kUsageTopLevel);
             RrEdit(b, edit, m);
         },
         "Edit", 5, 6},
        {"no usage codes: a subclip the edit plays",
         [](RrBuilder& b, ObjectId m) {
             const ObjectId sub = RrSubclip(b, "Subclip", m);
             RrEdit(b, b.Mob("CompositionMob", "Edit"), m, sub);
         },
         "Edit", 5, 6},
        {"no usage codes: a nested sequence the edit plays inside a gain",
         [](RrBuilder& b, ObjectId m) {
             const ObjectId nested = RrSubclip(b, "Nested", m);
             RrEdit(b, b.Mob("CompositionMob", "Edit"), m, nested, true);
         },
         "Edit", 5, 6},
        {"played through another program's clip class",
         [](RrBuilder& b, ObjectId m) {
             const ObjectId sub = RrSubclip(b, "Subclip", m);
             RrEdit(b, b.Mob("CompositionMob", "Edit"), m, sub, false, "AcmeSourceClip");
         },
         "Edit", 5, 6},
        {"a nested sequence marked lower level, the edit unmarked",
         [](RrBuilder& b, ObjectId m) {
             const ObjectId nested = RrSubclip(b, "Nested", m);
             RrUsage(b, nested, kRrUsageLowerLevel);
             RrEdit(b, b.Mob("CompositionMob", "Edit"), m, nested);
         },
         "Edit", 5, 6},
        {"the top level one though another composition plays it",
         [](RrBuilder& b, ObjectId m) {
             // Reel comes first and no other composition plays it, so both fallback rules would
             // pick it. Only the top level mark makes Edit win.
             const ObjectId reel = b.Mob("CompositionMob", "Reel");
             const ObjectId edit = b.Mob("CompositionMob", "Edit");
             RrUsage(b, edit, AAFModel::kUsageTopLevel);
             RrEdit(b, edit, m);
             // Slot 2 of the edit is DX 1, its first sound track; slot 1 holds the timecode.
             b.Slot(reel, 1, "All", {48000, 1}, b.Sequence({b.Clip(1000, edit, 2, 0)}));
         },
         "Edit", 5, 6},
        {"a composition playing itself is still played by no other",
         [](RrBuilder& b, ObjectId m) {
             const ObjectId sub = RrSubclip(b, "Subclip", m);
             const ObjectId edit = b.Mob("CompositionMob", "Edit");
             RrEdit(b, edit, m, sub);
             // The loop sits in a timecode sequence so that it adds no sound track. If a
             // composition playing itself counted as played, no composition here would be left
             // unplayed and the first, the subclip, would be taken.
             b.Slot(edit, 9, "Loop", {48000, 1}, b.Sequence({b.Clip(10, edit, 1, 0, "SourceClip",
                                                                   AAFModel::kDataDefTimecode)},
                                                         "Sequence", AAFModel::kDataDefTimecode));
         },
         "Edit", 5, 6},
        {"every composition played by another: the first",
         [](RrBuilder& b, ObjectId m) {
             const ObjectId a = b.Mob("CompositionMob", "A");
             const ObjectId c = b.Mob("CompositionMob", "B");
             // A and B play each other, so neither is unplayed. A asks for 100 units from the
             // start of B, which B's first clip covers alone, so one clip results and the way back
             // into A is not followed.
             b.Slot(a, 1, "A1", {48000, 1}, b.Sequence({b.Clip(100, c, 1, 0)}));
             b.Slot(c, 1, "B1", {48000, 1}, b.Sequence({b.Clip(100, m, 1, 0), b.Clip(100, a, 1, 0)}));
         },
         "A", 1, 1},
        {"one composition", [](RrBuilder& b, ObjectId m) { RrEdit(b, b.Mob("CompositionMob", "Edit"), m); }, "Edit",
         5, 6},
    };
    const std::string dir = TestEnv::MakeScratchDir("aaf edit");
    RrWav(dir + "/a.wav");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RrBuilder b;
        // The locator is a bare file name, so the clip paths checked below also show that it is
        // looked up beside the AAF.
        const ObjectId master = b.Master("A", b.Source("a", "WAVEDescriptor", 4800, {b.Locator("a.wav")}), 4800);
        c.build(b, master);
        const std::string path = b.Write(dir + "/edit" + std::to_string(n++) + ".aaf");
        AafImportSession s;
        ASSERT_TRUE(ReadAAFSession(path, dir + "/media", s));
        EXPECT_EQ(s.name, c.name);
        EXPECT_EQ(s.tracks.size(), c.tracks);
        EXPECT_EQ(s.clips.size(), c.clips);
        for (const AafImportClip& clip : s.clips)
            EXPECT_EQ(clip.path, dir + "/a.wav");
        // The streamed message is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(s.messages.empty()) << s.messages.front();
        RrCheckReturned(path, dir + "/media");
    }
}

// Only the amplitude or level of a gain operation is clip gain: a pan of a
// quarter was read as -12.04 dB and a speed of 5/6 as -1.58 dB.
TEST(AAFSession, OnlyTheAmplitudeOrLevelOfAGainIsGain)
{
    using AAFFixture::kGainOp;
    // The value is a rational: an amplitude of 1/2 is a gain of 0.5.
    struct Param {
        const char* id;
        const char* name;
        int32_t num, den;
    };
    const Param amplitude{AAFModel::kParameterDefAmplitude, "Amplitude", 1, 2};
    const Param level{AAFModel::kParameterDefLevel, "Level", 1, 4};
    const Param pan{kRrPanParam, "Pan", 1, 4};
    const Param speed{kRrSpeedParam, "Speed Ratio", 5, 6};
    struct Op {
        const char* id;
        const char* name;
        std::vector<Param> params;
    };
    struct Case {
        const char* what;
        std::vector<Op> ops; // outermost first, around the clip
        bool combined;       // the ops wrap one input of a stereo combiner
        // Linear gain expected on the first clip; 1.0 means the operations leave it alone.
        double gain;
    };
    const Op gainA{kGainOp, "Mono Audio Gain", {amplitude}};
    // The operation and the parameter must both be right. An amplitude on a pan operation gives
    // 1.0, and a pan beside an amplitude in one gain operation changes nothing. Operations that
    // are not gains are passed through, so a gain further in still counts.
    const Case cases[] = {
        {"the amplitude of a gain", {gainA}, false, 0.5},
        {"the level of a gain", {{kGainOp, "Mono Audio Gain", {level}}}, false, 0.25},
        {"the amplitude of a stereo gain", {{kRrStereoGainOp, "Stereo Audio Gain", {amplitude}}}, false, 0.5},
        {"a pan", {{kRrPanOp, "Mono Audio Pan", {pan}}}, false, 1.0},
        {"a speed", {{kRrSpeedOp, "Speed Control", {speed}}}, false, 1.0},
        {"a pan beside a gain's amplitude", {{kGainOp, "Mono Audio Gain", {amplitude, pan}}}, false, 0.5},
        {"a pan around a gain", {{kRrPanOp, "Mono Audio Pan", {pan}}, gainA}, false, 0.5},
        {"a speed around a pan around a gain",
         {{kRrSpeedOp, "Speed Control", {speed}}, {kRrPanOp, "Mono Audio Pan", {pan}}, gainA}, false, 0.5},
        {"an amplitude on a pan operation", {{kRrPanOp, "Mono Audio Pan", {amplitude}}}, false, 1.0},
        {"a pan on a combiner's input", {{kRrPanOp, "Mono Audio Pan", {pan}}}, true, 1.0},
        {"a gain on a combiner's input", {gainA}, true, 0.5},
    };
    const std::string dir = TestEnv::MakeScratchDir("aaf gain");
    RrWav(dir + "/a.wav");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RrBuilder b;
        const ObjectId master = b.Master("A", b.Source("a", "WAVEDescriptor", 4800, {b.Locator("a.wav")}), 4800);
        ObjectId seg = b.Clip(100, master, 1, 0);
        // The list names the outermost operation first but the segment is built from the clip
        // outwards, so it is walked backwards. For speed, pan, gain the gain wraps the clip, then
        // the pan wraps that, and the speed comes last.
        for (auto op = c.ops.rbegin(); op != c.ops.rend(); ++op) {
            std::vector<ObjectId> params;
            for (const Param& p : op->params)
                params.push_back(b.Constant(p.id, p.name, p.num, p.den));
            seg = b.Operation(op->id, op->name, 100, {seg}, params);
        }
        if (c.combined)
            seg = b.Operation(AAFFixture::kCombinerOp, "Audio Channel Combiner", 100, {seg, b.Clip(100, master, 1, 0)});
        const ObjectId comp = b.Mob("CompositionMob", "Gains");
        b.Slot(comp, 1, "A", {48000, 1}, b.Sequence({seg}));
        const std::string path = b.Write(dir + "/gain" + std::to_string(n++) + ".aaf");
        AafImportSession s;
        ASSERT_TRUE(ReadAAFSession(path, dir + "/media", s));
        // A combiner gives one clip for each of its two inputs. The count is asserted because the
        // clips are indexed next.
        ASSERT_EQ(s.clips.size(), c.combined ? 2u : 1u);
        EXPECT_DOUBLE_EQ(s.clips[0].gain, c.gain);
        if (c.combined) {
            // The second input is a bare clip, so a gain on the first must not spread to it.
            EXPECT_DOUBLE_EQ(s.clips[1].gain, 1.0);
        }
    }
}

// Values a hostile or broken file carries: each gives its message, never a
// trap, a wrapped position or a clip of another file's bytes.
TEST(AAFSession, HostileValuesGiveAMessageNeverATrapOrAWrap)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf hostile values");
    RrWav(dir + "/a.wav");
    // Audio by its name, text by its content: the extension alone must not be enough for the
    // reader to use it.
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/notes.wav", "root:x:0:0:root:/root:/bin/bash\n"));
    const std::vector<uint8_t> pcm(600, 0x21);
    const int64_t kMax = INT64_MAX;
    struct Case {
        const char* what;
        std::function<void(RrBuilder&, ObjectId comp, ObjectId master)> build;
        // Compared whole and in order, so an extra message fails a case as much as a missing one.
        std::vector<std::string> messages;
        std::vector<int64_t> starts; // of the clips read
        size_t mediaFiles = 0;       // left in the media folder
    };
    // Builds a sound embedded source and then overwrites one property of its descriptor, so that
    // value is the only thing wrong. The clip is expected to stay at 0 with its media skipped.
    auto embedded = [&pcm](RrBuilder& b, ObjectId comp, const char* prop, std::vector<uint8_t> value) {
        const ObjectId src = b.Source("Emb", "PCMDescriptor", 100, {}, &pcm, 1);
        b.Set(RrDescriptor(b, src), prop, std::move(value));
        b.Slot(comp, 1, "A", {48000, 1}, b.Sequence({b.Clip(100, src, 1, 0)}));
    };
    const Case cases[] = {
        {"an embedded sample rate of -2147483648/-1",
         [&](RrBuilder& b, ObjectId comp, ObjectId) {
             // Dividing INT32_MIN by -1 gives 2147483648, one more than an int32_t holds, and on
             // common processors that integer division traps. The rate has to be refused before it
             // is divided.
             embedded(b, comp, "AudioSamplingRate", AAFFile::BytesRational({INT32_MIN, -1}));
         },
         {"embedded \"Emb\": its sound descriptor gives a sample rate of -2147483648/-1 - skipped"},
         {0}},
        {"an embedded sample rate of 0/1",
         [&](RrBuilder& b, ObjectId comp, ObjectId) {
             embedded(b, comp, "AudioSamplingRate", AAFFile::BytesRational({0, 1}));
         },
         {"embedded \"Emb\": its sound descriptor gives a sample rate of 0/1 - skipped"},
         {0}},
        {"an embedded sample rate of 48000/-1",
         [&](RrBuilder& b, ObjectId comp, ObjectId) {
             embedded(b, comp, "AudioSamplingRate", AAFFile::BytesRational({48000, -1}));
         },
         {"embedded \"Emb\": its sound descriptor gives a sample rate of 48000/-1 - skipped"},
         {0}},
        {"embedded audio of no channels",
         [&](RrBuilder& b, ObjectId comp, ObjectId) { embedded(b, comp, "Channels", AAFFile::BytesU32(0)); },
         {"embedded \"Emb\": its sound descriptor gives 0 channel(s) of 24 bits - skipped"},
         {0}},
        {"embedded audio of 12 bits",
         [&](RrBuilder& b, ObjectId comp, ObjectId) { embedded(b, comp, "QuantizationBits", AAFFile::BytesU32(12)); },
         {"embedded \"Emb\": its sound descriptor gives 1 channel(s) of 12 bits - skipped"},
         {0}},
        {"a track at an edit rate of -2147483648/-1",
         [](RrBuilder& b, ObjectId comp, ObjectId m) {
             // The track is still read, at the fallback rate: the filler of 7 puts the clip at 7.
             b.Slot(comp, 1, "A", {INT32_MIN, -1}, b.Sequence({b.Filler(7), b.Clip(100, m, 1, 0)}));
         },
         {"track \"A\" gives an edit rate of -2147483648/-1 - read at 48000 a second"},
         {7}},
        {"lengths adding past 2^63",
         [&](RrBuilder& b, ObjectId comp, ObjectId m) {
             // The first clip runs from INT64_MAX - 10 to INT64_MAX - 5 and is kept. The next, 20
             // long, would end 15 past the limit, so it is dropped together with the clip after
             // it.
             b.Slot(comp, 1, "A", {48000, 1},
                    RrSequence(b, {b.Filler(kMax - 10), b.Clip(5, m, 1, 0), b.Clip(20, m, 1, 0), b.Clip(5, m, 1, 0)},
                               kMax));
         },
         {"track \"A\": its lengths add past the largest position an AAF can hold - the rest of the track is not "
          "read"},
         {kMax - 10}},
        {"transitions taking positions past -2^63",
         [&](RrBuilder& b, ObjectId comp, ObjectId m) {
             // A transition overlaps its neighbours and so moves the position back. From 5 the
             // first fade leads to 5 - INT64_MAX, which still fits; the second would pass -2^63.
             // The clip at 0 came before that and stays.
             b.Slot(comp, 1, "A", {48000, 1},
                    RrSequence(b, {b.Clip(5, m, 1, 0), b.Fade(kMax), b.Fade(kMax), b.Clip(5, m, 1, 0)}, 5));
         },
         {"track \"A\": its lengths add past the largest position an AAF can hold - the rest of the track is not "
          "read"},
         {0}},
        {"a clip that ends past 2^63",
         [&](RrBuilder& b, ObjectId comp, ObjectId m) {
             // The start at INT64_MAX - 10 fits but the end does not, and a clip with an end that
             // wraps is not read at all.
             b.Slot(comp, 1, "A", {48000, 1}, RrSequence(b, {b.Filler(kMax - 10), b.Clip(20, m, 1, 0)}, kMax));
         },
         {"track \"A\": its lengths add past the largest position an AAF can hold - the rest of the track is not "
          "read"},
         {}},
        {"a negative length",
         [&](RrBuilder& b, ObjectId comp, ObjectId m) {
             // The negative part is left out and moves nothing: the clip after it starts at 0, not
             // at -5.
             b.Slot(comp, 1, "A", {48000, 1}, RrSequence(b, {b.Clip(-5, m, 1, 0), b.Clip(10, m, 1, 0)}, 10));
         },
         {"track \"A\": a part with a negative length - not read"},
         {0}},
        {"offsets along the mob chain adding past 2^63",
         [&](RrBuilder& b, ObjectId comp, ObjectId m) {
             const ObjectId far = b.Mob("MasterMob", "Far");
             b.Slot(far, 1, "", {48000, 1}, b.Clip(100, m, 1, kMax));
             // The second clip's own offset of 10 is added to the INT64_MAX inside Far and passes
             // the limit. Only that clip is lost; the first, at offset 5, is kept.
             b.Slot(comp, 1, "A", {48000, 1}, b.Sequence({b.Clip(10, m, 1, 5), b.Clip(10, far, 1, 10)}));
         },
         {"track \"A\": a clip's offsets into its source add past the largest an AAF can hold - the clip is not "
          "read"},
         {0}},
        {"positions past 2^63 once the start timecode is added",
         [&](RrBuilder& b, ObjectId comp, ObjectId m) {
             b.Slot(comp, 1, "TC", {25, 1}, b.Timecode(1000, 90000, 25, false));
             // 90000 frames at 25 a second are 3600 s, or 172800000 samples. The second clip sits
             // at 10 + INT64_MAX - 100 = INT64_MAX - 90, which fits until that start is added, so
             // the sum has to be checked again after the shift.
             b.Slot(comp, 2, "A", {48000, 1}, b.Sequence({b.Clip(10, m, 1, 0), b.Filler(kMax - 100), b.Clip(50, m, 1, 0)}));
         },
         {"track \"A\": clips past the largest position an AAF can hold once the start timecode is added - not read"},
         {3600LL * 48000}},
        {"a locator naming the password file",
         [&](RrBuilder& b, ObjectId comp, ObjectId) {
             // The file exists and can be read, so only the test for audio keeps it out. The
             // reader then falls back to embedded essence, finds none, and says so in the second
             // message.
             const ObjectId src = b.Source("pw", "WAVEDescriptor", 100, {b.Locator("file:///etc/passwd")});
             b.Slot(comp, 1, "A", {48000, 1}, b.Sequence({b.Clip(100, src, 1, 0)}));
         },
         {"external media for \"pw\": /etc/passwd is not an audio file - not used",
          "no essence data for embedded mob \"pw\""},
         {0}},
        {"a locator naming a text file beside the AAF",
         [&](RrBuilder& b, ObjectId comp, ObjectId) {
             // The folder named here does not exist, so the reader tries the same file name beside
             // the AAF. It finds the text file there, and a file found that way has to pass the
             // same audio test.
             const ObjectId src = b.Source("notes", "WAVEDescriptor", 100, {b.Locator("file:///gone/notes.wav")});
             b.Slot(comp, 1, "A", {48000, 1}, b.Sequence({b.Clip(100, src, 1, 0)}));
         },
         {"external media for \"notes\": " + dir + "/notes.wav is not an audio file - not used",
          "no essence data for embedded mob \"notes\""},
         {0}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Where the system has no such file the reader would have nothing to refuse and its
        // messages would differ, so the case is left out.
        if (std::string(c.what).find("password") != std::string::npos && !fs::is_regular_file("/etc/passwd"))
            continue;
        RrBuilder b;
        const ObjectId master = b.Master("A", b.Source("a", "WAVEDescriptor", 4800, {b.Locator("a.wav")}), 4800);
        const ObjectId comp = b.Mob("CompositionMob", "Hostile");
        c.build(b, comp, master);
        const std::string path = b.Write(dir + "/hostile" + std::to_string(n) + ".aaf");
        // The AAF and its media folder share a number, and n moves on only here. A folder for each
        // case keeps the file count below from seeing what another case wrote.
        const std::string media = dir + "/media" + std::to_string(n++);
        AafImportSession s;
        // Bad values do not refuse the file: the read succeeds and reports what it left out.
        ASSERT_TRUE(ReadAAFSession(path, media, s));
        EXPECT_EQ(s.messages, c.messages);
        std::vector<int64_t> starts;
        for (const AafImportClip& clip : s.clips) {
            starts.push_back(clip.start);
            EXPECT_GE(clip.length, 0);
            EXPECT_DOUBLE_EQ(clip.rate, 48000.0);
            // Whatever a locator names, a clip may point only at the good a.wav or at nothing.
            EXPECT_TRUE(clip.path.empty() || clip.path == dir + "/a.wav") << clip.path;
        }
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(RrFilesIn(media), c.mediaFiles);
        RrCheckReturned(path, media);
    }
}

// The reader's own files in the media folder: a temporary left by a read
// that was killed never blocks a later one, and essence an earlier read wrote
// is taken again rather than written once more under another name.
TEST(AAFSession, EmbeddedEssenceIsWrittenOnceAcrossReads)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf again");
    const std::string media = dir + "/media";
    // 1000 frames of one 24-bit channel are 3000 bytes, so the essence fits the length given to
    // the source exactly.
    std::vector<uint8_t> pcm(3000);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = (uint8_t)(i * 13);
    RrBuilder b;
    const ObjectId take = b.Source("Take", "PCMDescriptor", 1000, {}, &pcm, 1);
    const ObjectId comp = b.Mob("CompositionMob", "Again");
    b.Slot(comp, 1, "A", {48000, 1}, b.Sequence({b.Clip(100, take, 1, 0)}));
    const std::string path = b.Write(dir + "/again.aaf");
    // Expected on each read, including those that take the file already in the folder, so the
    // message tells how the essence was understood and not that a file was written.
    const std::string wrapped = "embedded \"Take\": no RIFF summary - wrapped raw PCM from the sound descriptor";

    // The steps share one media folder and run in order, each starting from what the one before
    // left; moving or removing one changes what the later ones should find.
    struct Step {
        const char* what;
        std::function<void()> before; // what lies in the media folder first
        const char* file;             // the clip's file afterwards
        std::vector<std::string> messages;
        std::vector<std::string> folder; // every entry of the media folder afterwards
    };
    const Step steps[] = {
        {"a read killed while writing left its temporary",
         [&] { ASSERT_TRUE(TestEnv::WriteBytes(media + "/Take.wav.part", "half a WA")); },
         "Take.wav",
         {wrapped},
         {"Take.wav"}},
        {"the same file read again", [] {}, "Take.wav", {wrapped}, {"Take.wav"}},
        {"and once more", [] {}, "Take.wav", {wrapped}, {"Take.wav"}},
        {"another file of the name, of the same size",
         [&] {
             std::string other = TestEnv::ReadBytes(media + "/Take.wav");
             // Flipping one bit of the last byte leaves the header and the size the same, so only
             // a comparison of the content can tell that this is not the essence and that another
             // name is needed.
             other.back() ^= 1;
             ASSERT_TRUE(TestEnv::WriteBytes(media + "/Take.wav", other));
         },
         "Take_1.wav",
         {wrapped},
         {"Take.wav", "Take_1.wav"}},
        {"read again beside it", [] {}, "Take_1.wav", {wrapped}, {"Take.wav", "Take_1.wav"}},
        {"a stale temporary of a link to elsewhere",
         [&] {
             // Take.wav still differs, so Take_1.wav has to be written anew by way of its
             // temporary. That name is now a link to the AAF being read; writing through it would
             // destroy the file that the next step reads.
             fs::remove(media + "/Take_1.wav");
             fs::create_symlink(dir + "/again.aaf", media + "/Take_1.wav.part");
         },
         "Take_1.wav",
         {wrapped},
         {"Take.wav", "Take_1.wav"}},
        {"a folder where the temporary goes",
         [&] {
             // A folder cannot be opened as the temporary file, so the write fails. The reader has
             // to report that and leave the folder where it is.
             fs::remove(media + "/Take_1.wav");
             fs::create_directory(media + "/Take_1.wav.part");
         },
         "",
         {wrapped, "embedded \"Take\" could not be written to the media folder - skipped"},
         {"Take.wav", "Take_1.wav.part"}},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        // The folder has to be there before a step puts files in it, as the first step does ahead
        // of any read.
        Files::MakeDirs(media);
        st.before();
        AafImportSession s;
        ASSERT_TRUE(ReadAAFSession(path, media, s));
        ASSERT_EQ(s.clips.size(), 1u);
        EXPECT_EQ(s.messages, st.messages);
        if (*st.file) {
            EXPECT_EQ(s.clips[0].path, media + "/" + st.file);
            EXPECT_TRUE(s.clips[0].embedded);
            const std::string written = TestEnv::ReadBytes(s.clips[0].path);
            // The written file is a 44-byte WAV header followed by the essence unchanged. The size
            // is asserted first so that memcmp cannot read past the end.
            ASSERT_EQ(written.size(), 44 + pcm.size());
            EXPECT_EQ(0, std::memcmp(written.data() + 44, pcm.data(), pcm.size()));
        } else {
            // A failed write costs the clip its file, not its place in the session.
            EXPECT_TRUE(s.clips[0].path.empty());
        }
        std::vector<std::string> folder;
        for (const auto& e : fs::directory_iterator(media))
            folder.push_back(e.path().filename().string());
        // Directory order is unspecified, while the expected lists are in byte order, where a dot
        // sorts before an underscore.
        std::sort(folder.begin(), folder.end());
        EXPECT_EQ(folder, st.folder);
    }
    // The link's target was not touched.
    EXPECT_TRUE(fs::is_regular_file(dir + "/again.aaf"));
}

// The checks the real-file test holds every returned session to, over a
// folder of this file's fixtures and the shapes the other readers' tests
// build: they pass on what the reader reads right, and hold it.
TEST(AAFSession, TheReturnedSessionChecksHoldOverFixtures)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf checks");
    RrWav(dir + "/a.wav", 4800);
    Files::MakeDirs(dir + "/returned");
    {
        RrBuilder b;
        const ObjectId master = b.Master("A", b.Source("a", "WAVEDescriptor", 4800, {b.Locator("a.wav")}), 4800);
        RrUsage(b, RrSubclip(b, "Subclip", master), kRrUsageSubClip);
        const ObjectId edit = b.Mob("CompositionMob", "Edit");
        RrUsage(b, edit, AAFModel::kUsageTopLevel);
        RrEdit(b, edit, master);
        // The fade of 8 pulls the combiner back from 30 to 22. Its two inputs give two clips at
        // that position, which bring the session to 6 + 2 = 8, and the walk's set holds 22 once
        // for both.
        b.Slot(edit, 7, "Stereo", {48000, 1},
               b.Sequence({b.Filler(30), b.Fade(8),
                           b.Operation(AAFFixture::kCombinerOp, "Audio Channel Combiner", 90,
                                       {b.Gain(b.Clip(90, master, 1, 4), 1, 2), b.Clip(90, master, 1, 4)})}));
        // The edit now has two timecodes, one from 0 and one from 90000 frames, an hour at 25.
        // RrPositionsAgree takes its shift from the start the reader reports, so it need not know
        // which was used.
        b.Slot(edit, 8, "TC", {25, 1}, b.Timecode(1000, 90000, 25, false));
        b.Write(dir + "/returned/Edit.aaf");
    }
    {
        RrBuilder b;
        // A file with a source mob and no composition, so there is no edit to return; if it is
        // refused, a message must say why.
        b.Source("Lonely", "WAVEDescriptor", 100, {});
        b.Write(dir + "/returned/none.aaf");
    }
    // The .aaf name sends this text to the AAF reader, where a refusal needs a reason. The readme
    // goes to the session text reader, which may turn it down without one.
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/returned/not an aaf.aaf", "SESSION NAME:\tx\n"));
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/returned/readme.txt", "notes for the mixer\n"));
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/returned/Reel 1.txt",
                                    "SESSION NAME:\tReel 1\nSAMPLE RATE:\t48000.000000\n"
                                    "SESSION START TIMECODE:\t01:00:00:00\nTIMECODE FORMAT:\t25 Frame\n"
                                    "T R A C K  L I S T I N G\nTRACK NAME:\tFX\n"
                                    "CHANNEL \tEVENT   \tCLIP NAME\tSTART TIME\tEND TIME\tDURATION\tSTATE\n"
                                    "1\t1\tDoor\t48000\t96000\t48000\tUnmuted\n"
                                    "2\t1\tDoor\t48000\t96000\t48000\tUnmuted\n"));
    size_t checked = 0;
    RrCheckFolder(dir + "/returned", dir + "/media", &checked);
    // Three .aaf and two .txt files, the refused ones included.
    EXPECT_EQ(checked, 5u);

    // And they catch a reading gone wrong: a clip moved off the walk's place.
    AafImportSession s;
    ASSERT_TRUE(ReadAAFSession(dir + "/returned/Edit.aaf", dir + "/media", s));
    std::string listing, reason, why;
    ASSERT_TRUE(AAFReadWalk::WalkFile(dir + "/returned/Edit.aaf", listing, nullptr, reason, false)) << reason;
    const std::vector<RrWalked> walked = RrParseWalk(listing);
    EXPECT_TRUE(RrPositionsAgree(s, walked, why)) << why;
    ASSERT_EQ(s.name, "Edit");
    ASSERT_EQ(s.clips.size(), 8u);
    // Clips 0 and 1 are on DX 1, so this is the one clip of DX 2. Moving it by 7 takes it out of
    // reach of the one-sample tolerance on the shift, so the check has to fail and name that
    // track.
    s.clips[2].start += 7;
    EXPECT_FALSE(RrPositionsAgree(s, walked, why));
    EXPECT_EQ(why, "track \"DX 2\": a clip where the walk of \"Edit\" has none");
}

// The real returned sessions the maintainers keep (AAFs and session texts,
// any depth below the folder TW_RETURNED_SESSIONS names): each read or
// refused with a reason, and every session read holds the checks above;
// nothing may crash or hang. Each record is printed for comparison with
// outside readers.
TEST(AAFSession, RealReturnedSessions)
{
    const char* folder = std::getenv("TW_RETURNED_SESSIONS");
    // Unset and empty are treated alike: the test is skipped, not passed, on machines that keep no
    // such folder.
    if (!folder || !*folder)
        GTEST_SKIP() << "TW_RETURNED_SESSIONS names no folder of returned AAFs and session texts";
    size_t checked = 0;
    // Embedded media goes to a scratch folder, which keeps the reader's output out of the kept
    // sessions. Printing is on, so each file leaves its record even when a check fails.
    RrCheckFolder(folder, TestEnv::MakeScratchDir("real media"), &checked, true);
    // RrCheckFolder is silent about a folder it cannot open, so a mistyped path would otherwise
    // pass with nothing checked.
    EXPECT_GT(checked, 0u) << "no .aaf or .txt file below " << folder;
}
