#pragma once
// Builds small WAV, WAVE_FORMAT_EXTENSIBLE and RF64 files byte by byte, with
// chosen extra chunks (bext, iXML, LIST/INFO, anything) before or after the
// audio and odd sizes with pad bytes, so tests never depend on outside files.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace WavFixture {

enum class Container { Wav, WavEx, Rf64 };

struct Chunk {
    std::string id;         // four characters
    std::string data;       // payload; an odd size gets its pad byte
    bool afterData = false; // placed after the data chunk
};

// Sample f of channel c.
using Gen = std::function<float(int64_t frame, int channel)>;

struct Spec {
    int channels = 1;
    int rate = 48000;
    int bits = 16;          // 8, 16, 24, 32
    bool isFloat = false;   // 32-bit IEEE float when true
    int64_t frames = 4800;
    Container container = Container::Wav;
    uint32_t channelMask = 0;      // WavEx / Rf64 with extensible fmt
    bool extensibleFmt = false;    // write a WAVE_FORMAT_EXTENSIBLE fmt chunk (implied by WavEx)
    bool ambisonicSubformat = false; // the AmbiX B-format sub-format GUID
    // Interleaved samples in [-1, 1]; when empty, gen is used; when both are
    // empty the audio is silent.
    std::vector<float> samples;
    Gen gen;
    std::vector<Chunk> chunks;
    bool truncateData = false;     // data chunk claims more than is written
};

// A sine of freq Hz at amplitude amp (linear) on every channel.
Gen Sine(double freq, double rate, double amp = 0.5);

// 32-bit float audio, so what a test generates is what a reader gets back:
// `frames` frames of `channels` at `rate`, channel c at frame f = gen(f, c).
Spec FloatSpec(int channels, int rate, int64_t frames, Gen gen);

// Payload of a bext chunk (version 1, 602 bytes plus coding history).
std::string Bext(const std::string& description, const std::string& originator = "",
                 const std::string& originatorRef = "", const std::string& date = "",
                 const std::string& time = "", uint64_t timeReference = 0,
                 const std::string& codingHistory = "");

// Payload of a LIST chunk of type INFO from (id, text) pairs, e.g. {"INAM", "Door"}.
std::string InfoList(const std::vector<std::pair<std::string, std::string>>& items);

// The whole file as bytes.
std::string Build(const Spec& spec);
bool Write(const std::string& path, const Spec& spec);

// Writes spec to path and returns path; a failed write fails the running test.
std::string WriteChecked(const std::string& path, const Spec& spec);

// A float file of `seconds` (the frame count truncated) at path, from gen;
// returns path and fails the running test when it cannot be written.
std::string WriteFloat(const std::string& path, int channels, int rate, double seconds, Gen gen);

} // namespace WavFixture
