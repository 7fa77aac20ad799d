// Small deliveries pinned to their bytes: the session exports (plain,
// combined, with source channels, REAPER with its joined files, whole-source
// handles) over a session that takes every road of the clip loop once, and
// a WAV delivery through the export job with every kind, the reverb stem,
// the AAF and the prints sidecar. The clocks, the random source and the
// folder are fixed, so each file's sha256 is that of the delivery as this
// program wrote it before the session exports were made faster; the folder
// path is written as "<dir>" before hashing (the AAF's locators, the REAPER
// project's paths). The same hashes with the clip loop on one thread, with
// its workers taking every clip they may, and with every source read
// written a block at a time.
#include "export/ExportAAF.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "audio/output/ReverbUnit.h"
#include "documents/PrintLedger.h"
#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/ExportWriteFailures.h"
#include "export/aaf/AAFClipLoop.h"
#include "export/aaf/AAFClipRoads.h"
#include "export/interchange/RPPSessionExtras.h"
#include "export/interchange/RppWriter.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/TrackLayout.h"
#include "platform/NumText.h"
#include "platform/Seams.h"
#include "tests/export/job/ExportJobSupport.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"
#include "tests/support/TestLayout.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The written sources, the mixer, the renders and the export share this one rate, so seconds turn
// into frames by this factor alone: the four-second slam source is 192000 frames. Changing it
// changes the audio and with it the pinned hashes.
constexpr int kDbRate = 48000;

// The random source as a fixed sequence, started again for each delivery.
uint64_t s_dbRandom = 0;
// Has the signature of the g_randomBytes seam and fills the whole buffer, so it reports n bytes.
// The state lives on between calls: the bytes a caller gets depend on how many were drawn before,
// and a changed order or count of draws changes what follows.
size_t DbRandomBytes(void* buf, size_t n)
{
    uint8_t* out = (uint8_t*)buf;
    for (size_t i = 0; i < n; i++) {
        // A linear congruential step. Unsigned overflow wraps at 64 bits by definition, so the
        // sequence is the same with any compiler.
        s_dbRandom = s_dbRandom * 6364136223846793005ull + 1442695040888963407ull;
        // The top byte is taken because the low bits of such a generator repeat quickly: with an
        // odd factor and an odd increment the lowest bit just alternates.
        out[i] = (uint8_t)(s_dbRandom >> 56);
    }
    return n;
}

// Holds the clocks and the random source fixed for its own lifetime. Anything whose bytes must
// repeat has to run while one of these is alive, and a new one starts the random sequence over
// from its seed.
struct DbPins {
    SeamPins::Clocks clocks;
    // The initialiser runs before the constructor's body, so this keeps the source that was in
    // place before the swap.
    size_t (*saved)(void*, size_t) = Seams::g_randomBytes;
    explicit DbPins(uint64_t seed)
    {
        // Seeded before the function is put in place, so the first byte drawn already comes from
        // this seed.
        s_dbRandom = seed;
        Seams::g_randomBytes = DbRandomBytes;
    }
    // The body runs before the members are destroyed: the random source goes back first, then the
    // clocks are let go.
    ~DbPins() { Seams::g_randomBytes = saved; }
    // A copy would put the saved source back when it died, while the first object still counted on
    // the fixed one.
    DbPins(const DbPins&) = delete;
    DbPins& operator=(const DbPins&) = delete;
};

// Gives the digest as 64 lowercase hex digits. The length is passed along, so zero bytes inside a
// WAV or AAF are hashed like the others and do not end the data.
std::string DbSha256(const std::string& bytes)
{
    gchar* h = g_compute_checksum_for_data(G_CHECKSUM_SHA256, (const guchar*)bytes.data(), bytes.size());
    // GLib allocated the text and the caller owns it, so it is copied into the string before it is
    // freed.
    std::string s = h;
    g_free(h);
    return s;
}

// Every occurrence of from in text (as UTF-8 and as UTF-16LE) becomes to.
void DbReplace(std::string& text, const std::string& from, const std::string& to)
{
    // Puts a zero byte after each byte, so "a" becomes 61 00. That is UTF-16LE for ASCII
    // characters only; a path with other characters would not be matched in its wide form.
    auto wide = [](const std::string& s) {
        std::string w;
        for (char c : s) {
            w += c;
            w += '\0';
        }
        return w;
    };
    // The search goes on behind the text just put in, so a replacement that contains the searched
    // text is not replaced again. from must not be empty: an empty text is found at every position
    // and the loop would not end.
    for (const auto& [a, b] : {std::make_pair(from, to), std::make_pair(wide(from), wide(to))})
        for (size_t at = 0; (at = text.find(a, at)) != std::string::npos; at += b.size())
            text.replace(at, a.size(), b);
}

// "relative path sha256" per file under dir, sorted, one a line; the
// scratch folder's path (root) inside the files is written as "<dir>".
// The AAF names its folder, so the hash of its bytes in a sidecar changes
// with the folder: it is checked against the file beside the sidecar and
// written as "<hash>".
void DbSidecarAafHash(std::string& text, const std::string& folder)
{
    // The sidecar is searched as plain text, not parsed as JSON. This relies on exactly one space
    // after the colon and on the path standing before the hash in an entry.
    const std::string pathKey = "\"outputPath\": \"", hashKey = "\"outputHash\": \"";
    // The loop header has no step of its own: the first line of the body moves past the key, so
    // the continue below still gets on to the next entry.
    for (size_t at = 0; (at = text.find(pathKey, at)) != std::string::npos;) {
        at += pathKey.size();
        // The value up to its closing quote, taken as a name relative to folder: from
        // "outputPath": "Reel.aaf" comes Reel.aaf.
        const std::string name = text.substr(at, text.find('"', at) - at);
        // The first hash after this path is taken as belonging to it, without a check that another
        // entry does not begin in between.
        const size_t hashAt = text.find(hashKey, at);
        // The length is tested first, since size() - 4 would wrap round for a shorter name and
        // compare would throw. Entries for other kinds of file keep their hash in the text, so
        // those values stay pinned through the sidecar's own hash.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".aaf") != 0 || hashAt == std::string::npos)
            continue;
        // The replacement below lies behind at, so shortening the text there leaves the loop's
        // position valid.
        const size_t from = hashAt + hashKey.size(), to = text.find('"', from);
        PrintFingerprint taken;
        // The fingerprint is taken anew from the file on disk, whose bytes still hold the real
        // folder path; DbReplace changes only copies in memory.
        LedgerFingerprintPrint(folder + "/" + name, taken);
        // The sidecar's text is compared with sixteen lowercase hex digits padded with zeros, so
        // 0x1f reads 000000000000001f. On a mismatch, or when the fingerprint is zero, the real
        // hash is left in the text and the sidecar no longer gives its expected sha256: a wrong
        // hash is not hidden by the mask.
        if (taken.outputHash != 0 && text.substr(from, to - from) == Num::CFormat("%016llx", (unsigned long long)taken.outputHash))
            text.replace(from, to - from, "<hash>");
    }
}

// dir is the folder walked and root the path blanked out, and they may differ: the session exports
// hash only their "out" folder but blank its parent, where the sources lie. The result is one
// text, so a missing or an extra file fails the comparison just as a changed byte does.
std::string DbHashes(const std::string& dir, const std::string& root)
{
    // Directory iteration has no set order; the map sorts the rows by path, so the text can be
    // compared with a fixed list.
    std::map<std::string, std::string> rows;
    std::error_code ec;
    // With the error code nothing is thrown here: a folder that cannot be opened gives the end
    // iterator at once and so an empty text, and a failed step ends the walk early. Both then show
    // as a mismatch with the expected list.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory())
            continue;
        // Cuts dir and the slash after it, so "/x/out/Plain/Plain.aaf" under "/x/out" becomes
        // "Plain/Plain.aaf". dir must therefore come without a slash at its end.
        const std::string rel = it->path().string().substr(dir.size() + 1);
        std::string bytes = TestEnv::ReadBytes(it->path().string());
        // ".twprints.json" has 14 characters; asking for more than that keeps the subtraction from
        // wrapping and requires something before the suffix.
        if (rel.size() > 14 && rel.compare(rel.size() - 14, 14, ".twprints.json") == 0)
            DbSidecarAafHash(bytes, it->path().parent_path().string());
        DbReplace(bytes, root, "<dir>");
        rows[rel] = DbSha256(bytes);
    }
    // The last row ends with a line break too, as the expected texts do.
    std::string out;
    for (const auto& [rel, sha] : rows)
        out += rel + " " + sha + "\n";
    return out;
}

// "FX": a mono and a stereo track; "Amb": a stereo track; "Surround": one
// 5.1 track.
TrackLayout DbLayout()
{
    TrackLayout l;
    l.busCount = 3;
    // Buses keep their own order. The whole array is filled, not just the three slots in use, so
    // no entry is left to chance.
    for (int p = 0; p < TrackLayout::kMaxBuses; p++)
        l.busOrder[p] = p;
    for (int b = 0; b < 3; b++)
        l.buses[b] = TrackLayout::Bus{};
    // In each pair the second number is the track's format: 0 mono, 1 stereo, 2 for 5.1. Counted
    // across the buses this gives tracks 0 and 1 for FX, 2 for Amb and 3 for Surround, the numbers
    // the clips below are placed with.
    SetTestBus(l.buses[0], "FX", 2, {{1, 0}, {1, 1}});
    SetTestBus(l.buses[1], "Amb", 1, {{1, 1}});
    SetTestBus(l.buses[2], "Surround", 1, {{1, 2}});
    return l;
}

// One clip of each road: a mono clip whose source is gone (its render, with
// a volume curve), a stereo clip re-read from a six-channel source with
// handles and varispeed, a reversed mono clip with handles, a loop fill
// shipped as its whole source, an alloy shipped from its render, a stereo
// clip and a six-channel source on the 5.1 track, a mono clip there, and a
// fold comp of two mono layers with handles from their source.
struct DbSession {
    // Also holds the source files, beside the "out" folder of the export, so they are not among
    // the hashed files while their paths still fall under the replaced root.
    std::string dir;
    // The position in this list is the resultIndex of a render and, in the expected lists, the
    // three-digit number in a clip's file name: Door is 000, the comp 010.
    LayerList blocks;
    // Renders of fold comps, kept apart from mixer.blocks and handed to the export as an argument
    // of their own.
    std::vector<CachedAudio> comps;
    std::vector<SyncEvent> events;
    std::vector<UserShape> shapes;
    // In the order of the layout's buses, since a clip's group is an index into both.
    std::vector<std::string> buses{"FX", "Amb", "Surround"};
    std::vector<std::string> recipes;
    TrackLayout layout = DbLayout();

    // Writes the sources first, then fills events, clips and renders. The renders go into the
    // global mixer, not into this object, so two sessions cannot be alive side by side and the
    // mixer stays filled after this one is gone.
    explicit DbSession(const std::string& folder) : dir(folder)
    {
        const std::string slam = dir + "/slam.wav", hit = dir + "/hit.wav", loop = dir + "/loop.wav",
                          step = dir + "/step.wav";
        // Four seconds in six channels, each with its own frequency (c + 1 times the first), so
        // swapped or repeated channels give other bytes.
        WavFixture::WriteChecked(slam, WavFixture::FloatSpec(6, kDbRate, 4 * kDbRate, [](int64_t f, int c) {
                                     return 0.2f * (float)std::sin(0.0007 * (double)f * (c + 1));
                                 }));
        // The one source of three clips: Tick on the 5.1 track and the two layers of the comp.
        WavFixture::WriteChecked(hit, WavFixture::FloatSpec(1, kDbRate, 2 * kDbRate, [](int64_t f, int) {
                                     return 0.1f * (float)std::sin(0.003 * (double)f);
                                 }));
        // Just one second long, shorter than the 1.5 second Loop clip made from it, which is why
        // that clip has to be a fill.
        WavFixture::WriteChecked(loop, WavFixture::FloatSpec(2, kDbRate, kDbRate, [](int64_t f, int c) {
                                     return 0.15f * (float)std::sin(0.002 * (double)f * (c + 2));
                                 }));
        // The phase of 0.3 makes the source begin at about 0.035 and not at zero, so its first
        // sample is not silent.
        WavFixture::WriteChecked(step, WavFixture::FloatSpec(1, kDbRate, 3 * kDbRate, [](int64_t f, int) {
                                     return 0.12f * (float)std::sin(0.0011 * (double)f + 0.3);
                                 }));
        // The mixer is shared by the whole program. Without this the renders of the case before
        // would still be in front, and positions in mixer.blocks would no longer match those in
        // blocks.
        mixer.blocks.clear();
        // No caching runs in this test; the renders are put in by hand below, so the flag is set
        // by hand as well.
        mixer.cacheReady.store(true);
        mixer.sampleRate = kDbRate;
        // Events at 0.5, 1.5 and so on up to 9.5 s. The clips name events 0 to 8 and begin at
        // their event's time, except the second fold layer, 0.2 s later; the last event has no
        // clip.
        for (int e = 0; e < 10; e++) {
            SyncEvent ev;
            ev.time = 0.5f + 1.0f * (float)e;
            ev.duration = 0.5f;
            events.push_back(ev);
        }
        // One entry per event, as the two lists share an index. Only event 1, the Slam's, has a
        // recipe; the others stay empty.
        recipes.resize(events.size());
        recipes[1] = "<TARNWELL_RECIPE><name>Slam</name></TARNWELL_RECIPE>";

        // The path does not exist, so there is no source to read again and the cached render is
        // the only audio for this clip.
        ResultBlock& door = Add("Door", "/media/gone/door.wav", 0, 0, 0, 0, 0.5, 0.5, 0);
        // The curve falls in a straight line over 256 points, from 1.0 at the first to 0.5 at the
        // last; point 51 is 0.9.
        door.hasIntGain = true;
        for (int k = 0; k < 256; k++)
            door.intGain.data()[k] = 1.0f - 0.5f * (float)k / 255.0f;
        // Two semitones down by varispeed plays at 2^(-2/12), about 0.891 of the speed, so one
        // second of source lasts about 1.122 s on the timeline.
        ResultBlock& s = Add("Slam", slam, 1, 0, 1, 1, 1.5, 1.0 / std::exp2(-2.0 / 12.0), 1);
        // One second of source lies before the used part and two behind it, so handles of half a
        // second fit on both sides.
        s.sourceOffset = 1.0f;
        // Add has set this to the stretched length; it is put back to the one second that is
        // really taken from the source.
        s.sourceDuration = 1.0f;
        s.pitchShift = -2.0f;
        s.fadeIn = 0.01f;
        s.fadeOut = 0.02f;
        // Takes 1.2 to 1.8 s of a three-second source, which leaves 1.2 s on either side for
        // handles.
        ResultBlock& st = Add("Step", step, 0, 0, 0, 0, 2.5, 0.6, 2);
        st.sourceOffset = 1.2f;
        st.sourceDuration = 0.6f;
        st.reversed = true;
        ResultBlock& lp = Add("Loop", loop, 2, 1, 0, 1, 3.5, 1.5, 3);
        lp.procMode = ProcMode::Fill;
        // Add has just appended the Loop's render, so back() is that one. After the next Add the
        // same line would write to another clip's render.
        mixer.blocks.back().fillChunks = {{0, 30000, 0}, {4000, 30000, 2000}, {2000, 18000, 2000}};
        // Like the Door it has no source on disk, but it is stereo and marked as an alloy.
        ResultBlock& al = Add("Brass", "/media/gone/brass.wav", 1, 0, 1, 1, 4.5, 0.4, 4);
        al.procMode = ProcMode::Alloy;
        // A stereo clip on the 5.1 track. Only 0.2 s of source lie before the used part and 0.3 s
        // behind it, less than the half-second handle, so the expected Rain files are the same
        // under Plain and Whole.
        ResultBlock& rain = Add("Rain", loop, 3, 2, 0, 1, 5.5, 0.5, 5);
        rain.sourceOffset = 0.2f;
        rain.sourceDuration = 0.5f;
        // The render that Add makes for this clip is only stereo, while the expected lists have
        // six differing files for it: those channels can only come from the source.
        ResultBlock& wide = Add("Wide", slam, 3, 2, 0, 1, 6.5, 0.5, 6);
        wide.sourceOffset = 2.0f;
        wide.sourceDuration = 0.5f;
        // Only 0.4 s of source lie before the used part, so the half-second handle cannot be had
        // in full at the front, while there is plenty behind.
        ResultBlock& tick = Add("Tick", hit, 3, 2, 0, 0, 7.5, 0.3, 7);
        tick.sourceOffset = 0.4f;
        tick.sourceDuration = 0.3f;
        // Eight clips are in the list by now, so this is 8: the layers become 8 and 9 and the comp
        // 10.
        const size_t first = blocks.size();
        for (int m = 0; m < 2; m++) {
            ResultBlock& r = Add(m == 0 ? "Hit" : "Tap", hit, 0, 0, 0, 0, 8.5 + 0.2 * m, 0.25, 8);
            r.fitRole = 1;
            // Points at the comp before it exists. This holds only while the comp is pushed
            // straight after exactly two layers.
            r.fitComp = (int32_t)first + 2;
            r.sourceOffset = 0.5f;
            r.sourceDuration = 0.25f;
        }
        // A copy, not a reference: it starts out with the first layer's track, event, start and
        // source, and the lines below change what makes it the comp.
        ResultBlock comp = blocks[first];
        comp.name = "Hit +1";
        comp.fitRole = 2;
        // The copied layer pointed at the comp; the comp itself belongs to no other.
        comp.fitComp = -1;
        // From the first layer's start at 8.5 s to the end of the second, 8.7 + 0.25 = 8.95 s.
        comp.duration = 0.45f;
        blocks.push_back(comp);
        // Goes into comps only, so mixer.blocks ends with ten renders against eleven entries in
        // blocks. The index passed is the comp's place in blocks.
        comps.push_back(Render((int)blocks.size() - 1, comp, false, 0.08f));
        // Set once the renders are complete, because Render leaves the send at its default. The
        // comp's render is in another list and needs its own line.
        for (CachedAudio& b : mixer.blocks)
            b.reverbSend = 0.3f;
        comps[0].reverbSend = 0.3f;
    }

    // Appends a clip and its render together, which keeps the two lists in step. The returned
    // reference is to the last clip in blocks; finish with it before the next Add, which appends
    // to the same list.
    ResultBlock& Add(const char* name, const std::string& path, int track, int group, int groupTrack, int fmt,
                     double start, double seconds, int event)
    {
        ResultBlock r;
        r.name = name;
        r.filepath = path;
        r.track = track;
        r.group = group;
        r.groupTrack = groupTrack;
        r.fmt = fmt;
        r.eventIdx = event;
        r.startTime = (float)start;
        r.duration = (float)seconds;
        // Source and timeline length start out equal, meaning no change of speed; a caller that
        // wants varispeed sets the source length afterwards.
        r.sourceDuration = (float)seconds;
        blocks.push_back(r);
        // The list has already grown here, so size() - 1 is the new clip's index, and the level
        // rises by 0.03 a clip: Door 0.03, Tap, the tenth, 0.30. Any format but 0 gets a stereo
        // render.
        mixer.blocks.push_back(Render((int)blocks.size() - 1, r, fmt != 0, 0.03f * (float)blocks.size()));
        return blocks.back();
    }

    // Makes up a render without reading the source. Left is a sine at 210 Hz times index + 1 and
    // right a cosine at 170 Hz times the same, so a render that lands on the wrong clip or side
    // changes the hashes.
    static CachedAudio Render(int index, const ResultBlock& r, bool stereo, float amp)
    {
        CachedAudio c;
        c.uid = r.uid;
        // Both starts are the same: the clip has not been moved from its nominal place.
        c.start = c.nominalStart = r.startTime;
        c.duration = r.duration;
        // Rounded, not cut off: 0.45f is slightly less than 0.45 and times 48000 gives about
        // 21599.9994, which must become 21600 frames.
        c.frames = (int32_t)std::lround((double)r.duration * kDbRate);
        c.resultIndex = index;
        c.eventIndex = r.eventIdx;
        c.bus = r.group;
        c.stereo = stereo;
        c.left.resize((size_t)c.frames);
        for (int32_t f = 0; f < c.frames; f++)
            c.left[(size_t)f] = amp * (float)std::sin(2.0 * M_PI * 210.0 * (index + 1) * f / kDbRate);
        // For a mono clip the right side stays empty; it is not a copy of the left.
        if (stereo) {
            c.right.resize((size_t)c.frames);
            for (int32_t f = 0; f < c.frames; f++)
                c.right[(size_t)f] = amp * (float)std::cos(2.0 * M_PI * 170.0 * (index + 1) * f / kDbRate);
        }
        return c;
    }
};

// One row of the export table. The name is handed to the export too and turns up as the folder and
// project name, as in "Plain/Plain.aaf", so renaming a case changes its paths.
struct DbCase {
    const char* name;
    bool combined, sourceChannels, reaper;
    // Seconds of extra source on each side of a clip; the negative value of the "Whole" case asks
    // for the whole source.
    float handle;
};

// The session exported by each case into one fixed folder under a fixed
// clock and random source; every file's hash.
std::string DbExport(const std::string& dir, const DbCase& c)
{
    std::error_code ec;
    // Files left over from the case before would otherwise be in the same folder. An error here is
    // not checked.
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    // Created before the session, so the building of it and the export both draw from the fixed
    // sequence, and the result does not depend on which cases ran earlier.
    DbPins pins(0x51900001u);
    DbSession s(dir);
    // Both are globals that outlive an export: an old reason would be shown for a new failure, and
    // a cancel flag left set by another test could stop this one.
    g_exportFailReason.clear();
    g_exportCancel.store(false);
    std::vector<ExportedFile> files;
    RPPSessionExtras extras;
    // Filled in for every case but passed on only when the case is for REAPER; the others give a
    // null pointer instead.
    extras.eventNames.assign(s.events.size(), "Event");
    extras.busGains = {1.0f, 0.5f, 1.0f};
    const std::string out = dir + "/out";
    testing::internal::CaptureStdout();
    // The list of exported files is not read afterwards: the folder itself is hashed, so a file
    // the export wrote but did not report still counts.
    const bool ok = ExportAAF(out, s.blocks, mixer, kDbRate, s.buses, true, c.handle, 25.0f, 3600.0f, false, -1.0f,
                              s.events, s.shapes, true, -1.0f, true, 10.0f, 0.0f, true, nullptr, 0.0f, true,
                              c.sourceChannels, c.name, s.recipes, files, "1.0", &s.comps, nullptr, &s.layout,
                              c.combined, false, c.reaper ? &extras : nullptr, nullptr);
    // Must be fetched on success as well, since GoogleTest allows one capture at a time and the
    // next case starts its own.
    const std::string log = testing::internal::GetCapturedStdout();
    // Not an ASSERT, which needs a function returning void. The hashes are taken even after a
    // failed export and then show what was written.
    EXPECT_TRUE(ok) << g_exportFailReason << "\n" << log;
    return DbHashes(out, dir);
}

// The position in this table is also the position in kDbExpected, so a case added, removed or
// moved here needs the same change there.
const DbCase kDbCases[] = {
    {"Plain", false, false, false, 0.5f},
    {"Combined", true, false, false, 0.5f},
    {"Source", false, true, false, 0.5f},
    {"Source combined", true, true, false, 0.5f},
    {"Whole", false, false, false, -1.0f},
    {"Reaper", true, false, true, 0.5f},
};

// What today's program writes for each case (see the file's opening).
const char* const kDbExpected[] = {
    // Plain
    "Plain/Audio Files/Amb1_003_src_Loop ~TW3EG9Q0VB-t000003500.L.wav dc3ec661df6ecf67b2fb73a7110f5997acada342a5baf1f09bb3a221c73bc1d7\n"
    "Plain/Audio Files/Amb1_003_src_Loop ~TW3EG9Q0VB-t000003500.R.wav 0568548500a99e9aca9d94a928de5f2b88b93e9034cf30439d0367f8a70b85c2\n"
    "Plain/Audio Files/FX1_000_Door ~TW3EG9Q0VB-t000000500.wav 32e6756d0f0c2719168ccd947e70f75a6c316210005ea357094689e216537a49\n"
    "Plain/Audio Files/FX1_002_Step ~TW3EG9Q0VB-t000002500.wav 5e1d8ca5e0c48451adc30b4c4194b808fa694ba705dfa378768c70781d6502a1\n"
    "Plain/Audio Files/FX1_010_Hit +1 ~TW3EG9Q0VB-t000008500.wav 7b266d575032b2908d6ed81e019c264d7ba888b2f04d524d87dd27a5f5d24cab\n"
    "Plain/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.L.wav 1d65f70d5adc2e61fea15dfd51add63c9cdcba97ef80be6fa0135d58f5e86c9c\n"
    "Plain/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.R.wav 417cc00b3b2d44c737e6abb41d51c8df41a6be522384f81d9fad571a50b53b75\n"
    "Plain/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.L.wav f939433b4c0fe0478cb7999ed3969fe044b1fc6284a735f7ee190954693c75de\n"
    "Plain/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.R.wav dff5c0b7de73c1a2781cbd7620ab7273d621b554335b74caf0d7fd45534852ce\n"
    "Plain/Audio Files/Reverb.L.wav 9f168827fd8fef0c6d576dc87400397802a7af450d55edc09197e4f9f3e960ee\n"
    "Plain/Audio Files/Reverb.R.wav 50c4fccee526080fe5eeee7f19bfc3d0c62db6afcb17f5864d785a3dde6653d1\n"
    "Plain/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.C.wav 091f63150d7396aa35f4bcb3915c18f5f48161be8b13de796ebbfca4411feab4\n"
    "Plain/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.L.wav 14f7a741b49841a4dbb74c2eac04b5a383df0ee1f2063e241386447fadb548c0\n"
    "Plain/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.LFE.wav 091f63150d7396aa35f4bcb3915c18f5f48161be8b13de796ebbfca4411feab4\n"
    "Plain/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.Ls.wav 091f63150d7396aa35f4bcb3915c18f5f48161be8b13de796ebbfca4411feab4\n"
    "Plain/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.R.wav 8f0d94e6cedfe312b9afdaa98dbacf458ebeac64af673fcaa4bacffe8fca293e\n"
    "Plain/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.Rs.wav 091f63150d7396aa35f4bcb3915c18f5f48161be8b13de796ebbfca4411feab4\n"
    "Plain/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.C.wav 0c7e50c3f9bf61b1c51c70c42f13c968733f5a4139505328b5843f69f373c4a4\n"
    "Plain/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.L.wav a0d659857f881d3dae375cc726021aaadb7b33942bcc92b48f29b26da0475071\n"
    "Plain/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.LFE.wav b7aa3473412a3ab2daf34595981ebc1be6a6d16239b047fa88f8493ca25f3e58\n"
    "Plain/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.Ls.wav 507980b5dcaa72c97a82f4b593890b5fa0d295a1921124ef5b11276692486040\n"
    "Plain/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.R.wav ea46b8743ac3ec2f3afe36a2772db74130100cc2a9a33f20691a26c87c1286e4\n"
    "Plain/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.Rs.wav a301c446fb29a5e87e3230925d7e5cacf5f9839fe8c82606b0b0b726a79c6f81\n"
    "Plain/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.C.wav fa248c36384333b8ab4d909c381a6d954e431585aa60c11cf9756ac3426ac907\n"
    "Plain/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.L.wav 40e010891baaaa45924261426a1f324df4fcb86d287895ee293952be5eb7d659\n"
    "Plain/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.LFE.wav 40e010891baaaa45924261426a1f324df4fcb86d287895ee293952be5eb7d659\n"
    "Plain/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.Ls.wav 40e010891baaaa45924261426a1f324df4fcb86d287895ee293952be5eb7d659\n"
    "Plain/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.R.wav 40e010891baaaa45924261426a1f324df4fcb86d287895ee293952be5eb7d659\n"
    "Plain/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.Rs.wav 40e010891baaaa45924261426a1f324df4fcb86d287895ee293952be5eb7d659\n"
    "Plain/Plain.aaf afe3dc673f8a16732eaf33fb44b766efba7607aa778be4edab7b9ed8b7dc2bc2\n",
    // Combined
    "Combined/Audio Files/Amb1_003_src_Loop ~TW3EG9Q0VB-t000003500.L.wav dc3ec661df6ecf67b2fb73a7110f5997acada342a5baf1f09bb3a221c73bc1d7\n"
    "Combined/Audio Files/Amb1_003_src_Loop ~TW3EG9Q0VB-t000003500.R.wav 0568548500a99e9aca9d94a928de5f2b88b93e9034cf30439d0367f8a70b85c2\n"
    "Combined/Audio Files/FX1_000_Door ~TW3EG9Q0VB-t000000500.wav 32e6756d0f0c2719168ccd947e70f75a6c316210005ea357094689e216537a49\n"
    "Combined/Audio Files/FX1_002_Step ~TW3EG9Q0VB-t000002500.wav 5e1d8ca5e0c48451adc30b4c4194b808fa694ba705dfa378768c70781d6502a1\n"
    "Combined/Audio Files/FX1_010_Hit +1 ~TW3EG9Q0VB-t000008500.wav 7b266d575032b2908d6ed81e019c264d7ba888b2f04d524d87dd27a5f5d24cab\n"
    "Combined/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.L.wav 1d65f70d5adc2e61fea15dfd51add63c9cdcba97ef80be6fa0135d58f5e86c9c\n"
    "Combined/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.R.wav 417cc00b3b2d44c737e6abb41d51c8df41a6be522384f81d9fad571a50b53b75\n"
    "Combined/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.L.wav f939433b4c0fe0478cb7999ed3969fe044b1fc6284a735f7ee190954693c75de\n"
    "Combined/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.R.wav dff5c0b7de73c1a2781cbd7620ab7273d621b554335b74caf0d7fd45534852ce\n"
    "Combined/Audio Files/Reverb.L.wav 9f168827fd8fef0c6d576dc87400397802a7af450d55edc09197e4f9f3e960ee\n"
    "Combined/Audio Files/Reverb.R.wav 50c4fccee526080fe5eeee7f19bfc3d0c62db6afcb17f5864d785a3dde6653d1\n"
    "Combined/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.C.wav 091f63150d7396aa35f4bcb3915c18f5f48161be8b13de796ebbfca4411feab4\n"
    "Combined/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.L.wav 14f7a741b49841a4dbb74c2eac04b5a383df0ee1f2063e241386447fadb548c0\n"
    "Combined/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.LFE.wav 091f63150d7396aa35f4bcb3915c18f5f48161be8b13de796ebbfca4411feab4\n"
    "Combined/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.Ls.wav 091f63150d7396aa35f4bcb3915c18f5f48161be8b13de796ebbfca4411feab4\n"
    "Combined/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.R.wav 8f0d94e6cedfe312b9afdaa98dbacf458ebeac64af673fcaa4bacffe8fca293e\n"
    "Combined/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.Rs.wav 091f63150d7396aa35f4bcb3915c18f5f48161be8b13de796ebbfca4411feab4\n"
    "Combined/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.C.wav 0c7e50c3f9bf61b1c51c70c42f13c968733f5a4139505328b5843f69f373c4a4\n"
    "Combined/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.L.wav a0d659857f881d3dae375cc726021aaadb7b33942bcc92b48f29b26da0475071\n"
    "Combined/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.LFE.wav b7aa3473412a3ab2daf34595981ebc1be6a6d16239b047fa88f8493ca25f3e58\n"
    "Combined/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.Ls.wav 507980b5dcaa72c97a82f4b593890b5fa0d295a1921124ef5b11276692486040\n"
    "Combined/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.R.wav ea46b8743ac3ec2f3afe36a2772db74130100cc2a9a33f20691a26c87c1286e4\n"
    "Combined/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.Rs.wav a301c446fb29a5e87e3230925d7e5cacf5f9839fe8c82606b0b0b726a79c6f81\n"
    "Combined/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.C.wav fa248c36384333b8ab4d909c381a6d954e431585aa60c11cf9756ac3426ac907\n"
    "Combined/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.L.wav 40e010891baaaa45924261426a1f324df4fcb86d287895ee293952be5eb7d659\n"
    "Combined/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.LFE.wav 40e010891baaaa45924261426a1f324df4fcb86d287895ee293952be5eb7d659\n"
    "Combined/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.Ls.wav 40e010891baaaa45924261426a1f324df4fcb86d287895ee293952be5eb7d659\n"
    "Combined/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.R.wav 40e010891baaaa45924261426a1f324df4fcb86d287895ee293952be5eb7d659\n"
    "Combined/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.Rs.wav 40e010891baaaa45924261426a1f324df4fcb86d287895ee293952be5eb7d659\n"
    "Combined/Combined.aaf 74cc56026c8922cbecf0d54e47d78c28e1eae3e5c702cd29c12da5a5573bf347\n",
    // Source
    "Source/Audio Files/Amb1_003_src_Loop ~TW3EG9Q0VB-t000003500.L.wav dc3ec661df6ecf67b2fb73a7110f5997acada342a5baf1f09bb3a221c73bc1d7\n"
    "Source/Audio Files/Amb1_003_src_Loop ~TW3EG9Q0VB-t000003500.R.wav 0568548500a99e9aca9d94a928de5f2b88b93e9034cf30439d0367f8a70b85c2\n"
    "Source/Audio Files/FX1_000_Door ~TW3EG9Q0VB-t000000500.wav 32e6756d0f0c2719168ccd947e70f75a6c316210005ea357094689e216537a49\n"
    "Source/Audio Files/FX1_002_Step ~TW3EG9Q0VB-t000002500.wav 5e1d8ca5e0c48451adc30b4c4194b808fa694ba705dfa378768c70781d6502a1\n"
    "Source/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.C.wav 86c99a44b4410b96f3c28578d4a3fb6ffbcedb93b57dfb668cf1b93533079910\n"
    "Source/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.L.wav 388ed328109cfa95c073e3695b6802db627fa4fd038e69da2addf3b950b8fa29\n"
    "Source/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.LFE.wav 8e735047553a3faad34c6d25911cd3499d7980ba4f39660abbbf448fa752ce7c\n"
    "Source/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.Ls.wav 9c7d04c5504bf526f27a5c30770ca544f709b7587d25b82fe991ed7a55589040\n"
    "Source/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.R.wav 0ccdc80d311a08521c358a5e4b74e8699369fd804892ac6d168b9eb35804a6a1\n"
    "Source/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.Rs.wav 5492483c66ace37a080ab507bf852c177d2260d194b6f29f9d280509534d8c16\n"
    "Source/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.L.wav f939433b4c0fe0478cb7999ed3969fe044b1fc6284a735f7ee190954693c75de\n"
    "Source/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.R.wav dff5c0b7de73c1a2781cbd7620ab7273d621b554335b74caf0d7fd45534852ce\n"
    "Source/Audio Files/Reverb.L.wav 9f168827fd8fef0c6d576dc87400397802a7af450d55edc09197e4f9f3e960ee\n"
    "Source/Audio Files/Reverb.R.wav 50c4fccee526080fe5eeee7f19bfc3d0c62db6afcb17f5864d785a3dde6653d1\n"
    "Source/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.L.wav 14f7a741b49841a4dbb74c2eac04b5a383df0ee1f2063e241386447fadb548c0\n"
    "Source/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.R.wav 8f0d94e6cedfe312b9afdaa98dbacf458ebeac64af673fcaa4bacffe8fca293e\n"
    "Source/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.C.wav 0c7e50c3f9bf61b1c51c70c42f13c968733f5a4139505328b5843f69f373c4a4\n"
    "Source/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.L.wav a0d659857f881d3dae375cc726021aaadb7b33942bcc92b48f29b26da0475071\n"
    "Source/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.LFE.wav b7aa3473412a3ab2daf34595981ebc1be6a6d16239b047fa88f8493ca25f3e58\n"
    "Source/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.Ls.wav 507980b5dcaa72c97a82f4b593890b5fa0d295a1921124ef5b11276692486040\n"
    "Source/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.R.wav ea46b8743ac3ec2f3afe36a2772db74130100cc2a9a33f20691a26c87c1286e4\n"
    "Source/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.Rs.wav a301c446fb29a5e87e3230925d7e5cacf5f9839fe8c82606b0b0b726a79c6f81\n"
    "Source/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.wav fa248c36384333b8ab4d909c381a6d954e431585aa60c11cf9756ac3426ac907\n"
    "Source/Source.aaf 082eb7b6d79238948e762e0a8c2a430ba2df05701ab8e5b0e7063b6b0ee5bd01\n",
    // Source combined
    "Source combined/Audio Files/Amb1_003_src_Loop ~TW3EG9Q0VB-t000003500.L.wav dc3ec661df6ecf67b2fb73a7110f5997acada342a5baf1f09bb3a221c73bc1d7\n"
    "Source combined/Audio Files/Amb1_003_src_Loop ~TW3EG9Q0VB-t000003500.R.wav 0568548500a99e9aca9d94a928de5f2b88b93e9034cf30439d0367f8a70b85c2\n"
    "Source combined/Audio Files/FX1_000_Door ~TW3EG9Q0VB-t000000500.wav 32e6756d0f0c2719168ccd947e70f75a6c316210005ea357094689e216537a49\n"
    "Source combined/Audio Files/FX1_002_Step ~TW3EG9Q0VB-t000002500.wav 5e1d8ca5e0c48451adc30b4c4194b808fa694ba705dfa378768c70781d6502a1\n"
    "Source combined/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.C.wav 86c99a44b4410b96f3c28578d4a3fb6ffbcedb93b57dfb668cf1b93533079910\n"
    "Source combined/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.L.wav 388ed328109cfa95c073e3695b6802db627fa4fd038e69da2addf3b950b8fa29\n"
    "Source combined/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.LFE.wav 8e735047553a3faad34c6d25911cd3499d7980ba4f39660abbbf448fa752ce7c\n"
    "Source combined/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.Ls.wav 9c7d04c5504bf526f27a5c30770ca544f709b7587d25b82fe991ed7a55589040\n"
    "Source combined/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.R.wav 0ccdc80d311a08521c358a5e4b74e8699369fd804892ac6d168b9eb35804a6a1\n"
    "Source combined/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.Rs.wav 5492483c66ace37a080ab507bf852c177d2260d194b6f29f9d280509534d8c16\n"
    "Source combined/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.C.wav c913abb91358db796bd522dd9c02e1d4c53a1397801af9d3bb830189f4916e72\n"
    "Source combined/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.L.wav f939433b4c0fe0478cb7999ed3969fe044b1fc6284a735f7ee190954693c75de\n"
    "Source combined/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.LFE.wav c913abb91358db796bd522dd9c02e1d4c53a1397801af9d3bb830189f4916e72\n"
    "Source combined/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.Ls.wav c913abb91358db796bd522dd9c02e1d4c53a1397801af9d3bb830189f4916e72\n"
    "Source combined/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.R.wav dff5c0b7de73c1a2781cbd7620ab7273d621b554335b74caf0d7fd45534852ce\n"
    "Source combined/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.Rs.wav c913abb91358db796bd522dd9c02e1d4c53a1397801af9d3bb830189f4916e72\n"
    "Source combined/Audio Files/Reverb.L.wav 9f168827fd8fef0c6d576dc87400397802a7af450d55edc09197e4f9f3e960ee\n"
    "Source combined/Audio Files/Reverb.R.wav 50c4fccee526080fe5eeee7f19bfc3d0c62db6afcb17f5864d785a3dde6653d1\n"
    "Source combined/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.C.wav e809c3015902e1227c6ed3970d0e4706004c1f4fbec6b878a86a44f514c7fe0b\n"
    "Source combined/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.L.wav 14f7a741b49841a4dbb74c2eac04b5a383df0ee1f2063e241386447fadb548c0\n"
    "Source combined/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.LFE.wav e809c3015902e1227c6ed3970d0e4706004c1f4fbec6b878a86a44f514c7fe0b\n"
    "Source combined/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.Ls.wav e809c3015902e1227c6ed3970d0e4706004c1f4fbec6b878a86a44f514c7fe0b\n"
    "Source combined/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.R.wav 8f0d94e6cedfe312b9afdaa98dbacf458ebeac64af673fcaa4bacffe8fca293e\n"
    "Source combined/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.Rs.wav e809c3015902e1227c6ed3970d0e4706004c1f4fbec6b878a86a44f514c7fe0b\n"
    "Source combined/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.C.wav 0c7e50c3f9bf61b1c51c70c42f13c968733f5a4139505328b5843f69f373c4a4\n"
    "Source combined/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.L.wav a0d659857f881d3dae375cc726021aaadb7b33942bcc92b48f29b26da0475071\n"
    "Source combined/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.LFE.wav b7aa3473412a3ab2daf34595981ebc1be6a6d16239b047fa88f8493ca25f3e58\n"
    "Source combined/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.Ls.wav 507980b5dcaa72c97a82f4b593890b5fa0d295a1921124ef5b11276692486040\n"
    "Source combined/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.R.wav ea46b8743ac3ec2f3afe36a2772db74130100cc2a9a33f20691a26c87c1286e4\n"
    "Source combined/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.Rs.wav a301c446fb29a5e87e3230925d7e5cacf5f9839fe8c82606b0b0b726a79c6f81\n"
    "Source combined/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.C.wav fa248c36384333b8ab4d909c381a6d954e431585aa60c11cf9756ac3426ac907\n"
    "Source combined/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.L.wav ff32d2318e38433ef9e60dea9f4b03a74ee8f3361ebb960a7f80d876dbdb1159\n"
    "Source combined/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.LFE.wav ff32d2318e38433ef9e60dea9f4b03a74ee8f3361ebb960a7f80d876dbdb1159\n"
    "Source combined/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.Ls.wav ff32d2318e38433ef9e60dea9f4b03a74ee8f3361ebb960a7f80d876dbdb1159\n"
    "Source combined/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.R.wav ff32d2318e38433ef9e60dea9f4b03a74ee8f3361ebb960a7f80d876dbdb1159\n"
    "Source combined/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.Rs.wav ff32d2318e38433ef9e60dea9f4b03a74ee8f3361ebb960a7f80d876dbdb1159\n"
    "Source combined/Source combined.aaf dc77c811954592e0a3034ca39e588f24b9dcf0fe20d25dfff0c2cba9ebf68e83\n",
    // Whole
    "Whole/Audio Files/Amb1_003_src_Loop ~TW3EG9Q0VB-t000003500.L.wav dc3ec661df6ecf67b2fb73a7110f5997acada342a5baf1f09bb3a221c73bc1d7\n"
    "Whole/Audio Files/Amb1_003_src_Loop ~TW3EG9Q0VB-t000003500.R.wav 0568548500a99e9aca9d94a928de5f2b88b93e9034cf30439d0367f8a70b85c2\n"
    "Whole/Audio Files/FX1_000_Door ~TW3EG9Q0VB-t000000500.wav 32e6756d0f0c2719168ccd947e70f75a6c316210005ea357094689e216537a49\n"
    "Whole/Audio Files/FX1_002_Step ~TW3EG9Q0VB-t000002500.wav 825c1b5e456b84ba9f63f8da01b828e0b0c2936273d6f6f5f6fb96dbc9b4b564\n"
    "Whole/Audio Files/FX1_010_Hit +1 ~TW3EG9Q0VB-t000008500.wav 03758b63b2f05d6358907e691640017065802f742017102ea6b19e22301442d2\n"
    "Whole/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.L.wav d08882ca32e67875b9c2b4957a49be1c819bb3d9d249c1600ac5c6073058dcc6\n"
    "Whole/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.R.wav 0754fdced2190d30426747df8850fc2a5ecaace64a5479d5daed8c1cdcb4cec6\n"
    "Whole/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.L.wav f939433b4c0fe0478cb7999ed3969fe044b1fc6284a735f7ee190954693c75de\n"
    "Whole/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.R.wav dff5c0b7de73c1a2781cbd7620ab7273d621b554335b74caf0d7fd45534852ce\n"
    "Whole/Audio Files/Reverb.L.wav 9f168827fd8fef0c6d576dc87400397802a7af450d55edc09197e4f9f3e960ee\n"
    "Whole/Audio Files/Reverb.R.wav 50c4fccee526080fe5eeee7f19bfc3d0c62db6afcb17f5864d785a3dde6653d1\n"
    "Whole/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.C.wav 091f63150d7396aa35f4bcb3915c18f5f48161be8b13de796ebbfca4411feab4\n"
    "Whole/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.L.wav 14f7a741b49841a4dbb74c2eac04b5a383df0ee1f2063e241386447fadb548c0\n"
    "Whole/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.LFE.wav 091f63150d7396aa35f4bcb3915c18f5f48161be8b13de796ebbfca4411feab4\n"
    "Whole/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.Ls.wav 091f63150d7396aa35f4bcb3915c18f5f48161be8b13de796ebbfca4411feab4\n"
    "Whole/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.R.wav 8f0d94e6cedfe312b9afdaa98dbacf458ebeac64af673fcaa4bacffe8fca293e\n"
    "Whole/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.Rs.wav 091f63150d7396aa35f4bcb3915c18f5f48161be8b13de796ebbfca4411feab4\n"
    "Whole/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.C.wav edabe7a0ab5ded2260af324d27089409a95d189f6955f03a0c9403ae8d976384\n"
    "Whole/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.L.wav 1846e2d7f1cacf0356578a5be713652dcffea4675c056b0b297a7f4b64b10115\n"
    "Whole/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.LFE.wav 707db6ffc19aea6cafd8d6832f0722a2e5a12ccfd3d8f4534b818dd86940bab5\n"
    "Whole/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.Ls.wav 307078f7b00c1b919f12f59758d380d3131cc7239144eebb121c0a57c818375d\n"
    "Whole/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.R.wav e72ede75c88ed2314746908c0348e0a3f0dd5f61b5403ec95cd9127c54dcc821\n"
    "Whole/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.Rs.wav f588c3ab27212c333ebd16de3318aa8cfc5b7e25a73923e202faf49b56b92ffc\n"
    "Whole/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.C.wav fbdabee773f4ab437b681300b12273ce4f99a264e0184bbe6976a54b6a915540\n"
    "Whole/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.L.wav 40e7d07ac9b1c9b9758b797318bbfb8c263de38b7820ff7221f47c02ef772bc4\n"
    "Whole/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.LFE.wav 40e7d07ac9b1c9b9758b797318bbfb8c263de38b7820ff7221f47c02ef772bc4\n"
    "Whole/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.Ls.wav 40e7d07ac9b1c9b9758b797318bbfb8c263de38b7820ff7221f47c02ef772bc4\n"
    "Whole/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.R.wav 40e7d07ac9b1c9b9758b797318bbfb8c263de38b7820ff7221f47c02ef772bc4\n"
    "Whole/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.Rs.wav 40e7d07ac9b1c9b9758b797318bbfb8c263de38b7820ff7221f47c02ef772bc4\n"
    "Whole/Whole.aaf aa24fc6deb4a15f7f60bc368646d6e80c0329949ab3ad04545facebd06d7fcdc\n",
    // Reaper
    "Reaper/Audio Files/Amb1_003_src_Loop ~TW3EG9Q0VB-t000003500.wav 06ead0f95d8e0d4be3906d1e9684d8a5b20efa6c63a19ee77c3fbeef5db57b26\n"
    "Reaper/Audio Files/FX1_000_Door ~TW3EG9Q0VB-t000000500.wav 32e6756d0f0c2719168ccd947e70f75a6c316210005ea357094689e216537a49\n"
    "Reaper/Audio Files/FX1_002_Step ~TW3EG9Q0VB-t000002500.wav 5e1d8ca5e0c48451adc30b4c4194b808fa694ba705dfa378768c70781d6502a1\n"
    "Reaper/Audio Files/FX1_010_Hit +1 ~TW3EG9Q0VB-t000008500.wav 7b266d575032b2908d6ed81e019c264d7ba888b2f04d524d87dd27a5f5d24cab\n"
    "Reaper/Audio Files/FX2_001_Slam ~TW3EG9Q0VB-t000001500.wav 69f0dfa4bd440d588f18ae6a3d3ebab68928002d0fd34f4650e32e4903489007\n"
    "Reaper/Audio Files/FX2_004_Brass ~TW3EG9Q0VB-t000004500.wav dd7467802b11bcf87055c7275c2f5f91d78a6a649b79a7e68925e6117802d6b9\n"
    "Reaper/Audio Files/Reverb.wav f19ba908b0f545c6d38eb6c010d38f733b5ae38192c5ae09f6e0a370c8822cd0\n"
    "Reaper/Audio Files/Surround1_005_Rain ~TW3EG9Q0VB-t000005500.wav 244860c7ef4023dc988af824175b12cfff9adbe1dc5cbc5d2d9e01033a128424\n"
    "Reaper/Audio Files/Surround1_006_Wide ~TW3EG9Q0VB-t000006500.wav fe04a18cd0cdb4465f2c8943705633c7fdab1c993d10ff05603434349d34962c\n"
    "Reaper/Audio Files/Surround1_007_Tick ~TW3EG9Q0VB-t000007500.wav 8d511a0b81ddec03db2da8ba091f5bd6d9c848ae907369af3d517a9e45af45c6\n"
    "Reaper/Reaper.RPP 7cb19da79289dd69553bf054a88d0456c5b525075478c215fe0f9ad512403bad\n",
};

// The clip loop's and the REAPER join's workers take every clip and joined
// file of these small sessions when the program sees more than one thread.
// streamed: every source read is written a block at a time, however short.
struct DbWorkers {
    // Fixes the number of threads the program sees, so the run does not depend on the machine it
    // is on.
    SeamPins::HardwareThreads pin;
    // The initialisers read the limits before the constructor's body lowers them.
    int savedMin = g_aafClipLoopParallelMin, savedJoinMin = g_rppJoinParallelMin;
    int64_t savedStream = g_aafStreamedEssenceFrames;
    // The limits go down to 1 even for a single thread; in that mode the pinned thread count alone
    // keeps the work off the workers.
    DbWorkers(unsigned threads, bool streamed) : pin(threads)
    {
        g_aafClipLoopParallelMin = g_rppJoinParallelMin = 1;
        // From one frame on, a source read counts as long enough to be written in blocks. When not
        // asked for, the program's own limit stays.
        if (streamed)
            g_aafStreamedEssenceFrames = 1;
    }
    // The block limit is put back whether or not it was changed; if it was not, this writes the
    // same value again.
    ~DbWorkers()
    {
        g_aafClipLoopParallelMin = savedMin;
        g_rppJoinParallelMin = savedJoinMin;
        g_aafStreamedEssenceFrames = savedStream;
    }
    // A copy would restore the limits at its own end, in the middle of the first one's run.
    DbWorkers(const DbWorkers&) = delete;
    DbWorkers& operator=(const DbWorkers&) = delete;
};

// A way of running the same export. The modes share one set of expected hashes, so a difference
// between them is a failure, not another result to record. The text in what goes into the failure
// message.
struct DbMode {
    const char* what;
    unsigned threads;
    bool streamed;
};
// The three session tests pick their mode by its place here; the job test goes through the whole
// table.
const DbMode kDbModes[] = {{"one thread", 1, false}, {"workers", 4, false}, {"workers, streamed reads", 4, true}};

// Swaps a fresh reverb into the global mixer and gives the old one back at the end. The unit must
// be there before an export that writes the reverb files.
struct DbReverb {
    // Moves the unit out of the mixer, which holds null until the constructor's body runs.
    std::unique_ptr<ReverbUnit> saved = std::move(mixer.reverbUnit);
    DbReverb()
    {
        mixer.reverbUnit = std::make_unique<ReverbUnit>();
        InitReverbUnit(*mixer.reverbUnit, kDbRate);
        // Default settings, so whatever an earlier test chose for the reverb has no effect on the
        // pinned Reverb files.
        mixer.reverbUnit->params.Store(ReverbParams{});
    }
    // The assignment also destroys the test's own unit. If the mixer had none before, it has none
    // again.
    ~DbReverb() { mixer.reverbUnit = std::move(saved); }
};

// Runs the six cases one after the other in one mode. The reverb unit is made once for them all,
// while the worker limits, the pins and the session are made anew for each case.
void DbExpectEveryCase(const DbMode& m)
{
    const std::string dir = TestEnv::MakeScratchDir("delivery-bytes");
    DbReverb reverb;
    // Both tables are read with the same k and only the length of the cases is checked, so the
    // expected table must have at least as many entries.
    for (size_t k = 0; k < std::size(kDbCases); k++) {
        const DbCase& c = kDbCases[k];
        // Adds the case's name to the failures raised inside DbExport as well, which does not
        // print it itself.
        SCOPED_TRACE(c.name);
        DbWorkers workers(m.threads, m.streamed);
        // The same path for each case: the folder is emptied and filled again, so its length and
        // spelling are equal throughout a run.
        const std::string got = DbExport(dir + "/fixed", c);
        // Set to anything, even an empty value, this prints the lists as they came out, in the
        // form the expected texts have. DbExport has ended its capture by now, so the output is
        // seen.
        if (std::getenv("TW_PRINT_DELIVERY_HASHES"))
            printf("=== %s (%u)\n%s", c.name, m.threads, got.c_str());
        // Goes on after a mismatch, so one run shows which of the cases differ.
        EXPECT_EQ(got, kDbExpected[k]) << m.what;
    }
    // The sessions are gone but their last renders are still in the global mixer; later tests must
    // not find them there.
    mixer.blocks.clear();
}

} // namespace

// With one thread the order of the work is fixed, so a failure here points to changed content and
// not to the workers.
TEST(DeliveryBytes, SessionExportsOnOneThreadAreTheFilesTheyWereBefore)
{
    DbExpectEveryCase(kDbModes[0]);
}

// If this fails while the one-thread test passes, the output has come to depend on how the clips
// are shared out or in which order they finish.
TEST(DeliveryBytes, SessionExportsOnWorkersAreTheFilesTheyWereBefore)
{
    DbExpectEveryCase(kDbModes[1]);
}

// Workers and block reads together; compared with the plain worker test this singles out the path
// that writes a source piece by piece.
TEST(DeliveryBytes, SessionExportsReadingInBlocksAreTheFilesTheyWereBefore)
{
    DbExpectEveryCase(kDbModes[2]);
}

namespace {

// Today's WAV delivery of the job tests' session (declared slots, so the
// fit runs) with every kind, the reverb stem, the AAF and the sidecar.
const char* const kDbJobExpected =
    "Clips/Reel - Door.wav 9f9bf11b2386ea50880eab27534e84c1d6af545d0d4e26fb04a5f854d1572770\n"
    "Clips/Reel - Rain.wav 59302795da5f36c51624df13eb344101c0d5c11098c3829ae37721d285090794\n"
    "Clips/Reel - Slam.wav ea6377e24b5d5c13adfe63eae2fd87fc5f86c0333f841100644af707a8145b65\n"
    "Reel - Amb.wav cd66f4874241bffdcff694dbeace9da424c7a40d0d9fbe9a5367b8e0e2b2d998\n"
    "Reel - FX.wav a3ef4a92da83bac4d6d5c7f1e72657d0464b811c3d7f518e03e0896910eefdcd\n"
    "Reel - Reverb.wav bf0e8c83ca2631e7f8b4c0ed9a85d4bedce08913c028739687d3a974e94edec4\n"
    "Reel.wav 9009b6cc35e2f4b1db3e971eb7b5522e5c5be03039f2b8cfac3b62bd301af9d8\n"
    "Reel/Audio Files/Amb1_002_Rain ~TWEC4ACZPN-t000005000.L.wav 353f0d726f1922eec3e8141d1e4e05a02c5834f356b7c9768a79713f230a86d7\n"
    "Reel/Audio Files/Amb1_002_Rain ~TWEC4ACZPN-t000005000.R.wav d0d351568da75a984c15006305fe3ddc609d4bcd5fb30015b9cf80928509c833\n"
    "Reel/Audio Files/FX1_000_Door ~TWEC4ACZPN-t000001000.L.wav bfdad9a1137aa627651998aafa4afe15a581e2c9fb4ff4f078f6f7f94061a1f2\n"
    "Reel/Audio Files/FX1_000_Door ~TWEC4ACZPN-t000001000.R.wav 6d32002a9578152b99feac6fdcf8c1e7bb8b962063f71ab9a7b254632a56ea09\n"
    "Reel/Audio Files/FX1_001_Slam ~TWEC4ACZPN-t000003000.L.wav 6f999da567cc6757ccaf2d96d602451e31ab94bb357059df77f7c921716453b1\n"
    "Reel/Audio Files/FX1_001_Slam ~TWEC4ACZPN-t000003000.R.wav 71e652401ec4efcdcaaec746dbcbdb5f2b6964f67c14d3b7b79022ba6f9fc31e\n"
    "Reel/Audio Files/Reverb.L.wav 1fde40ae4e02daaf5ef3ea20bc2e87e2d5a04c66fe8af844c9155dd0520f757e\n"
    "Reel/Audio Files/Reverb.R.wav cf7ef9ed486da63c3504d4595b025683d5707839ca6fb02852c958d0e7820f78\n"
    "Reel/Reel delivery.txt eb1d771f62d86e5fd791cb0d7c2b160abc819c25390c50ee386a1de274968900\n"
    "Reel/Reel.aaf abfccc4fedec2529bc482e6960832881c2a338b10a1af8947e5887327371c910\n"
    "Reel/Reel.twprints.json 580bc7c24a0334a24c50103f29619e72ab7579826b21f84a85215ff0926555c5\n"
    "Tracks/Reel - FX 01.wav d415d6a3120fac9a67911e04260f95580e00a139277960403fbcc4b86d7fbf31\n";

} // namespace

using DeliveryBytesJob = JobTest::ExportJobRun;

// Runs the whole export job, not just the session export, once per mode in a single test. The
// engine's session is rebuilt for each mode, so nothing the job changes carries over to the next.
TEST_F(DeliveryBytesJob, WavKindsAndTheSessionAreTheFilesTheyWereBefore)
{
    // Cleared so that the job calls the real export: the AAF and its audio files are among the
    // expected hashes.
    g_exportAAFFake = nullptr;
    DbReverb reverb;
    const std::string dir = TestEnv::MakeScratchDir("delivery-bytes-job") + "/fixed";
    for (const DbMode& m : kDbModes) {
        // Declared before the pins and destroyed after them, so the limits hold until the random
        // source and the clocks have been put back.
        DbWorkers workers(m.threads, m.streamed);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::filesystem::create_directories(dir, ec);
        // In place before the session is made, as in DbExport, but with a seed of its own.
        DbPins pins(0x51900002u);
        // Must come before the loop below, which changes the paths of the results made here.
        JobTest::MakeSession(true);
        // Sources that are gone: the AAF ships each clip's render.
        for (ResultBlock& r : eng.results)
            r.filepath = "/media/gone/" + r.name + ".wav";
        ExportJobSettings s = JobTest::Settings(dir);
        // Gives the separate "Reel - Reverb.wav" in the expected list, beside the reverb files in
        // the AAF's own folder.
        s.exportReverbStem = true;
        s.exportAAFMarkers = true;
        s.fps = 25.0f;
        // One hour, which is frame 90000 at 25 frames a second.
        s.startTime = 3600.0f;
        s.handleDuration = 0.5f;
        // The job's output is caught and dropped; on failure the status text is shown instead.
        testing::internal::CaptureStdout();
        JobTest::RunJob(s);
        testing::internal::GetCapturedStdout();
        // Leaves the test at once, as a failed job has no delivery worth comparing. The scope
        // objects still restore the globals on the way out.
        ASSERT_FALSE(ui.exportFailed.load()) << JobTest::Status();
        // Here the delivery folder is also the root that is blanked out. This delivery has a
        // prints sidecar, so this is where the AAF hash inside it is checked and masked.
        const std::string got = DbHashes(dir, dir);
        if (std::getenv("TW_PRINT_DELIVERY_HASHES"))
            printf("=== job (%u)\n%s", m.threads, got.c_str());
        EXPECT_EQ(got, kDbJobExpected) << m.what;
    }
}
