#pragma once
// Opening sound files for reading. Every reader goes through this so a FIFO,
// device or dangling link named by a document or library fails at once
// instead of blocking a job.
#include <sndfile.h>
#include <string>

// libsndfile handle of a regular file, or nullptr. The file's descriptor is
// closed with the handle (sf_close). Safe on any thread: one open at a time.
SNDFILE* OpenSoundFile(const std::string& path, SF_INFO& info);

// A sound file open for reading in one scope: closed on every way out of it.
// sf is nullptr when the file is not a regular file or not a sound file.
struct SoundFileReader {
    SF_INFO info{};
    SNDFILE* sf = nullptr;

    explicit SoundFileReader(const std::string& path) { sf = OpenSoundFile(path, info); }
    ~SoundFileReader()
    {
        if (sf)
            sf_close(sf);
    }
    SoundFileReader(const SoundFileReader&) = delete;
    SoundFileReader& operator=(const SoundFileReader&) = delete;
};
