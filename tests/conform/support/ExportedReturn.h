#pragma once
// "Returned" sessions made from what the program really delivers: a small
// session exported as an editor session by the export job itself (the AAF
// and one WAV per channel of every clip, each with its embedded recipe and
// manifest, with handles from the layers' sources; the print recorded in the
// prints ledger with its delivered clips), read back by the session reader,
// then brought back as a mix would (ReturnedSession::Change): clips moved,
// trimmed, reversed, processed or written again by the host, a host fade
// rendered from a clip's continuation, tracks renamed, files renamed or never
// delivered. The returned session is the record the session reader would
// fill. The session globals the export reads are put back afterwards.
#include "tests/conform/support/ReturnedSession.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ReturnedSession {

// Source audio each side of a layer's used span, delivered as handles.
constexpr int64_t kExportHandle = kRate;

struct Exported {
    std::string dir;          // the export's output folder
    std::string sessionPath;  // the delivered editor session, dir + "/print/print.aaf"
    PrintIdentity id;         // printId and printToken as the export made them
    double t0 = 0.0;          // the print's start in its record
    std::vector<SyncEvent> events;         // as the exported session held them (session times)
    LayerList results;
    AafImportSession delivered;            // the delivered AAF as the session reader reads it, by start and channel
    std::vector<std::vector<int>> legs;    // per event: its delivered clips (one per channel file)
    std::vector<std::vector<float>> audio; // each delivered clip's file, full scale 1
    int64_t length = 0;                    // each clip's length, samples
    std::vector<std::string> clipFiles;    // a delivery of WAV clips: each layer's file, in layer order
};

// One event per start (seconds on the delivery's timeline), each with one
// layer of bus "FX", mono or stereo, length seconds from kExportHandle into
// a source of its own under dir + "/library", exported by the export job as
// "print" into dir with its timeline starting at sessionStart seconds.
// number picks the audio. Fails the calling test when the export or the
// reading back fails.
Exported Export(const std::string& dir, unsigned number, const std::vector<double>& starts, double length,
                double sessionStart = 0.0, bool stereo = false);

// One layer of a print of pieces: offset seconds after its event's time,
// length seconds long; a fill layer is delivered as the whole of its source
// with one clip per chunk (three chunks from scattered places of it), as
// Contour, Bloom and Fill layers too short for their span are.
struct LayerSpec {
    double offset = 0.0;
    double length = 1.0;
    bool fill = false;
};
struct PrintSpec {
    double time = 0.0;
    ShapeType shape = ShapeType::Spot;
    std::vector<LayerSpec> layers;
};

// The prints exported as Export does (mono). legs lists, per event, every
// delivered clip of its layers; length is 0.
Exported ExportPrints(const std::string& dir, unsigned number, const std::vector<PrintSpec>& prints,
                      double sessionStart = 0.0);
// The prints delivered as WAV clips instead (fills rendered whole): one file
// per layer under dir + "/Clips", each a print of its own carrying its
// event's manifest. Only events, results and clipFiles are filled.
Exported ExportClipPrints(const std::string& dir, unsigned number, const std::vector<PrintSpec>& prints);

// The returned session, its files under dir; session.path is dir + "/mix.aaf"
// and its start the delivery's. A change applies to every channel file of
// its event's clip; a clip neither reversed, processed nor rewritten keeps
// the delivered file (copied), iXML and all. A change naming no track keeps
// each clip on its delivered track. extraFiles adds clips of files
// the program never delivered on a track "Foley", the first of them with a
// host fade of extraFade samples when that is above 0.
AafImportSession ReturnExported(const Exported& print, const std::string& dir, const std::vector<Change>& changes,
                                int extraFiles = 0, int64_t extraFade = 0);

// The job's session loader for the delivered session: the session reader
// over the AAF wherever the planner found it.
ReconformSessionLoader ExportedLoader(const Exported& print);

} // namespace ReturnedSession
