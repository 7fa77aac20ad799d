#pragma once
// Opening a movie for decoding: the one way every FFmpeg reader of the picture
// and of the conform opens a file. Only regular files are read (through a
// descriptor, so a FIFO or device never blocks a job), only movie containers
// are accepted and nothing the file names is ever opened (playlists and
// references to other files or network addresses fail), and the video decoder
// runs with frame and slice threading.
//
// Movie time 0 is the video stream's start (its first presented frame), for
// every reader: streams of an MPEG-TS or of an MP4 without an edit list do not
// start at 0, and picture and sound would otherwise disagree by the difference.
#include <cstdint>
#include <string>

extern "C" {
struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
}

struct MovieFile {
    int fd = -1;
    AVIOContext* io = nullptr;
    AVFormatContext* fmt = nullptr;
    AVCodecContext* codec = nullptr; // the video decoder, once opened
    int videoStream = -1;            // -1 when the file has none
    double videoStart = 0.0;         // seconds of the container's clock at movie time 0

    MovieFile() = default;
    ~MovieFile() { Close(); }
    MovieFile(const MovieFile&) = delete;
    MovieFile& operator=(const MovieFile&) = delete;

    // Releases everything; safe on a closed file.
    void Close();
};

namespace Movie {

// Why an open failed.
enum class OpenError : int32_t { None = 0, NotAFile, NoContainer, NoVideo, NoDecoder };

// The containers a movie may be in (FFmpeg demuxer names).
inline constexpr const char* kContainers = "mov,mxf,matroska,avi,mpegts,mpeg,nut";

// Opens the container and reads its stream info; finds the best video stream
// (videoStream -1 when there is none) and its start. On failure the file is
// closed and err, when given, says why in a plain sentence.
// interrupt, when given, is polled by FFmpeg while it reads and probes (a
// cancel returns 1).
OpenError OpenContainer(MovieFile& m, const std::string& path, std::string* err = nullptr,
                        int (*interrupt)(void*) = nullptr);
// OpenContainer, then the best video stream's decoder with frame and slice
// threading (threads: 0 for FFmpeg's automatic count).
OpenError OpenVideo(MovieFile& m, const std::string& path, int threads = 0, std::string* err = nullptr,
                    int (*interrupt)(void*) = nullptr);

// A timestamp of stream `stream` (in its time base) as movie seconds: the
// reference audio places its first sample at its own start minus the video's.
double StreamSeconds(const MovieFile& m, int stream, int64_t pts);
// The same for the video stream.
double VideoSeconds(const MovieFile& m, int64_t pts);
// Movie seconds as a timestamp of stream `stream` (for seeking).
int64_t StreamTimestamp(const MovieFile& m, int stream, double movieSeconds);

// Seconds of the video stream from the header (the stream's duration, else
// the container's); 0 when the header gives none.
double HeaderDuration(const MovieFile& m);
// The end (movie seconds) of the last packet of `stream`, read from the tail
// of the file at path by a second open: a live-recorded Matroska or WebM has
// no duration in its header. Bounded: the last 1 MiB, growing to 64 MiB only
// when no packet of the stream was found. 0 when none is found.
double LastPacketEnd(const std::string& path, int stream);
// HeaderDuration, else LastPacketEnd of the video stream.
double Duration(const MovieFile& m, const std::string& path);

// Tests: threads used by the last video decoder opened (after open).
int LastDecoderThreads();

} // namespace Movie
