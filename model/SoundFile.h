#pragma once
// Opening sound files for reading. Every reader goes through this so a FIFO,
// device or dangling link named by a document or library fails at once
// instead of blocking a job.
#include <sndfile.h>
#include <string>

// libsndfile handle of a regular file, or nullptr. The file's descriptor is
// closed with the handle (sf_close).
SNDFILE* OpenSoundFile(const std::string& path, SF_INFO& info);
