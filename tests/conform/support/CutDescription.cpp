/*
 * Turns a Cut, a list of shot segments, into matching test material: per-frame sources, synthetic
 * thumbnails, FFmpeg movie arguments, EDL text and the ConformMap expected between two cuts.
 * CutSources settles which shot frame each cut frame shows, and the fingerprint and the expected
 * map are both built from it. MovieArgs and EdlText walk the segments themselves, so a change to
 * segment or dissolve rules has to be made in all three places. ExpectedMap and ExactMatch find
 * candidate frames in different ways but share AssembleMap, and SameLayout then compares two maps.
 */
#include "tests/conform/support/CutDescription.h"

#include "tests/support/MovieFixture.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

namespace CutFixture {

using PictureConform::ConformMap;
using PictureConform::Region;
using PictureConform::kThumbBytes;

namespace {

// The SplitMix64 step: an add, then two xor-shift-multiply rounds in wrapping unsigned arithmetic.
// Nearby inputs give unrelated outputs, which lets callers use seed + 1, seed + 2 and so on as
// separate draws.
uint64_t CutMix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// A number in [lo, hi) drawn from a seed.
double CutUniform(uint64_t seed, double lo, double hi)
{
    // Shifting right by 11 keeps 53 bits, which a double holds exactly, and the divisor is 2 to
    // the 53rd, so the fraction stays below 1.
    return lo + (hi - lo) * (double)(CutMix(seed) >> 11) / 9007199254740992.0;
}

// Maps frame j of a segment to a frame of its shot. A retimed segment spreads its source range
// evenly and rounds down: in 100, out 150 over 25 frames gives 100, 102, 104. The product is taken
// in 64 bits so that long ranges don't overflow, and j must lie inside the segment, which also
// keeps the divisor above zero.
int32_t SourceFrameAt(const Segment& s, int32_t j)
{
    const int32_t len = s.Frames();
    if (!s.Retimed())
        return s.in + j;
    return s.in + (int32_t)((int64_t)j * (s.out - s.in) / len);
}

} // namespace

// A segment of negative length counts as zero here, which agrees with CutSources, whose loop emits
// nothing for it.
int32_t CutFrames(const Cut& cut)
{
    int32_t n = 0;
    for (const Segment& s : cut.segments)
        n += std::max(0, s.Frames());
    return n;
}

// Lists one entry per cut frame, in cut order. Inside a dissolve, shot and frame hold the outgoing
// picture and shotB and frameB the incoming one; elsewhere shotB is left as constructed, and the
// callers take a negative shotB to mean a plain frame.
std::vector<FrameSource> CutSources(const Cut& cut)
{
    std::vector<FrameSource> out;
    for (size_t k = 0; k < cut.segments.size(); ++k) {
        const Segment& s = cut.segments[k];
        for (int32_t j = 0; j < s.Frames(); ++j) {
            FrameSource f;
            f.shot = s.shot;
            f.frame = SourceFrameAt(s, j);
            if (k > 0 && j < s.dissolve) {
                // The outgoing shot runs on past its out point under the dissolve.
                const Segment& p = cut.segments[k - 1];
                // The incoming frame must move to the B side before shot and frame are overwritten
                // with the outgoing one. With a dissolve of 3 the weights of B are 1/4, 2/4 and
                // 3/4, so neither end of the dissolve is a pure frame.
                f.shotB = f.shot, f.frameB = f.frame;
                f.shot = p.shot, f.frame = p.out + j;
                f.weightB = (double)(j + 1) / (double)(s.dissolve + 1);
            }
            out.push_back(f);
        }
    }
    return out;
}

// Timecode counts whole frames per second, so 30000/1001 rounds to 30 and 24000/1001 to 24. A rate
// without a positive denominator falls back to 24, which avoids the division.
int32_t TimecodeRate(const Cut& cut)
{
    if (cut.fps.den <= 0)
        return 24;
    return (int32_t)std::llround((double)cut.fps.num / (double)cut.fps.den);
}

// A negative startFrame asks for the default start of one hour. At 30 drop-frame that is 108000 -
// 108 = 107892 frames, and at 60 it is 216000 - 216 = 215784.
int64_t StartFrame(const Cut& cut)
{
    if (cut.startFrame >= 0)
        return cut.startFrame;
    const int64_t fps = TimecodeRate(cut);
    // One hour of drop-frame labels is 108 frames short of one of counting.
    if (cut.dropFrame && (fps == 30 || fps == 60))
        return fps * 3600 - 108 * (fps / 30);
    return fps * 3600;
}

std::string Timecode(const Cut& cut, int64_t frames)
{
    return PictureConform::FramesToTimecode(frames, TimecodeRate(cut), cut.dropFrame);
}

// Draws one grey thumbnail as a pure function of shot and frame, so the same pair gives identical
// bytes wherever it appears in a cut. ExactMatch depends on this. The caller provides room for a
// full thumbnail in out.
void ShotThumb(int32_t shot, int32_t frame, uint8_t* out)
{
    const uint64_t seed = CutMix(0x5eedull + (uint64_t)(uint32_t)shot * 7919ull);
    const double base = CutUniform(seed + 1, 70.0, 180.0);
    double fx[3], fy[3], amp[3], phase[3];
    for (int k = 0; k < 3; ++k) {
        // Each parameter takes its own offset from the seed, and the offsets step by ten so that
        // the three waves never share a draw. Reusing an offset would tie two parameters together.
        fx[k] = CutUniform(seed + 10 + (uint64_t)k, -0.7, 0.7);
        fy[k] = CutUniform(seed + 20 + (uint64_t)k, -0.9, 0.9);
        amp[k] = CutUniform(seed + 30 + (uint64_t)k, 12.0, 32.0);
        phase[k] = CutUniform(seed + 40 + (uint64_t)k, 0.0, 6.283185307179586);
    }
    // The texture pans; a bright blob crosses it on a path of its own.
    const double vx = CutUniform(seed + 50, -0.6, 0.6), vy = CutUniform(seed + 51, -0.4, 0.4);
    const double bx0 = CutUniform(seed + 52, 4.0, 28.0), by0 = CutUniform(seed + 53, 3.0, 15.0);
    const double bvx = CutUniform(seed + 54, 0.1, 0.3), bvy = CutUniform(seed + 55, 0.05, 0.2);
    const double t = (double)frame;
    // The modulus wraps the blob, so from frame zero on its centre stays within 2 to 30 across and
    // 2 to 16 down, however long the shot runs.
    const double bx = 2.0 + std::fmod(bx0 + bvx * t, 28.0), by = 2.0 + std::fmod(by0 + bvy * t, 14.0);
    for (int y = 0; y < PictureConform::kThumbHeight; ++y)
        for (int x = 0; x < PictureConform::kThumbWidth; ++x) {
            double v = base;
            for (int k = 0; k < 3; ++k)
                v += amp[k] * std::sin(fx[k] * ((double)x + vx * t) + fy[k] * ((double)y + vy * t) + phase[k]);
            const double dx = (double)x - bx, dy = (double)y - by;
            v += 45.0 * std::exp(-(dx * dx + dy * dy) / 6.0);
            // Grain that depends on shot, frame and pixel. The frame number is shifted up 20 bits
            // to keep it clear of the small pixel index, and the remainder by 7 becomes a step
            // from -3 to 3.
            const uint64_t n = CutMix(seed ^ ((uint64_t)(uint32_t)frame << 20) ^ (uint64_t)(y * 32 + x));
            v += (double)(n % 7) - 3.0;
            // The sum can leave the byte range: 180 + 3 * 32 + 45 + 3 is 324 at the top and 70 -
            // 96 - 3 is -29 at the bottom. Without the clamp such values would wrap on the cast.
            out[y * PictureConform::kThumbWidth + x] = (uint8_t)std::clamp(std::lround(v), 0L, 255L);
        }
}

// Builds the fingerprint of a cut without rendering a movie, by drawing a thumbnail for each entry
// of CutSources and blending two of them under a dissolve.
PictureConform::Fingerprint SyntheticFingerprint(const Cut& cut, const std::string& file)
{
    PictureConform::Fingerprint fp;
    fp.fps = cut.fps;
    fp.file = file;
    fp.stream = "Synthetic thumbnails 32x18";
    fp.startTimecode = Timecode(cut, StartFrame(cut));
    const std::vector<FrameSource> sources = CutSources(cut);
    fp.thumbs.resize(sources.size() * kThumbBytes);
    fp.filled.assign(sources.size(), 0);
    uint8_t a[kThumbBytes], b[kThumbBytes];
    for (size_t i = 0; i < sources.size(); ++i) {
        const FrameSource& f = sources[i];
        uint8_t* dst = fp.thumbs.data() + i * kThumbBytes;
        ShotThumb(f.shot, f.frame, a);
        if (f.shotB < 0) {
            std::memcpy(dst, a, kThumbBytes);
            continue;
        }
        ShotThumb(f.shotB, f.frameB, b);
        // The blend is rounded to the nearest level: 100 and 200 at a weight of 0.25 give 125.
        for (int p = 0; p < kThumbBytes; ++p)
            dst[p] = (uint8_t)std::lround((double)a[p] * (1.0 - f.weightB) + (double)b[p] * f.weightB);
    }
    // The id is computed from the fingerprint itself, so this comes after the thumbnails and the
    // other fields are filled in.
    fp.contentId = PictureConform::ContentId(fp);
    return fp;
}

// ---- Movies ----------------------------------------------------------------

namespace {

// Writes a whole rate as "24" and a fractional one as "30000/1001", so FFmpeg gets the exact ratio
// instead of a rounded decimal.
std::string RateText(const Cut& cut)
{
    return cut.fps.den == 1 ? std::to_string(cut.fps.num) : std::to_string(cut.fps.num) + "/" + std::to_string(cut.fps.den);
}

// The lavfi source of a shot: four families, each with its own seeds.
std::string ShotSource(const Cut& cut, int32_t shot)
{
    const std::string head = "s=256x144:r=" + RateText(cut);
    // The remainder by 4 picks the family and the quotient the variant within it: shot 9 is family
    // 1, variant 2.
    const int32_t variant = shot / 4;
    char buf[512];
    switch (shot % 4) {
    case 0: {
        static const double kPoints[][2] = {{-0.743643887037151, 0.131825904205330}, {-0.1011, 0.9563},
                                            {0.001643721971153, -0.822467633298876}, {-1.25066, 0.02012},
                                            {-0.7453, 0.1127}, {-0.16, 1.0405}};
        const double* p = kPoints[variant % 6];
        std::snprintf(buf, sizeof buf,
                      "mandelbrot=%s:start_x=%.15f:start_y=%.15f:start_scale=3:end_scale=0.02:end_pts=800:maxiter=256",
                      head.c_str(), p[0], p[1]);
        break;
    }
    case 1:
        std::snprintf(buf, sizeof buf,
                      "life=%s:seed=%d:ratio=0.45:mold=25:life_color=#f0f0f0:death_color=#101010:mold_color=#907030",
                      head.c_str(), 1000 + shot);
        break;
    case 2: {
        // (gradients would fit here, but its pictures vary from run to run
        // whatever the seed, so one shot would not match itself.)
        static const int kRules[] = {110, 30, 90, 150, 54, 105};
        // The rule comes round again after six variants, but the random seed includes the shot
        // number and still differs.
        std::snprintf(buf, sizeof buf, "cellauto=%s:rule=%d:random_seed=%d:random_fill_ratio=0.5:scroll=1",
                      head.c_str(), kRules[variant % 6], 2000 + shot);
        break;
    }
    default:
        // One test pattern serves this whole family; the hue turn tells its shots apart, 30
        // degrees for shot 3 and 100 for shot 7.
        std::snprintf(buf, sizeof buf, "testsrc2=%s,hue=h=%d", head.c_str(), 30 + 70 * variant);
        break;
    }
    return buf;
}

// Cuts frames in to out, the end excluded, from a shot: 10 to 34 gives 24 frames. Timestamps
// restart at zero so that the two sides of a blend line up, and the common pixel format lets clips
// from different generators be joined.
std::string Trimmed(const Cut& cut, int32_t shot, int32_t in, int32_t out)
{
    return ShotSource(cut, shot) + ",trim=start_frame=" + std::to_string(in) + ":end_frame=" + std::to_string(out) +
           ",setpts=PTS-STARTPTS,format=yuv420p";
}

} // namespace

// Builds the FFmpeg arguments for the cut. Each segment adds one or two labelled chains, concat
// joins them in order, and band and letterbox are then drawn over the joined picture.
std::string MovieArgs(const Cut& cut, const MovieOptions& options)
{
    std::string graph;
    int32_t parts = 0;
    // Closes a chain with the next label, [p0], [p1] and so on. The count also feeds concat, so a
    // chain meant for the timeline has to go through here, while the two inputs of a blend must
    // not.
    const auto add = [&](const std::string& chain) {
        graph += chain + "[p" + std::to_string(parts++) + "];";
    };
    for (size_t k = 0; k < cut.segments.size(); ++k) {
        const Segment& s = cut.segments[k];
        const int32_t len = s.Frames();
        if (len <= 0)
            continue;
        if (s.Retimed()) {
            // Scales the timestamps by new length over source length, 25/50 for double speed, then
            // resamples to the cut's rate. Resampling may end a frame short or long, so the last
            // frame is cloned up to the length and the result trimmed to exactly len frames.
            add(Trimmed(cut, s.shot, s.in, s.out) + ",setpts=PTS*" + std::to_string(len) + "/" +
                std::to_string(s.out - s.in) + ",fps=" + RateText(cut) + ",tpad=stop_mode=clone:stop=" +
                std::to_string(len) + ",trim=end_frame=" + std::to_string(len) + ",setpts=PTS-STARTPTS");
            continue;
        }
        // The first segment has nothing to dissolve from, and a dissolve can't outlast its
        // segment. With 24 frames and a dissolve of 8, a blended part of 8 is followed by a plain
        // part of 16.
        const int32_t d = k > 0 ? std::min(s.dissolve, len) : 0;
        if (d > 0) {
            const Segment& p = cut.segments[k - 1];
            const std::string a = "a" + std::to_string(k), b = "b" + std::to_string(k);
            // The outgoing side starts at the previous segment's out point, the same frames
            // CutSources gives for the dissolve.
            graph += Trimmed(cut, p.shot, p.out, p.out + d) + "[" + a + "];";
            graph += Trimmed(cut, s.shot, s.in, s.in + d) + "[" + b + "];";
            // The weight from the frame's time, not N, whose first value differs
            // between FFmpeg versions.
            const std::string w = "(floor(T*" + RateText(cut) + "+0.5)+1)/" + std::to_string(d + 1);
            // Adding 0.5 before the floor turns a time slightly off a frame boundary into the
            // right index. At 24 fps with d of 3, T = 1/24 gives index 1 and weight 2/4, the same
            // as weightB in CutSources.
            add("[" + a + "][" + b + "]blend=all_expr='A*(1-" + w + ")+B*" + w + "'");
        }
        // A dissolve that fills the segment leaves no plain frames, and an empty trim would give
        // concat an input without pictures.
        if (len > d)
            add(Trimmed(cut, s.shot, s.in + d, s.out));
    }
    for (int32_t i = 0; i < parts; ++i)
        graph += "[p" + std::to_string(i) + "]";
    graph += "concat=n=" + std::to_string(parts) + ":v=1:a=0";
    // Places the 16-pixel band directly above the lower letterbox bar of the 144-line picture: a
    // letterbox of 20 puts its top at 108.
    const int32_t bandTop = 144 - options.letterbox - 16;
    // The strip source has no end of its own, so shortest=1 is what stops the overlay with the
    // cut.
    if (options.band == MovieOptions::CounterStrip)
        graph += "[cut];testsrc2=s=256x16:r=" + RateText(cut) + "[strip];[cut][strip]overlay=x=0:y=" +
                 std::to_string(bandTop) + ":shortest=1";
    if (options.band == MovieOptions::TimecodeText) {
        std::string tc = Timecode(cut, StartFrame(cut));
        // A bare colon would end the drawtext option, so each one gets a backslash. Going from the
        // end to the front keeps the positions still to be visited unchanged by the insertions.
        for (size_t i = tc.size(); i-- > 0;)
            if (tc[i] == ':')
                tc.insert(i, "\\");
        graph += ",drawtext=timecode='" + tc + "':rate=" + RateText(cut) + ":x=(w-tw)/2:y=" +
                 std::to_string(bandTop + 2) + ":fontsize=12:fontcolor=white:box=1:boxcolor=black";
    }
    if (options.letterbox > 0) {
        const std::string h = std::to_string(options.letterbox);
        graph += ",drawbox=x=0:y=0:w=iw:h=" + h + ":color=black:t=fill,drawbox=x=0:y=ih-" + h + ":w=iw:h=" + h +
                 ":color=black:t=fill";
    }
    graph += ",format=yuv420p[out]";
    std::string args = "-filter_complex \"" + graph + "\" -map \"[out]\" " + options.codecArgs + " ";
    if (options.timecode)
        args += "-timecode " + Timecode(cut, StartFrame(cut)) + " ";
    return args;
}

// Names the movie after a hash of its full arguments, so the same cut and options lead to the same
// name, and a change to the graph or codec settings leads to a different one.
std::string Movie(const Cut& cut, const MovieOptions& options)
{
    const std::string args = MovieArgs(cut, options);
    char name[64];
    std::snprintf(name, sizeof name, "cut_%016llx%s",
                  (unsigned long long)PictureConform::Fnv1a(args.data(), args.size()), options.ext.c_str());
    return MovieFixture::Custom(name, args);
}

// ---- EDLs ------------------------------------------------------------------

std::string ReelName(int32_t shot, const EdlOptions& options)
{
    // With no reel length the name is short and counts from one: shot 0 is "A001".
    char buf[64];
    if (options.reelLength <= 0) {
        std::snprintf(buf, sizeof buf, "A%03d", shot + 1);
        return buf;
    }
    // The shot number sits within the first eight characters, so cutting to 8 still yields
    // "SHOT_001" and "SHOT_002". The name is 35 characters long here, and 32 is the most that is
    // returned.
    std::snprintf(buf, sizeof buf, "SHOT_%03d_CAMERA_A_ROLL_%02d_TAKE_0001", shot + 1, shot % 100);
    return std::string(buf).substr(0, (size_t)std::min(options.reelLength, 32));
}

// Gives each shot a source start on a whole hour from 10 to 23: shot 3 starts at 13 hours, and
// shot 14 is back at 10. The copy of the cut drops any custom start, so moving the record start
// leaves source timecodes alone. Multiplying the one-hour count also stays right for drop-frame,
// where it is already shortened.
int64_t ShotSourceStart(const Cut& cut, int32_t shot)
{
    Cut hour = cut;
    hour.startFrame = -1;
    return StartFrame(hour) * (10 + shot % 14);
}

// Writes the cut as an EDL. Each segment becomes a block holding its event lines and comments; the
// blocks are collected first and joined after the header, so their order can be changed as a
// whole.
std::string EdlText(const Cut& cut, const EdlOptions& options)
{
    // crOnly wins when both line-ending options are set.
    const std::string eol = options.crOnly ? "\r" : options.crlf ? "\r\n" : "\n";
    const auto tc = [&](int64_t frames) {
        std::string t = Timecode(cut, frames);
        // In an 11-character timecode such as 01:00:00:00, index 8 is the separator before the
        // frames. Other lengths are left as they are.
        if (options.frameSeparator && t.size() == 11)
            t[8] = options.frameSeparator;
        return t;
    };
    const auto keyword = [&](std::string k) {
        // The cast matters because tolower is undefined for negative char values.
        if (options.lowerKeywords)
            for (char& c : k)
                c = (char)std::tolower((unsigned char)c);
        return k;
    };
    // One event line: fields apart by the usual blanks, or by tabs and runs.
    const auto eventLine = [&](int32_t number, const std::string& reel, const std::string& track,
                               const std::string& transition, int64_t s0, int64_t s1, int64_t r0, int64_t r1) {
        char num[16];
        std::snprintf(num, sizeof num, "%0*d", options.numberDigits, number);
        char line[512];
        if (options.tabs)
            std::snprintf(line, sizeof line, "%s\t%s \t%s\t  %s\t%s  %s\t%s \t %s", num, reel.c_str(), track.c_str(),
                          transition.c_str(), tc(s0).c_str(), tc(s1).c_str(), tc(r0).c_str(), tc(r1).c_str());
        else
            std::snprintf(line, sizeof line, "%s  %-8s %-5s %-8s %s %s %s %s", num, reel.c_str(), track.c_str(),
                          transition.c_str(), tc(s0).c_str(), tc(s1).c_str(), tc(r0).c_str(), tc(r1).c_str());
        return std::string(line) + eol;
    };
    const std::string fcm = keyword("FCM: ") + (cut.dropFrame ? "DROP FRAME" : "NON-DROP FRAME") + eol;

    std::vector<std::string> blocks;
    int64_t rec = StartFrame(cut);
    int32_t number = 0;
    for (size_t k = 0; k < cut.segments.size(); ++k) {
        const Segment& s = cut.segments[k];
        const int32_t len = s.Frames();
        // Skipped before the number goes up, so event numbers stay consecutive when a segment is
        // empty.
        if (len <= 0)
            continue;
        ++number;
        std::string block;
        if (options.fcmPerEvent)
            block += fcm;
        // With AX the reel no longer tells shots apart, so the clip name comments further down are
        // written even if clipNames is off.
        const std::string reel = options.axReels ? "AX" : ReelName(s.shot, options);
        const int64_t src = ShotSourceStart(cut, s.shot);
        const int32_t d = k > 0 && options.transitions ? std::min(s.dissolve, len) : 0;
        if (d > 0) {
            const Segment& p = cut.segments[k - 1];
            const int64_t from = ShotSourceStart(cut, p.shot) + p.out;
            const std::string fromReel = options.axReels ? "AX" : ReelName(p.shot, options);
            char code[32];
            std::snprintf(code, sizeof code, "%s    %03d", options.transition.c_str(), d);
            // A dissolve takes two lines under one event number: a cut of zero length at the
            // outgoing shot's out point, then the incoming shot over its full length with the
            // transition code and a three-digit duration such as 008.
            block += eventLine(number, fromReel, options.track, "C", from, from, rec, rec);
            block += eventLine(number, reel, options.track, code, src + s.in, src + s.in + len, rec, rec + len);
            if (options.effectLines)
                block += "EFFECTS NAME IS CROSS DISSOLVE" + eol;
        } else {
            block += eventLine(number, reel, options.track, "C", src + s.in, src + s.in + len, rec, rec + len);
        }
        if (s.Retimed() && options.speedLines) {
            // The source range on the event line is as long as the record range even for a retimed
            // segment; this line carries the real speed in frames per second. 50 source frames
            // over 25 at 24 fps print as 048.0.
            const double speed = (double)(s.out - s.in) / (double)len * (double)cut.fps.num / (double)cut.fps.den;
            char line[256];
            std::snprintf(line, sizeof line, "M2   %-8s   %05.1f                %s", reel.c_str(), speed,
                          tc(src + s.in).c_str());
            block += line + eol;
        }
        if (options.effectLines)
            block += "SPLIT:    AUDIO DELAY=    00:00:00:12" + eol;
        const auto nameOf = [](const Segment& g) {
            return g.clipName.empty() ? "Shot " + std::to_string(g.shot + 1) + ".mov" : g.clipName;
        };
        const std::string name = nameOf(s);
        // A dissolve names the outgoing clip FROM and the incoming one TO, as
        // editing systems write it.
        if ((options.clipNames || options.axReels) && d > 0) {
            block += keyword("* FROM CLIP NAME: ") + nameOf(cut.segments[k - 1]) + eol;
            block += keyword("* TO CLIP NAME: ") + name + eol;
        } else if (options.clipNames || options.axReels) {
            block += keyword("* FROM CLIP NAME: ") + name + eol;
        }
        if (options.moreComments) {
            // On a dissolve the TO line belongs to the clip name branch above.
            if (d == 0)
                block += "* TO CLIP NAME: " + name + eol;
            block += "* SOURCE FILE: /media/" + name + eol;
            block += "* ASC_SOP (1.0 1.0 1.0)(0.0 0.0 0.0)(1.0 1.0 1.0)" + eol;
        }
        // The sound event repeats the event number and times on track A, and is a straight cut
        // even where the picture dissolves.
        if (options.soundEvents)
            block += eventLine(number, reel, "A", "C", src + s.in, src + s.in + len, rec, rec + len);
        block += eol;
        blocks.push_back(block);
        // A record gap leaves a hole in record time after each event, while the source ranges are
        // unaffected.
        rec += len + options.recordGap;
    }
    // Whole blocks are turned round, so comments stay with their events, and numbers and record
    // times then run downwards.
    if (options.reverse)
        std::reverse(blocks.begin(), blocks.end());

    std::string text = options.bom ? "\xEF\xBB\xBF" : "";
    if (options.titleLine)
        text += keyword("TITLE: ") + options.title + eol;
    if (options.fcm && !options.fcmPerEvent)
        text += fcm;
    text += eol;
    for (const std::string& b : blocks)
        text += b;
    return text;
}

// ---- Maps ------------------------------------------------------------------

ConformMap AssembleMap(const std::vector<std::vector<int32_t>>& candidates, int32_t oldFrames,
                       PictureConform::Rational fps, const RangeSimilarity& similarity)
{
    // Turns candidate old frames per new frame into a full map: choose one old frame each, gather
    // runs, let runs claim old picture, classify the gaps, then derive the tables, removed ranges,
    // change points and coverage. Candidates must lie in 0 to oldFrames - 1, since they index the
    // old-frame tables without a check.
    const PictureConform::Params params;
    ConformMap map;
    map.fps = fps;
    map.oldMovie.frames = oldFrames;
    map.newMovie.frames = (int32_t)candidates.size();
    const int32_t newFrames = map.newMovie.frames;

    // Each new frame's old frame: the one continuing the frame before, else the first.
    std::vector<int32_t> chosen((size_t)newFrames, -1);
    for (int32_t n = 0; n < newFrames; ++n) {
        const std::vector<int32_t>& c = candidates[(size_t)n];
        if (c.empty())
            continue;
        const int32_t prev = n > 0 ? chosen[(size_t)n - 1] : -1;
        // If the previous frame took 41 and the candidates are 7 and 42, 42 is chosen, which keeps
        // a run going through repeated picture. After an unmatched frame the first candidate is
        // taken.
        chosen[(size_t)n] = prev >= 0 && std::find(c.begin(), c.end(), prev + 1) != c.end() ? prev + 1 : c.front();
    }
    // Matched stretches: runs of consecutive old frames.
    std::vector<Region> matched;
    for (int32_t n = 0; n < newFrames;) {
        if (chosen[(size_t)n] < 0) {
            ++n;
            continue;
        }
        int32_t e = n + 1;
        // An unmatched frame holds -1 and can't extend a run, because the frame before it is at
        // least 0 and the next must be one higher.
        while (e < newFrames && chosen[(size_t)e] == chosen[(size_t)e - 1] + 1)
            ++e;
        // Shorter runs are dropped as chance matches, and their new frames fall into the
        // surrounding gap. The offset is new minus old: new frame 10 showing old frame 4 gives 6.
        if (e - n >= kMinRunFrames) {
            Region r;
            r.type = Region::Matched;
            r.newStart = n, r.newEnd = e;
            r.oldStart = chosen[(size_t)n], r.oldEnd = chosen[(size_t)n] + (e - n);
            r.offset = n - r.oldStart;
            r.strongFrames = e - n;
            r.meanNcc = 1.0;
            matched.push_back(r);
        }
        n = e;
    }

    // Primary regions claim their old picture, the strongest first.
    std::vector<int32_t> order(matched.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = (int32_t)i;
    // Longer runs come first, then the smaller shift, then the earlier position, so the result
    // doesn't depend on chance. Only the indices are sorted: matched itself must stay in new-frame
    // order for the walk over gaps.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        const Region& x = matched[(size_t)a];
        const Region& y = matched[(size_t)b];
        if (x.strongFrames != y.strongFrames)
            return x.strongFrames > y.strongFrames;
        if (std::abs(x.offset) != std::abs(y.offset))
            return std::abs(x.offset) < std::abs(y.offset);
        return x.newStart < y.newStart;
    });
    std::vector<int32_t> claim((size_t)oldFrames, -1);
    std::vector<int32_t> uses((size_t)oldFrames, 0);
    for (int32_t i : order) {
        Region& r = matched[(size_t)i];
        int32_t claimed = 0;
        for (int32_t o = r.oldStart; o < r.oldEnd; ++o)
            claimed += claim[(size_t)o] >= 0;
        // A run stays primary while at most half of its old picture is taken. Of 10 frames, 5
        // already claimed still passes, while 6 makes it a repeat, which claims nothing.
        if (r.oldEnd <= r.oldStart || r.oldEnd - r.oldStart < 2 * claimed) {
            r.primary = false;
            continue;
        }
        for (int32_t o = r.oldStart; o < r.oldEnd; ++o)
            if (claim[(size_t)o] < 0)
                claim[(size_t)o] = i;
    }
    // Repeats that aren't primary count here too, so an old frame shown twice is marked as reused
    // although one region owns it.
    for (const Region& r : matched)
        for (int32_t o = r.oldStart; o < r.oldEnd; ++o)
            ++uses[(size_t)o];
    map.oldFrameReused.assign((size_t)oldFrames, 0);
    for (int32_t o = 0; o < oldFrames; ++o)
        map.oldFrameReused[(size_t)o] = uses[(size_t)o] >= 2;

    const auto claimedIn = [&](int32_t o0, int32_t o1) {
        int32_t c = 0;
        for (int32_t o = std::max(0, o0); o < std::min(o1, oldFrames); ++o)
            c += claim[(size_t)o] >= 0;
        return c;
    };
    // Gaps between matched stretches: new or replaced picture.
    std::vector<int32_t> matchedIndex; // final index of each matched region
    // Classifies the new frames g0 to g1 between matched regions p and n, either of which may be
    // null at the ends of the movie. A gap without both neighbours stays New.
    const auto gap = [&](int32_t g0, int32_t g1, const Region* p, const Region* n) {
        if (g1 <= g0)
            return;
        Region r;
        r.type = Region::New;
        r.newStart = g0, r.newEnd = g1;
        // Equal offsets mean the timing held across the gap: with offset 6, new [20,30) stands
        // over old [14,24). It counts as a replacement if at most half of that old range is
        // claimed by matches; otherwise it stays New.
        if (p && n && p->offset == n->offset) {
            const int32_t o0 = g0 - p->offset, o1 = g1 - p->offset;
            if (o0 >= 0 && o1 <= oldFrames && 2 * claimedIn(o0, o1) <= o1 - o0) {
                r.type = Region::ReplacedSameTiming;
                r.oldStart = o0, r.oldEnd = o1, r.offset = p->offset;
                r.meanNcc = similarity(g0, g1, o0, o1);
                r.large = (double)(g1 - g0) > (double)params.largeReplacementSeconds * (double)fps.num / (double)fps.den &&
                          r.meanNcc < (double)params.looseNcc;
            }
        } else if (p && n) {
            // The offsets differ, so the old picture between the two neighbours has another
            // length. The gap is a retimed replacement only if that range runs forward, is mostly
            // unclaimed and looks similar enough.
            const int32_t o0 = p->oldEnd, o1 = n->oldStart;
            if (o0 < o1) {
                const int32_t inside = std::min(o1, oldFrames) - std::max(o0, 0);
                if (2 * claimedIn(o0, o1) <= inside && similarity(g0, g1, o0, o1) >= (double)params.looseNcc) {
                    r.type = Region::ReplacedRetimed;
                    r.oldStart = o0, r.oldEnd = o1;
                }
            }
        }
        map.regions.push_back(r);
    };
    // Gaps and matched regions are added in turn, so the regions cover the new movie from start to
    // end without holes or overlaps. matchedIndex translates a position in matched, which is what
    // claim stores, to its final place in map.regions.
    int32_t at = 0;
    for (size_t i = 0; i < matched.size(); ++i) {
        gap(at, matched[i].newStart, i > 0 ? &matched[i - 1] : nullptr, &matched[i]);
        matchedIndex.push_back((int32_t)map.regions.size());
        map.regions.push_back(matched[i]);
        at = matched[i].newEnd;
    }
    gap(at, newFrames, nullptr, nullptr);

    // Old-frame tables: replaced picture first, then the claims.
    map.oldFrameRegion.assign((size_t)oldFrames, -1);
    for (size_t i = 0; i < map.regions.size(); ++i) {
        const Region& r = map.regions[i];
        if (r.type != Region::ReplacedSameTiming && r.type != Region::ReplacedRetimed)
            continue;
        // Replacements take just the old frames no match has claimed, and the earlier region keeps
        // a frame that two of them want.
        for (int32_t o = std::max(0, r.oldStart); o < std::min(r.oldEnd, oldFrames); ++o)
            if (claim[(size_t)o] < 0 && map.oldFrameRegion[(size_t)o] < 0)
                map.oldFrameRegion[(size_t)o] = (int32_t)i;
    }
    // Must run after matchedIndex is complete, since claims refer to the list of matched runs and
    // not to map.regions.
    for (int32_t o = 0; o < oldFrames; ++o)
        if (claim[(size_t)o] >= 0)
            map.oldFrameRegion[(size_t)o] = matchedIndex[(size_t)claim[(size_t)o]];
    for (int32_t o = 0; o < oldFrames;) {
        if (map.oldFrameRegion[(size_t)o] >= 0) {
            ++o;
            continue;
        }
        // Joins neighbouring old frames without a region into one removed range, so the frame
        // before a range, if there is one, has a region.
        int32_t e = o + 1;
        while (e < oldFrames && map.oldFrameRegion[(size_t)e] < 0)
            ++e;
        map.removed.push_back({o, e});
        o = e;
    }

    // Change points: edits between regions, then where old picture went.
    for (size_t i = 1; i < map.regions.size(); ++i) {
        const Region& a = map.regions[i - 1];
        const Region& b = map.regions[i];
        // A replacement with the same timing continues the old picture on both sides, so it adds
        // no edit point. Other joins do, unless the next region starts at the old frame where the
        // last one ended.
        const bool moved = a.type == Region::New || b.type == Region::New || a.type == Region::ReplacedRetimed ||
                           b.type == Region::ReplacedRetimed || b.oldStart != a.oldEnd;
        if (moved)
            map.changePoints.push_back({b.newStart, false, 0, 0});
    }
    for (const PictureConform::Removed& r : map.removed) {
        // A removal is placed where the region owning the preceding old frame ends. If old [40,50)
        // is gone and frame 39 belongs to new [0,40), the point is at 40; a removal at the head of
        // the old movie lands at 0.
        int32_t at2 = 0;
        if (r.oldStart > 0 && map.oldFrameRegion[(size_t)r.oldStart - 1] >= 0)
            at2 = map.regions[(size_t)map.oldFrameRegion[(size_t)r.oldStart - 1]].newEnd;
        map.changePoints.push_back({at2, true, r.oldStart, r.oldEnd});
    }
    // At the same new frame an edit comes before a removal, which gives SameLayout a fixed order
    // to compare.
    std::stable_sort(map.changePoints.begin(), map.changePoints.end(),
                     [](const PictureConform::ChangePoint& a, const PictureConform::ChangePoint& b) {
                         if (a.newFrame != b.newFrame)
                             return a.newFrame < b.newFrame;
                         return !a.removed && b.removed;
                     });

    // Coverage over every new frame (the fixtures have no flat frames).
    int32_t covered = 0;
    // Repeats, new picture and retimed replacements don't count as covered. An empty new movie
    // gets coverage 0 instead of a division by zero.
    for (const Region& r : map.regions)
        if (r.type == Region::ReplacedSameTiming || (r.type == Region::Matched && r.primary))
            covered += r.newEnd - r.newStart;
    map.stats.coverage = newFrames > 0 ? (double)covered / (double)newFrames : 0.0;
    if (map.stats.coverage < (double)params.rejectCoverage) {
        map.status = ConformMap::NotANewVersion;
        map.message = "This doesn't look like a new version of the current picture";
    } else if (map.stats.coverage < (double)params.warnCoverage) {
        map.stats.warnings.push_back("Large changes - check carefully");
    }
    return map;
}

// Derives the map from what the cuts say, comparing shot and frame numbers instead of pictures.
// Frames inside a dissolve are mixtures, so they are neither indexed nor given candidates and end
// up in gaps.
ConformMap ExpectedMap(const Cut& oldCut, const Cut& newCut)
{
    const std::vector<FrameSource> olds = CutSources(oldCut);
    const std::vector<FrameSource> news = CutSources(newCut);
    std::map<std::pair<int32_t, int32_t>, std::vector<int32_t>> where;
    // Old frames are added in rising order, so the first candidate AssembleMap falls back on is
    // the earliest use.
    for (size_t o = 0; o < olds.size(); ++o)
        if (olds[o].shotB < 0)
            where[{olds[o].shot, olds[o].frame}].push_back((int32_t)o);
    std::vector<std::vector<int32_t>> candidates(news.size());
    for (size_t n = 0; n < news.size(); ++n)
        if (news[n].shotB < 0) {
            const auto it = where.find({news[n].shot, news[n].frame});
            if (it != where.end())
                candidates[n] = it->second;
        }
    // The share of new frames whose shot frame occurs anywhere in the old range, regardless of
    // order: 6 of 10 gives 0.6. Dissolve frames count in the length but never as alike.
    const auto similarity = [&](int32_t n0, int32_t n1, int32_t o0, int32_t o1) {
        int32_t alike = 0;
        for (int32_t n = n0; n < n1; ++n) {
            if (news[(size_t)n].shotB >= 0)
                continue;
            for (int32_t o = std::max(0, o0); o < std::min(o1, (int32_t)olds.size()); ++o)
                if (olds[(size_t)o].shotB < 0 && olds[(size_t)o].shot == news[(size_t)n].shot &&
                    olds[(size_t)o].frame == news[(size_t)n].frame) {
                    ++alike;
                    break;
                }
        }
        return n1 > n0 ? (double)alike / (double)(n1 - n0) : 0.0;
    };
    ConformMap map = AssembleMap(candidates, (int32_t)olds.size(), oldCut.fps, similarity);
    map.oldMovie.startTimecode = Timecode(oldCut, StartFrame(oldCut));
    map.newMovie.startTimecode = Timecode(newCut, StartFrame(newCut));
    return map;
}

// Builds the same kind of map from two fingerprints by byte-identical thumbnails. Hashing the old
// frames first avoids comparing each new frame with all the old ones.
ConformMap ExactMatch(const PictureConform::Fingerprint& oldFp, const PictureConform::Fingerprint& newFp)
{
    const int32_t oldFrames = oldFp.Frames(), newFrames = newFp.Frames();
    std::unordered_map<uint64_t, std::vector<int32_t>> where;
    for (int32_t o = 0; o < oldFrames; ++o)
        where[PictureConform::Fnv1a(oldFp.Thumb(o), kThumbBytes)].push_back(o);
    const auto same = [&](int32_t n, int32_t o) { return std::memcmp(newFp.Thumb(n), oldFp.Thumb(o), kThumbBytes) == 0; };
    std::vector<std::vector<int32_t>> candidates((size_t)newFrames);
    for (int32_t n = 0; n < newFrames; ++n) {
        const auto it = where.find(PictureConform::Fnv1a(newFp.Thumb(n), kThumbBytes));
        if (it == where.end())
            continue;
        // Different thumbnails can share a hash, so the bytes decide.
        for (int32_t o : it->second)
            if (same(n, o))
                candidates[(size_t)n].push_back(o);
    }
    // Compares each new frame with the old range until one is identical, so the cost grows with
    // the product of the two lengths.
    const auto similarity = [&](int32_t n0, int32_t n1, int32_t o0, int32_t o1) {
        int32_t alike = 0;
        for (int32_t n = n0; n < n1; ++n)
            for (int32_t o = std::max(0, o0); o < std::min(o1, oldFrames); ++o)
                if (same(n, o)) {
                    ++alike;
                    break;
                }
        return n1 > n0 ? (double)alike / (double)(n1 - n0) : 0.0;
    };
    ConformMap map = AssembleMap(candidates, oldFrames, oldFp.fps, similarity);
    map.oldMovie.contentId = oldFp.contentId, map.newMovie.contentId = newFp.contentId;
    map.oldMovie.file = oldFp.file, map.newMovie.file = newFp.file;
    map.oldMovie.startTimecode = oldFp.startTimecode, map.newMovie.startTimecode = newFp.startTimecode;
    return map;
}

// Prints regions, removed ranges and change points one per line, for reading when two maps differ.
std::string Describe(const ConformMap& map)
{
    static const char* kTypes[] = {"matched", "replaced_same_timing", "replaced_retimed", "new"};
    std::string s;
    char line[200];
    for (const Region& r : map.regions) {
        // The type's numeric value indexes kTypes, so the order of the names must follow the enum;
        // a value outside the table prints as "?".
        std::snprintf(line, sizeof line, "  %s new [%d,%d) old [%d,%d) offset %d%s%s\n",
                      r.type >= 0 && r.type <= 3 ? kTypes[r.type] : "?", r.newStart, r.newEnd, r.oldStart, r.oldEnd,
                      r.offset, r.primary ? "" : " not primary", r.large ? " large" : "");
        s += line;
    }
    for (const PictureConform::Removed& r : map.removed) {
        std::snprintf(line, sizeof line, "  removed old [%d,%d)\n", r.oldStart, r.oldEnd);
        s += line;
    }
    for (const PictureConform::ChangePoint& c : map.changePoints) {
        std::snprintf(line, sizeof line, "  %s at new %d old [%d,%d)\n", c.removed ? "removal" : "edit", c.newFrame,
                      c.oldStart, c.oldEnd);
        s += line;
    }
    return s;
}

// Compares status, frame counts, regions, removed ranges, change points and old-frame tables, and
// gathers all the kinds of difference before reporting. Scores, coverage, warnings, file names and
// timecodes are left out, so maps from different matchers can still agree.
bool SameLayout(const ConformMap& a, const ConformMap& b, std::string* why)
{
    std::string diff;
    if (a.status != b.status)
        diff += "status differs; ";
    if (a.oldMovie.frames != b.oldMovie.frames || a.newMovie.frames != b.newMovie.frames)
        diff += "frame counts differ; ";
    bool regions = a.regions.size() == b.regions.size();
    // The sizes are compared first, and the loop stops once they or a region differ, so b is never
    // read past its end.
    for (size_t i = 0; regions && i < a.regions.size(); ++i) {
        const Region& x = a.regions[i];
        const Region& y = b.regions[i];
        regions = x.type == y.type && x.newStart == y.newStart && x.newEnd == y.newEnd && x.oldStart == y.oldStart &&
                  x.oldEnd == y.oldEnd && x.offset == y.offset && x.primary == y.primary && x.large == y.large;
    }
    if (!regions)
        diff += "regions differ; ";
    bool removed = a.removed.size() == b.removed.size();
    for (size_t i = 0; removed && i < a.removed.size(); ++i)
        removed = a.removed[i].oldStart == b.removed[i].oldStart && a.removed[i].oldEnd == b.removed[i].oldEnd;
    if (!removed)
        diff += "removed ranges differ; ";
    bool points = a.changePoints.size() == b.changePoints.size();
    for (size_t i = 0; points && i < a.changePoints.size(); ++i) {
        const PictureConform::ChangePoint& x = a.changePoints[i];
        const PictureConform::ChangePoint& y = b.changePoints[i];
        // The old range is compared for removals alone, since an edit point has none of its own.
        points = x.newFrame == y.newFrame && x.removed == y.removed &&
                 (!x.removed || (x.oldStart == y.oldStart && x.oldEnd == y.oldEnd));
    }
    if (!points)
        diff += "change points differ; ";
    if (a.oldFrameRegion != b.oldFrameRegion || a.oldFrameReused != b.oldFrameReused)
        diff += "old-frame tables differ; ";
    // why may be null, and it is left untouched when the layouts agree.
    if (!diff.empty() && why)
        *why = diff + "\nfirst:\n" + Describe(a) + "second:\n" + Describe(b);
    return diff.empty();
}

} // namespace CutFixture
