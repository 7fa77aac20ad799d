#pragma once
// Shared by the delivered-file tests: the layouts they write, a pinned stamp,
// and the outside readers' answers.
#include "export/DeliveryWav.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace DeliveryTest {

struct Layout {
    const char* name;
    int channels;
    uint32_t mask;
    bool isAmbiX, extensible;
};

// stereo, mono, 5.1, 7.1, 7.1.4, AmbiX
const std::vector<Layout>& Layouts();

// Writes 1 s at 48 kHz of a 440 Hz tone at 0.5, starting at start, through
// the writer the layout uses.
bool WriteLayout(const Layout& l, const std::string& path, const char* ixml, double start = 1.5,
                 int64_t frames = 48000, const char* description = "Door slam");

// "key=value" lines of scripts/wavcheck.py; empty map when it failed.
std::multimap<std::string, std::string> Check(const std::string& path);
std::string First(const std::multimap<std::string, std::string>& m, const std::string& key);

} // namespace DeliveryTest
