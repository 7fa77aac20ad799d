/*
 * Builds a small delivered print with its audio files, then derives from it the session a mix
 * would send back. Deliver makes the clips and, if asked, the ledger record; Return renders each
 * changed clip anew from the samples kept in memory, while ReturnDelivered copies files that
 * already exist on disk. Loader, WriteAAF and SessionText then offer a session as a loader
 * callback, an AAF or a text listing. Clip positions are whole samples at kRate throughout, and a
 * Change picks its clip by index into the delivered clips.
 */
#include "tests/conform/support/ReturnedSession.h"

#include "documents/PrintLedger.h"
#include "export/aaf/AAFWriter.h"
#include "model/Engine.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "tests/conform/support/ReturnedAudio.h"
#include "tests/support/TestEnv.h"

#include <algorithm>
#include <filesystem>

namespace {

// The host renders a clip's continuation under a fade to silence as a piece
// of its own, right after the clip.
AafImportClip RsFadePiece(const AafImportClip& c, std::vector<float> piece, const std::string& dir, size_t number)
{
    // The gain falls in a straight line from 1 at the first sample to 1/n at the last: a piece of
    // 4 samples gets 1, 0.75, 0.5 and 0.25.
    for (size_t i = 0; i < piece.size(); i++)
        piece[i] *= 1.0f - (float)i / (float)piece.size();
    AafImportClip f;
    f.trackIndex = c.trackIndex;
    f.trackName = c.trackName;
    f.clipName = "Fade 1";
    f.sourceName = "Fade 1";
    // Callers pass the number of clips already in the session, which grows with each piece, so two
    // fades of one session do not share a file.
    f.path = dir + Num::CFormat("/Fade %zu.wav", number);
    ReturnedAudio::Write(f.path, piece);
    f.start = c.start + c.length;
    f.length = (int64_t)piece.size();
    return f;
}

} // namespace

namespace ReturnedSession {

Print Deliver(const std::string& dir, unsigned number, const std::vector<double>& starts, double length, bool record)
{
    Print p;
    p.dir = dir;
    std::filesystem::create_directories(dir);
    p.sessionPath = dir + "/print.aaf";
    TestEnv::WriteBytes(p.sessionPath, "aaf");
    p.id.printId = Num::CFormat("%032x", number);
    p.id.printToken = Num::CFormat("~TW%08u", number);
    p.id.printRef = Num::CFormat("TW%08u", number) + std::string(18, '0');
    // Adding 0.5 rounds to the nearest sample; without it a product such as 47999.9999 would be
    // cut to 47999.
    p.length = (int64_t)(length * kRate + 0.5);
    std::vector<std::pair<std::string, std::vector<int32_t>>> clips;
    for (size_t k = 0; k < starts.size(); k++) {
        const int64_t start = (int64_t)(starts[k] * kRate + 0.5);
        SyncEvent e;
        e.time = (float)starts[k];
        e.duration = (float)length;
        Num::CFormatTo(e.keywords, sizeof e.keywords, "fx%zu", k);
        p.events.push_back(e);
        ResultBlock r;
        r.eventIdx = (int32_t)k;
        r.startTime = (float)starts[k];
        r.duration = (float)length;
        r.filepath = Num::CFormat("/library/fx%zu.wav", k);
        p.results.push_back(r);

        // The name carries the print's token and the clip's start in milliseconds, at 48 samples
        // each: a start of 1.5 s is sample 72000 and gives "-t000001500".
        const std::string name = Num::CFormat("FX %s-t%09lld.wav", p.id.printToken.c_str(), (long long)(start / 48));
        // The file runs kHandle samples past the clip's length, which is where a later fade takes
        // its audio. The seed differs per clip, so clips of one print do not sound alike; prints
        // with consecutive numbers stay apart up to 1000 clips.
        std::vector<float> audio = ReturnedAudio::Bursts(p.length + kHandle, 1000 * number + k);
        ReturnedAudio::Write(dir + "/" + name, audio);
        AafImportClip c;
        c.trackName = "FX";
        c.clipName = name;
        c.sourceName = name;
        c.path = dir + "/" + name;
        c.start = start;
        c.length = p.length;
        p.delivered.clips.push_back(c);
        p.audio.push_back(std::move(audio));
        p.starts.push_back(start);
        // Ties the file's name without its extension to the index of the layer it carries; here
        // each clip has exactly one layer.
        clips.push_back({Files::StemName(name), {(int32_t)k}});
    }
    p.delivered.path = p.sessionPath;
    p.delivered.tracks = {"FX"};
    // The record takes pointers to the local clips list and to p's own vectors, so it has to be
    // made here, while they are alive and after they are filled.
    if (record) {
        PrintRecordInput in;
        in.operation = "export_aaf";
        in.outputPath = p.sessionPath;
        in.outputName = "print";
        in.t0 = 0.0f;
        in.blockEventIdxLocal = true;
        in.events = &p.events;
        in.results = &p.results;
        in.deliveredClips = &clips;
        LedgerRecordPrint(p.id, in);
    }
    return p;
}

AafImportSession Return(const Print& print, const std::string& dir, const std::vector<Change>& changes,
                        int extraFiles)
{
    std::filesystem::create_directories(dir);
    AafImportSession s;
    s.path = dir + "/mix.aaf";
    s.name = "mix";
    TestEnv::WriteBytes(s.path, "aaf");
    // Gives the index of a track by name and adds the track at first use, so the track order
    // follows the order of the changes.
    auto track = [&](const std::string& name) {
        auto t = std::find(s.tracks.begin(), s.tracks.end(), name);
        if (t != s.tracks.end())
            return (int32_t)(t - s.tracks.begin());
        s.tracks.push_back(name);
        return (int32_t)s.tracks.size() - 1;
    };
    for (const Change& ch : changes) {
        const AafImportClip& d = print.delivered.clips[(size_t)ch.clip];
        std::vector<float> audio = print.audio[(size_t)ch.clip];
        // The handle is cut off before reversing. Otherwise the reversed file would open with the
        // reversed handle and the clip, which starts at offset 0, would play the wrong audio.
        if (ch.reversed) {
            audio.resize((size_t)print.length);
            std::reverse(audio.begin(), audio.end());
        }
        if (ch.processed)
            audio = ReturnedAudio::LowPass(audio, 0.7f);
        AafImportClip c;
        c.trackIndex = track(ch.track);
        c.trackName = ch.track;
        c.clipName = d.clipName;
        c.sourceName = d.clipName;
        c.path = dir + "/" + (ch.fileName.empty() ? d.clipName : ch.fileName);
        ReturnedAudio::Write(c.path, audio);
        // Trimming moves start and sourceOffset forward and shortens the length by the same
        // amount, so the clip's end shifts by move alone. With move 4800 and trimHead 2400 the
        // start goes up by 7200, the offset is 2400 and the end lies 4800 later.
        c.start = d.start + ch.move + ch.trimHead;
        c.sourceOffset = ch.trimHead;
        c.length = print.length - ch.trimHead;
        s.clips.push_back(c);
        // A reversed clip has no continuation in its file to fade.
        if (ch.fade > 0 && (int64_t)audio.size() >= print.length + ch.fade) {
            // Taken from the audio after processing, so the fade of a processed clip carries the
            // same low-pass and gain as the clip before it.
            std::vector<float> piece(audio.begin() + print.length, audio.begin() + print.length + ch.fade);
            s.clips.push_back(RsFadePiece(c, std::move(piece), dir, s.clips.size()));
        }
    }
    for (int k = 0; k < extraFiles; k++) {
        AafImportClip c;
        c.trackIndex = track("Foley");
        c.trackName = "Foley";
        c.clipName = Num::CFormat("steps %d.wav", k);
        c.path = dir + "/" + c.clipName;
        ReturnedAudio::Write(c.path, ReturnedAudio::Bursts(kRate, 7000 + k));
        // One-second clips at 2 s, 4 s, 6 s and so on, so they do not overlap each other.
        c.start = 2 * kRate * (k + 1);
        c.length = kRate;
        s.clips.push_back(c);
    }
    return s;
}

AafImportSession ReturnDelivered(const AafImportSession& delivered, const std::string& dir,
                                 const std::vector<Change>& changes)
{
    std::filesystem::create_directories(dir);
    AafImportSession s;
    s.path = dir + "/mix.aaf";
    s.name = "mix";
    s.startSeconds = delivered.startSeconds;
    auto track = [&](const std::string& name) {
        auto t = std::find(s.tracks.begin(), s.tracks.end(), name);
        if (t != s.tracks.end())
            return (int32_t)(t - s.tracks.begin());
        s.tracks.push_back(name);
        return (int32_t)s.tracks.size() - 1;
    };
    for (const Change& ch : changes) {
        const AafImportClip& d = delivered.clips[(size_t)ch.clip];
        // Starting from a copy keeps each field of the delivered clip that the change does not
        // touch, such as its names and gain.
        AafImportClip c = d;
        c.trackName = ch.track.empty() ? d.trackName : ch.track;
        c.trackIndex = track(c.trackName);
        c.path = dir + "/" + (ch.fileName.empty() ? Files::BaseName(d.path) : ch.fileName);
        std::error_code ec;
        std::filesystem::copy_file(d.path, c.path, std::filesystem::copy_options::overwrite_existing, ec);
        c.start = d.start + ch.move + ch.trimHead;
        // Adds to the delivered offset instead of replacing it, because an exported file may begin
        // with a handle ahead of the clip's own audio.
        c.sourceOffset = d.sourceOffset + ch.trimHead;
        c.length = d.length - ch.trimHead;
        c.embedded = false;
        s.clips.push_back(c);
        if (ch.fade <= 0)
            continue;
        const std::vector<int32_t> audio = ReturnedAudio::Read(d.path);
        // The continuation begins where the delivered clip stops reading its file: offset 48000
        // and length 96000 give sample 144000. A head trim leaves this point alone, since it does
        // not move the clip's end in the file.
        const int64_t from = d.sourceOffset + d.length;
        // A file too short for the whole fade, or one that could not be read, gives no piece; the
        // clip itself is already in the session and stays.
        if ((int64_t)audio.size() < from + ch.fade)
            continue;
        std::vector<float> piece((size_t)ch.fade);
        // Read gives integers at full scale 2^31, while the writer takes floats at full scale 1.
        for (size_t i = 0; i < piece.size(); i++)
            piece[i] = (float)((double)audio[(size_t)from + i] / 2147483648.0);
        s.clips.push_back(RsFadePiece(c, std::move(piece), dir, s.clips.size()));
    }
    return s;
}

ReconformSessionLoader Loader(const Print& print)
{
    // The lambda holds its own copy of the delivered session, so it stays usable after print is
    // gone.
    return [delivered = print.delivered](const std::string& path, AafImportSession& out) {
        out = delivered;
        out.path = path;
        const std::string folder = Files::DirName(path);
        for (AafImportClip& c : out.clips)
            c.path = folder + "/" + c.clipName;
        return true;
    };
}

// Turns the clips into the parallel lists the writer takes, where entry i of each per-clip list
// describes clip i; a new list must be filled in the same loop. The frame count comes from the
// file's header, as a file may be longer than its clip.
bool WriteAAF(const std::string& path, const AafImportSession& session, float fps)
{
    std::vector<std::string> files, names, trackNames = session.tracks;
    std::vector<int64_t> starts, lengths, offsets, fileLengths;
    std::vector<int32_t> tracks, fades;
    std::vector<float> gains;
    for (const AafImportClip& c : session.clips) {
        Engine::ClipHeader h;
        // One unreadable file ends the call here, before the AAF writer has been reached.
        if (!Engine::ReadClipHeaderCached(c.path, h))
            return false;
        files.push_back(c.path);
        names.push_back(c.clipName);
        starts.push_back(c.start);
        lengths.push_back(c.length);
        offsets.push_back(c.sourceOffset);
        fileLengths.push_back(h.frames);
        tracks.push_back(c.trackIndex);
        fades.push_back(0);
        gains.push_back((float)c.gain);
    }
    return BuildAAFFileWithHandles(path, files, names, starts, lengths, offsets, fileLengths, tracks, trackNames,
                                   (int32_t)kRate, fades, fades, {}, {}, gains, nullptr, fps,
                                   (float)session.startSeconds, false);
}

std::string SessionText(const AafImportSession& session, int fps)
{
    auto timecode = [fps](int64_t samples) {
        // The division drops a part of a frame. At 24 fps a frame is 2000 samples, so 101000
        // samples are 50 frames and print as 00:00:02:02.
        const int64_t frames = samples * fps / kRate;
        return Num::CFormat("%02lld:%02lld:%02lld:%02lld", (long long)(frames / (3600LL * fps)),
                            (long long)(frames / (60LL * fps) % 60), (long long)(frames / fps % 60),
                            (long long)(frames % fps));
    };
    // Fills a column to its width and closes it with a tab. A longer text is left whole, so
    // columns are told apart by the tab and not by position.
    auto pad = [](std::string s, size_t w) {
        if (s.size() < w)
            s.append(w - s.size(), ' ');
        return s + "\t";
    };
    const int64_t start = (int64_t)(session.startSeconds * kRate + 0.5);
    std::string t = "SESSION NAME:\t" + session.name + "\n";
    t += "SAMPLE RATE:\t48000.000000\n";
    t += "BIT DEPTH:\t24-bit\n";
    t += "SESSION START TIMECODE:\t" + timecode(start) + "\n";
    t += Num::CFormat("TIMECODE FORMAT:\t%d Frame\n", fps);
    t += Num::CFormat("# OF AUDIO TRACKS:\t%zu\n\n", session.tracks.size());
    t += "T R A C K  L I S T I N G\n";
    for (size_t k = 0; k < session.tracks.size(); k++) {
        t += "TRACK NAME:\t" + session.tracks[k] + "\n";
        t += "COMMENTS:\t\n";
        t += "CHANNEL \tEVENT   \tCLIP NAME                     \tSTART TIME    \tEND TIME      \tDURATION      "
             "\tSTATE\n";
        // Events are numbered from 1 on each track, in the order the session holds its clips; they
        // are not sorted by start here.
        int event = 1;
        for (const AafImportClip& c : session.clips)
            if (c.trackIndex == (int32_t)k)
                t += pad("1", 8) + pad(std::to_string(event++), 8) + pad(c.clipName, 30) +
                     pad(timecode(c.start), 14) + pad(timecode(c.start + c.length), 14) +
                     pad(timecode(c.length), 14) + "Unmuted\n";
        t += "\n";
    }
    return t;
}

} // namespace ReturnedSession
