#pragma once
// The movie benches make their larger movies once, with the ffmpeg command
// line, into the fixture folder, and reuse them on every later run.
#include "picture/VideoFrameReader.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestShell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <string>

// The movie `file` in the fixture folder, made from `ffmpegArgs` (which end
// before the output name) when it is not there yet. Made under a temporary
// name and renamed, so a killed run leaves no half movie to reuse; empty when
// ffmpeg fails.
inline std::string BenchMovieMadeOnce(const std::string& file, const std::string& ffmpegArgs)
{
    static std::mutex s_lock;
    std::lock_guard<std::mutex> lock(s_lock);
    const std::string dir = MovieFixture::Folder();
    const std::string path = dir + "/" + file;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0)
        return path;
    ::mkdir(dir.c_str(), 0755);
    const std::string tmp = dir + "/tmp" + std::to_string((long)::getpid()) + "_" + file;
    int status = -1;
    TestShell::Run("ffmpeg -hide_banner -loglevel error -nostdin -y " + ffmpegArgs + "'" + tmp + "' 2>&1", &status);
    if (status != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return {};
    }
    return path;
}

// Reads every frame of the movie as thumbnails and counts them, the reader's
// own cost that the picture benches compare against; false with the reader's
// reason in `error` when it fails.
inline bool BenchReadEveryFrame(const std::string& path, int& frames, std::string& error)
{
    frames = 0;
    uint32_t sum = 0;
    VideoFrameStreamInfo info;
    const bool ok = VideoReadEveryFrame(
        path.c_str(),
        [&](double, const uint8_t* thumb) {
            ++frames;
            sum += thumb[0];
            return true;
        },
        nullptr, info);
    benchmark::DoNotOptimize(sum);
    if (!ok)
        error = info.error;
    return ok;
}
