/*
 * Runs two pieces of background work, each with one global record, a thread and a cancel flag. The
 * conform fingerprints the old and new pictures, matches them and lets EDLs or a change list
 * confirm the map; the prepare step fingerprints the current picture ahead of time. ConformBegin
 * stops the prepare step and joins the former job before it refills the record. From then on the
 * job's thread fills in the results, and they may be read once the state is Finished.
 */
#include "conform/ConformJob.h"

#include "conform/ConformIntake.h"
#include "conform/EdlConform.h"
#include "conform/PictureFingerprint.h"
#include "conform/PictureMatcher.h"
#include "picture/MovieFile.h"
#include "platform/NumConv.h"
#include "platform/ThreadPriority.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

ConformJob g_conformJob;
ConformPrepare g_conformPrepare;

namespace ConformSeams {
// A function set here replaces the job's steps, or the prepare step's fingerprinting, while the
// surrounding catch blocks and final state store still apply. Null runs the real work.
std::atomic<JobBodyFn> g_jobBody{nullptr};
std::atomic<PrepareBodyFn> g_prepareBody{nullptr};
} // namespace ConformSeams

ConformJob::~ConformJob()
{
    // Raised before the stop, so that running steps can end early instead of finishing a whole
    // movie.
    cancel.store(true);
    thread.Stop();
}

ConformPrepare::~ConformPrepare()
{
    cancel.store(true);
    thread.Stop();
}

static void ConformThreadFailed(const char* what, const char* text)
{
    if (text)
        printf("[Thread] %s failed: %s\n", what, text);
    else
        printf("[Thread] %s failed (unknown exception)\n", what);
    // Flushed at once, so the line isn't lost in a buffer if the process ends soon after.
    fflush(stdout);
}

// A movie that opens but has sound alone: its reading would fail as a file
// that can't be decoded, which is not what is wrong with it.
static bool ConformHasNoPicture(const std::string& path)
{
    MovieFile movie;
    // A file that doesn't open gives false too, which leaves the error to the reading itself.
    return Movie::OpenContainer(movie, path) == Movie::OpenError::None && movie.videoStream < 0;
}

// The job's steps; returns wherever the job is over, the caller stores Finished.
static void ConformJobSteps(ConformJob& job)
{
    const auto progress = [&job](float value) { job.progress.store(value); };
    PictureConform::Fingerprint oldFp, newFp;
    std::string error;

    // Said before the current picture is read, which may take minutes.
    if (ConformHasNoPicture(job.newPath)) {
        job.phase.store(ConformJob::ReadingNew);
        job.message = "this file has no picture";
        return;
    }

    job.phase.store(ConformJob::ReadingCurrent);
    if (!PictureFingerprint::FingerprintVideo(job.oldPath, oldFp, &job.cancel, progress, error)) {
        // A cancel can also end the reading. It leaves no message, so it can be told from a real
        // failure; currentUnreadable marks the old picture as the cause.
        if (!job.cancel.load()) {
            job.currentUnreadable = true;
            job.message = error;
        }
        return;
    }

    // Reset before the phase changes, so a reader that loads the phase first never pairs the new
    // step with the last step's full progress.
    job.progress.store(0.0f);
    job.phase.store(ConformJob::ReadingNew);
    if (!PictureFingerprint::FingerprintVideo(job.newPath, newFp, &job.cancel, progress, error)) {
        if (!job.cancel.load())
            job.message = error.empty() ? std::string("The new picture can't be read") : error;
        return;
    }

    job.progress.store(0.0f);
    job.phase.store(ConformJob::Matching);
    const PictureConform::Params params;
    job.map = PictureConform::Match(oldFp, newFp, params, &job.cancel, progress, nullptr);
    if (job.cancel.load() || job.map.status != PictureConform::ConformMap::Ok)
        return;
    ConformWithEdls(job);
}

static void ConformJobBody(ConformJob& job)
{
    // Whatever the steps throw is caught, so that Finished is still stored; otherwise the job
    // would seem to run for good.
    try {
        if (const ConformSeams::JobBodyFn seam = ConformSeams::g_jobBody.load())
            seam(job);
        else
            ConformJobSteps(job);
    } catch (const std::exception& e) {
        ConformThreadFailed("picture conform", e.what());
    } catch (...) {
        ConformThreadFailed("picture conform", nullptr);
    }
    // Last on every path: the window reads the record only after this.
    job.state.store(ConformJob::Finished);
}

void ConformBegin(const ConformRequest& request)
{
    ConformJob& job = g_conformJob;
    // The current picture's own fingerprinting would race the job for it.
    ConformStopPrepare();
    // The former thread uses the record's plain fields without a lock, so it must be over before
    // they are refilled. Cancel isn't raised here; ConformStopJob does that.
    job.thread.Join();

    job.oldPath = request.oldPicture;
    job.newPath = request.newPicture;
    job.oldOffset = request.oldOffset;
    job.map = PictureConform::ConformMap();
    job.message.clear();
    job.currentUnreadable = false;
    job.edlPaths = request.edlPaths;
    job.keptEdl = request.pictureEdl;
    job.newEdl.clear();
    job.edlNote.clear();
    job.changeList = request.changeList;
    job.cancel.store(false);
    job.progress.store(0.0f);
    job.phase.store(ConformJob::ReadingCurrent);
    // Stored before the start: stored after it, Running could overwrite the Finished of a job that
    // ended at once.
    job.state.store(ConformJob::Running);
    if (!job.thread.Start([&job]() { ConformJobBody(job); }, [&job]() { job.cancel.store(true); })) {
        // The body never runs in this case, so Finished has to be stored here.
        job.message = "The picture update couldn't be started";
        job.state.store(ConformJob::Finished);
    }
}

static void ConformPrepareBody(ConformPrepare& prep, const std::string& path)
{
    // Decoding a whole movie nobody waits for yet must not slow the window;
    // the decoder's own threads, started below, inherit the lower priority.
    ThreadPriority::LowerToUtility();
    try {
        if (const ConformSeams::PrepareBodyFn seam = ConformSeams::g_prepareBody.load()) {
            seam(path, prep.cancel);
        } else {
            // Kept for its cache entry only.
            PictureConform::Fingerprint fp;
            // Not looked at afterwards: a conform reads the picture itself and reports the failure
            // then.
            std::string error;
            PictureFingerprint::FingerprintVideo(path, fp, &prep.cancel, nullptr, error);
        }
    } catch (const std::exception& e) {
        ConformThreadFailed("picture fingerprint", e.what());
    } catch (...) {
        ConformThreadFailed("picture fingerprint", nullptr);
    }
    prep.state.store(ConformPrepare::Done);
}

void ConformPrepareCurrent(const std::string& path)
{
    ConformPrepare& prep = g_conformPrepare;
    // The same path asked for again leaves the running work alone; another path stops it and
    // starts over.
    if (prep.state.load() == ConformPrepare::Running && prep.path == path)
        return;
    ConformStopPrepare();
    prep.path = path;
    prep.state.store(ConformPrepare::Running);
    // The thread gets its own copy of path, as the caller's string may be gone once this returns.
    if (!prep.thread.Start([&prep, path]() { ConformPrepareBody(prep, path); },
                           [&prep]() { prep.cancel.store(true); }))
        prep.state.store(ConformPrepare::Idle);
}

void ConformPrepareUpkeep()
{
    ConformPrepare& prep = g_conformPrepare;
    if (prep.state.load() != ConformPrepare::Done)
        return;
    // Done is the last thing the body stores, so this join has next to nothing to wait for.
    prep.thread.Join();
    prep.thread.Poll();
    prep.state.store(ConformPrepare::Idle);
}

void ConformStopJob()
{
    // The flag stays raised until ConformBegin lowers it for the next job.
    g_conformJob.cancel.store(true);
    g_conformJob.thread.Stop();
}

void ConformStopPrepare()
{
    ConformPrepare& prep = g_conformPrepare;
    prep.cancel.store(true);
    prep.thread.Stop();
    // Idle comes after the stop, or the ending body could still put Done over it. The flag is
    // lowered last: any earlier, the thread might miss it, and left raised it would cancel the
    // next run.
    prep.state.store(ConformPrepare::Idle);
    prep.cancel.store(false);
}

// ---- The EDL step ----

// A change list beside the new movie: its name with ".txt", then ".TXT".
static std::string ConformSiblingChangeList(const std::string& moviePath)
{
    for (const char* ext : {".txt", ".TXT"}) {
        std::filesystem::path p(moviePath);
        // Only the last extension is swapped: "reel.v2.mov" looks for "reel.v2.txt".
        p.replace_extension(ext);
        std::string text = ConformReadText(p.string());
        // One that is there but is something else is passed over.
        if (!text.empty() && EdlConform::LooksLikeChangeList(text))
            return text;
    }
    return {};
}

static int64_t ConformEdlLength(const EdlConform::Edl& edl) { return edl.recordEnd - edl.recordStart; }

// Files handed in come first for each role. Failing those, the new EDL comes from beside the new
// movie, the old one from the kept EDL and then from beside the old movie, and the change list
// from the job and then from beside the new movie. texts and stems run in parallel, and no more
// than the first two texts are used.
ConformEdlChoice ConformChooseEdls(const ConformJob& job, int fps, int32_t oldFrames, int32_t newFrames)
{
    ConformEdlChoice choice;
    choice.changeList = job.changeList;
    std::vector<std::string> texts, stems;
    for (const std::string& path : job.edlPaths) {
        std::string text = ConformReadText(path);
        if (text.empty())
            continue;
        if (EdlConform::LooksLikeChangeList(text)) {
            choice.changeList = std::move(text); // the last one given wins
        } else {
            texts.push_back(std::move(text));
            stems.push_back(ConformStem(path));
        }
    }
    if (choice.changeList.empty())
        choice.changeList = ConformSiblingChangeList(job.newPath);
    if (texts.empty()) {
        const std::string sibling = ConformSiblingEdl(job.newPath);
        if (!sibling.empty()) {
            texts.push_back(ConformReadText(sibling));
            stems.push_back(ConformStem(sibling));
        }
    }

    const std::string newStem = ConformStem(job.newPath);
    const std::string curStem = ConformStem(job.oldPath);
    choice.oldEdl = job.keptEdl;
    if (texts.size() >= 2) {
        EdlConform::Edl a, b;
        std::string error;
        const bool okA = EdlConform::Parse(texts[0], fps, a, error);
        const bool okB = EdlConform::Parse(texts[1], fps, b, error);
        bool bIsNew = false;
        // File names decide first, the new movie's before the current one's. Lengths are compared
        // only when no name matches and both EDLs parse.
        if (stems[1] == newStem)
            bIsNew = true;
        else if (stems[0] == curStem)
            bIsNew = true;
        else if (stems[0] == newStem)
            bIsNew = false;
        else if (stems[1] == curStem)
            bIsNew = false;
        else if (!okA || !okB)
            bIsNew = false;
        else {
            // With 1000 old and 1200 new frames, EDLs of 1000 and 1200 frames miss by 400 as given
            // and by 0 swapped, so the second is the new one.
            const int64_t la = ConformEdlLength(a), lb = ConformEdlLength(b);
            const int64_t asGiven = std::llabs(la - newFrames) + std::llabs(lb - oldFrames);
            const int64_t swapped = std::llabs(la - oldFrames) + std::llabs(lb - newFrames);
            bIsNew = asGiven > swapped; // a tie keeps the first as the new one
        }
        choice.newEdl = texts[bIsNew ? 1 : 0];
        choice.oldEdl = texts[bIsNew ? 0 : 1];
    } else if (texts.size() == 1) {
        // A single EDL is the new one unless it bears the current movie's name alone; when both
        // movies share a name it counts as new.
        if (stems[0] == curStem && stems[0] != newStem)
            choice.oldEdl = texts[0];
        else
            choice.newEdl = texts[0];
    }
    if (choice.oldEdl.empty()) {
        const std::string sibling = ConformSiblingEdl(job.oldPath);
        if (!sibling.empty())
            choice.oldEdl = ConformReadText(sibling);
    }
    return choice;
}

void ConformWithEdls(ConformJob& job)
{
    const PictureConform::Rational fps = job.map.fps;
    const double rate = fps.den != 0 ? (double)fps.num / (double)fps.den : 0.0;
    // EDLs are parsed at a whole rate: 24000/1001 gives 24.
    const int edlFps = Num::RoundToInt<int>(rate);
    const ConformEdlChoice choice = ConformChooseEdls(job, edlFps, job.map.oldMovie.frames, job.map.newMovie.frames);
    // Stored before the returns below, so the new EDL is kept even when it can't be used this
    // time.
    job.newEdl = choice.newEdl;

    std::string note;
    if (choice.oldEdl.empty() || choice.newEdl.empty()) {
        if (EdlConform::ConfirmChangeList(choice.changeList, job.map, note))
            job.edlNote = note;
        else if (!choice.newEdl.empty())
            job.edlNote = "its EDL is kept for the next update";
        return;
    }

    EdlConform::Edl oldEdl, newEdl;
    std::string error;
    // The second EDL is parsed only if the first could be, so error belongs to the one that
    // failed.
    if (!EdlConform::Parse(choice.oldEdl, edlFps, oldEdl, error) ||
        !EdlConform::Parse(choice.newEdl, edlFps, newEdl, error)) {
        if (EdlConform::ConfirmChangeList(choice.changeList, job.map, note))
            job.edlNote = note;
        else
            job.edlNote = "an EDL can't be read (" + error + ")";
        return;
    }

    const PictureConform::ConformMap unconfirmed = job.map;
    EdlConform::Confirmation confirmation;
    job.map = EdlConform::Confirm(job.map, oldEdl, newEdl, confirmation);
    job.edlNote = confirmation.text;
    if (!confirmation.used) {
        // Put back before the change list is tried, which must work on the matcher's own map. If
        // that confirms nothing, the note from the EDLs stands.
        job.map = unconfirmed;
        if (EdlConform::ConfirmChangeList(choice.changeList, job.map, note))
            job.edlNote = note;
    }
}
