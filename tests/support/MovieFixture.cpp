/*
 * Turns a recipe, either a row of a fixed table or a caller's own arguments, into a movie file in
 * one cache folder. Path and Custom both end in MakeMovie, which returns a non-empty file that is
 * already there and otherwise makes it under a temporary name and renames it into place. One mutex
 * covers both the check and the making, so two threads that ask for the same movie make it once. A
 * failure gives an empty path.
 */
#include "tests/support/MovieFixture.h"

#include "tests/support/TestShell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>

namespace MovieFixture {

namespace {

// A null args marks the file of pseudo-random bytes, which MakeMovie writes itself without ffmpeg.
struct MovieRecipe {
    const char* name;
    const char* file;
    const char* args; // ffmpeg arguments between the common head and the output
};

// The frame-index filter: luma 16 + 4n, neutral chroma.
#define TW_FRAME_INDEX_VF "-vf \"geq=lum='16+4*N':cb=128:cr=128,format=yuv420p\" -c:v ffv1 "

// Rows are indexed by Kind, so they must stand in the enum's order; the assertion below compares
// only the counts and would miss two swapped rows. The cache goes by file name alone, so changed
// arguments take effect only under a new name or in an emptied folder. The arguments end in a
// space because the quoted output path is appended directly.
const MovieRecipe kMovieRecipes[] = {
    {"frame index 24", "frame_index_24.mkv", "-f lavfi -i color=c=black:s=64x36:r=24:d=2 " TW_FRAME_INDEX_VF},
    {"frame index 25", "frame_index_25.mkv", "-f lavfi -i color=c=black:s=64x36:r=25:d=2 " TW_FRAME_INDEX_VF},
    {"sync", "sync.mov",
     "-f lavfi -i color=c=black:s=160x90:r=24:d=3 -f lavfi -i "
     "\"aevalsrc='if(gte(n,48000),sin(2*PI*1000*(n-48000)/48000),0)':s=48000:d=3\" "
     "-vf \"geq=lum='if(eq(N,24),235,16)':cb=128:cr=128,format=yuv420p\" -c:v libx264 -qp 0 -c:a pcm_s16le "},
    {"h264 gop 12", "h264_gop12.mp4", "-f lavfi -i testsrc=s=320x180:r=24:d=2 -c:v libx264 -g 12 -bf 2 -pix_fmt yuv420p "},
    {"h264 gop 250", "h264_gop250.mp4", "-f lavfi -i testsrc=s=320x180:r=24:d=2 -c:v libx264 -g 250 -pix_fmt yuv420p "},
    {"prores 422 hq", "prores.mov", "-f lavfi -i testsrc=s=320x180:r=24:d=1 -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le "},
    {"dnxhd", "dnxhd.mov", "-f lavfi -i testsrc=s=320x180:r=24:d=0.5 -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p "},
    {"hevc main 10", "hevc10.mp4",
     "-f lavfi -i testsrc=s=320x180:r=24:d=1 -c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le -tag:v hvc1 "},
    {"mjpeg", "mjpeg.avi", "-f lavfi -i testsrc=s=320x180:r=24:d=1 -c:v mjpeg -pix_fmt yuvj420p "},
    {"timecode 24", "tc24.mov", "-f lavfi -i testsrc=s=160x90:r=24:d=1 -c:v libx264 -timecode 01:00:00:00 "},
    {"timecode 29.97 df", "tc2997.mov",
     "-f lavfi -i testsrc=s=160x90:r=30000/1001:d=1 -c:v libx264 -timecode 00:59:59\\;28 "},
    {"timecode mxf", "tc.mxf", "-f lavfi -i testsrc=s=160x90:r=25:d=1 -c:v mpeg2video -timecode 10:00:00:00 "},
    {"mpeg-ts", "streams_gop12.ts",
     "-f lavfi -i testsrc=s=160x90:r=24:d=2 -f lavfi -i sine=f=1000:d=2 -c:v libx264 -g 12 -bf 2 -c:a mp2 "},
    {"mp4 no edit list", "no_editlist.mp4",
     "-f lavfi -i testsrc=s=160x90:r=24:d=2 -c:v libx264 -bf 2 -use_editlist 0 "},
    {"sar 4:3", "sar43.mp4", "-f lavfi -i testsrc=s=160x90:r=24:d=1 -vf setsar=4/3 -c:v libx264 "},
    {"png in mov", "png.mov", "-f lavfi -i testsrc=s=160x90:r=24:d=0.5 -c:v png "},
    {"nv12 in nut", "nv12.nut", "-f lavfi -i testsrc=s=160x90:r=24:d=0.5 -c:v rawvideo -pix_fmt nv12 "},
    {"audio only", "audio_only.mov", "-f lavfi -i sine=f=440:d=1 -c:a pcm_s16le "},
    {"random bytes", "random.mov", nullptr},
    {"4k", "uhd.mp4", "-f lavfi -i color=c=gray:s=3840x2160:r=24:d=0.084 -c:v libx264 -preset ultrafast "},
    {"720p", "hd720.mp4", "-f lavfi -i color=c=gray:s=1280x720:r=24:d=0.084 -c:v libx264 -preset ultrafast "},
    {"webm", "vp9.webm", "-f lavfi -i testsrc=s=160x90:r=24:d=0.5 -c:v libvpx-vp9 -deadline realtime "},
    {"trace flashes", "trace_flashes.mkv",
     "-f lavfi -i color=c=black:s=320x180:r=30:d=20 -vf \"geq="
     "lum='if(between(N\\,90\\,92)+between(N\\,225\\,227)+between(N\\,360\\,362)\\,235\\,if(lt(N\\,450)\\,"
     "128+50*sin((X+4*N)/6)*sin(Y/9)\\,70+40*sin((X-4*N)/3)*cos(Y/4)))':"
     "cb='if(lt(N\\,450)+between(N\\,90\\,92)+between(N\\,225\\,227)+between(N\\,360\\,362)\\,128\\,170)':"
     "cr='if(lt(N\\,450)+between(N\\,90\\,92)+between(N\\,225\\,227)+between(N\\,360\\,362)\\,128\\,90)',"
     "format=yuv420p\" -c:v ffv1 "},
    {"1080p h264", "bench_1080_h264.mp4", "-f lavfi -i testsrc2=s=1920x1080:r=24:d=1 -c:v libx264 -pix_fmt yuv420p "},
    {"1080p prores", "bench_1080_prores.mov",
     "-f lavfi -i testsrc2=s=1920x1080:r=24:d=1 -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le "},
    {"1080p dnxhd", "bench_1080_dnxhd.mov",
     "-f lavfi -i testsrc2=s=1920x1080:r=24:d=1 -c:v dnxhd -b:v 36M -pix_fmt yuv422p "},
    {"10 min 1080p h264", "bench_1080_h264_10min.mp4",
     "-f lavfi -i testsrc2=s=1920x1080:r=24:d=600 -c:v libx264 -preset ultrafast -threads 2 -pix_fmt yuv420p "},
};
static_assert(std::size(kMovieRecipes) == (size_t)Kind::COUNT);

#undef TW_FRAME_INDEX_VF

// Held through the whole ffmpeg run, so threads wait for each other even when they want different
// movies.
std::mutex s_movieMutex;

// A file of size zero counts as absent, so it is made again instead of being served.
bool MovieExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

} // namespace

std::string Folder() { return TW_MOVIE_FIXTURE_DIR; }

const char* Name(Kind kind)
{
    // A negative kind wraps to a huge size_t, so the one upper bound rejects both ends, and COUNT
    // too.
    const size_t i = (size_t)kind;
    return i < std::size(kMovieRecipes) ? kMovieRecipes[i].name : "?";
}

namespace {

// Passes args to the shell as written, so they carry their own quoting, as the drop-frame timecode
// does for its semicolon. The path goes between single quotes and must contain none itself.
std::string MakeMovie(const char* name, const std::string& file, const char* args)
{
    const std::string dir = Folder();
    const std::string path = dir + "/" + file;
    std::lock_guard<std::mutex> lock(s_movieMutex);
    if (MovieExists(path))
        return path;
    ::mkdir(dir.c_str(), 0755);
    // Made under a private name and renamed, so test processes running side
    // by side never read a half-written movie.
    const std::string tmp = dir + "/tmp" + std::to_string((long)::getpid()) + "_" + file;
    if (!args) {
        // The seed is fixed and the standard defines this generator's output, so the same 65536
        // bytes come out on every machine.
        std::mt19937 rng(1234);
        std::string bytes(65536, '\0');
        for (char& c : bytes)
            c = (char)(rng() & 0xff);
        std::ofstream(tmp, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
    } else {
        // Asked only after the cache lookup, so movies already made are still served where the
        // tool is missing.
        if (!TestShell::HaveTool("ffmpeg"))
            return {};
        // The -y overwrites a leftover temporary of the same name, -nostdin keeps ffmpeg off the
        // terminal's input, and 2>&1 puts its error messages into the output printed on failure.
        const std::string cmd = std::string("ffmpeg -hide_banner -loglevel error -nostdin -y ") + args + "'" + tmp + "' 2>&1";
        int status = -1;
        const std::string out = TestShell::Run(cmd, &status);
        if (status != 0) {
            std::fprintf(stderr, "movie fixture %s failed: %s\n", name, out.c_str());
            ::unlink(tmp.c_str());
            return {};
        }
    }
    // Also catches a tool that reports success but leaves no file or an empty one. If another
    // process finished the same movie meanwhile, the rename replaces it in one step.
    if (!MovieExists(tmp) || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return {};
    }
    return path;
}

} // namespace

std::string Path(Kind kind)
{
    const size_t i = (size_t)kind;
    if (i >= std::size(kMovieRecipes))
        return {};
    return MakeMovie(kMovieRecipes[i].name, kMovieRecipes[i].file, kMovieRecipes[i].args);
}

// The file name is both the cache key and the label in failure messages: a second call with the
// same name and other arguments gets the first movie.
std::string Custom(const std::string& file, const std::string& args)
{
    return MakeMovie(file.c_str(), file, args.c_str());
}

} // namespace MovieFixture
