#pragma once
// A sound file opened for decoding to float frames: through libsndfile when it
// knows the format, otherwise through FFmpeg (compressed formats libsndfile
// cannot read, such as AAC in MP4). Only regular files are opened, so a FIFO
// or device named by a document fails at once instead of blocking a reader.
#include <cstdint>
#include <string>

typedef struct sf_private_tag SNDFILE;

struct SourceFile {
    SNDFILE* sf = nullptr; // set when libsndfile decodes the file
    struct Av;
    Av* av = nullptr;      // set when FFmpeg decodes it
    int channels = 0;
    int rate = 0;
    int64_t frames = 0;    // from the header; an FFmpeg length is an estimate

    SourceFile() = default;
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    ~SourceFile() { Close(); }

    // False when the file is not a regular file or neither decoder reads it.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return sf || av; }

    // Moves the read position to `frame` (0 <= frame). libsndfile seeks; the
    // FFmpeg path decodes forward to it and fails on a backward move.
    bool Seek(int64_t frame);
    // Reads up to `count` interleaved frames into out; returns the frames read
    // (0 at the end or on a decoding error).
    int64_t Read(float* out, int64_t count);
};

namespace SourceFiles {
// Tests: called with the path before every open, on the opening thread.
extern void (*g_openHook)(const std::string& path);
} // namespace SourceFiles
