/*
 * Hands out the first channel of audio files as 32-bit samples, decoding a path once until it is
 * forgotten and remembering failures as empty entries in the same map. Head answers from that map
 * when it can and otherwise from the file's header, under the same frame cap as Get. Get adds what
 * it read to loaded and the two Forget methods subtract it, so loaded must move with every change
 * to the samples kept.
 */
#include "conform/reconform/ReconformAudio.h"

#include "model/SoundFile.h"
#include "platform/Files.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>

namespace {

std::string AudioQuoted(const std::string& path) { return "\"" + Files::BaseName(path) + "\""; }

} // namespace

void ReconformAudio::Note(const std::string& text)
{
    std::printf("[Reconform] %s\n", text.c_str());
    if (notes)
        notes->push_back(text);
}

const ReconformAudioHead& ReconformAudio::Head(const std::string& path)
{
    // A new entry starts out unusable, so each early return below also records the refusal. The
    // reference stays good because map nodes do not move on insertion.
    auto [it, fresh] = heads.try_emplace(path);
    ReconformAudioHead& head = it->second;
    if (!fresh || path.empty())
        return head;
    // Samples already read give the count actually decoded, which can differ from the header's. An
    // empty entry means the file was refused.
    auto known = cache.find(path);
    if (known != cache.end()) {
        head.usable = !known->second.samples.empty();
        head.rate = known->second.rate;
        head.frames = (int64_t)known->second.samples.size();
        return head;
    }
    SoundFileReader file(path);
    if (!file.sf || file.info.frames <= 0 || file.info.channels <= 0)
        return head;
    if (file.info.frames > fileFrameCap) {
        // Get is not asked for it later, so the note is made here, once.
        cache[path];
        Note(AudioQuoted(path) + " is too long to compare in memory - placed by its edges");
        return head;
    }
    head.usable = true;
    head.rate = (uint32_t)std::max(0, file.info.samplerate);
    head.frames = file.info.frames;
    return head;
}

void ReconformAudio::Forget(const std::string& path)
{
    auto it = cache.find(path);
    // Empty entries stay, since they record a refusal that would otherwise be read and reported
    // again. Pointers Get gave for this path die with the erase.
    if (holdAll || it == cache.end() || it->second.samples.empty())
        return;
    loaded -= (int64_t)it->second.samples.size();
    cache.erase(it);
}

void ReconformAudio::ForgetAll()
{
    if (holdAll)
        return;
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->second.samples.empty()) {
            ++it;
            continue;
        }
        loaded -= (int64_t)it->second.samples.size();
        it = cache.erase(it);
    }
}

const ReconformPcm* ReconformAudio::Get(const std::string& path)
{
    if (path.empty())
        return nullptr;
    auto found = cache.find(path);
    if (found != cache.end())
        return found->second.samples.empty() ? nullptr : &found->second;

    // Every outcome is cached, so a refused or unreadable file is neither
    // read nor reported twice in one run.
    ReconformPcm& pcm = cache[path];
    filesOpened++;
    SoundFileReader file(path);
    if (!file.sf)
        return nullptr;
    const int64_t frames = file.info.frames;
    const int64_t channels = file.info.channels;
    if (frames > fileFrameCap) {
        Note(AudioQuoted(path) + " is too long to compare in memory - placed by its edges");
        return nullptr;
    }
    // The exact limit still passes: with the defaults, two files of 2^28 frames fill the 2^29
    // budget and one more frame is refused.
    if (loaded + frames > sampleBudget) {
        Note("audio comparison budget reached at " + AudioQuoted(path) + " - placed by its edges");
        return nullptr;
    }
    if (frames > 0 && channels > 0) {
        try {
            pcm.samples.reserve((size_t)frames);
            // A stereo file is read 524288 frames at a time. The floor of 1 keeps the read from
            // asking for nothing when a frame has more channels than a piece has samples.
            const int64_t pieceFrames = std::max<int64_t>(1, kReconformReadPieceSamples / channels);
            // libsndfile reads float data as integers without scaling (0.5
            // becomes 0), so float files are read as floats and scaled here.
            const int sub = file.info.format & SF_FORMAT_SUBMASK;
            const bool isFloat = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
            std::vector<int32_t> piece((size_t)(pieceFrames * channels));
            std::vector<float> floats(isFloat ? piece.size() : 0);
            for (;;) {
                const sf_count_t got = isFloat ? sf_readf_float(file.sf, floats.data(), pieceFrames)
                                               : sf_readf_int(file.sf, piece.data(), pieceFrames);
                if (got <= 0)
                    break;
                // Full scale is 2^31, so 0.5 becomes 1073741824, while 1.0 would land one past
                // INT32_MAX and is clamped. Only the first channel's slot is converted, as no
                // other is kept below.
                if (isFloat)
                    for (sf_count_t f = 0; f < got; f++)
                        piece[(size_t)(f * channels)] = Num::ClampToInt<int32_t>(
                            Num::Finite(floats[(size_t)(f * channels)]) * 2147483648.0, INT32_MIN, INT32_MAX);
                // The header's count is not the truth: a file may hold more.
                if ((int64_t)pcm.samples.size() + got > fileFrameCap) {
                    // Swapping with an empty vector gives the memory back, which clear would not.
                    // The entry left empty makes Get return null here and on later calls.
                    std::vector<int32_t>().swap(pcm.samples);
                    Note(AudioQuoted(path) + " is too long to compare in memory - placed by its edges");
                    break;
                }
                for (sf_count_t f = 0; f < got; f++)
                    pcm.samples.push_back(piece[(size_t)(f * channels)]);
            }
        } catch (const std::bad_alloc&) {
            std::vector<int32_t>().swap(pcm.samples);
            Note("out of memory reading " + AudioQuoted(path) + " - placed by its edges");
            return nullptr;
        }
        if (!pcm.samples.empty())
            pcm.rate = (uint32_t)std::max(0, file.info.samplerate);
    }
    loaded += (int64_t)pcm.samples.size();
    return pcm.samples.empty() ? nullptr : &pcm;
}
