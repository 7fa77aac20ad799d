/*
 * Gives the delivery tests one table of channel layouts, a tone writer that sends each layout to
 * its matching delivery function, and the answers of an outside Python checker as key and value
 * pairs.
 */
#include "tests/export/delivery/DeliveryWavSupport.h"

#include "tests/support/TestShell.h"

#include <cmath>
#include <sstream>

namespace DeliveryTest {

// Tests pick layouts by index, so new entries belong at the end.
const std::vector<Layout>& Layouts()
{
    static const std::vector<Layout> s_layouts = {
        {"stereo", 2, 3, false, true},    {"mono", 1, 4, false, true},
        {"5.1", 6, 63, false, true},      {"7.1", 8, 1599, false, true},
        {"7.1.4", 12, 0, false, false},   {"AmbiX", 4, 0, true, true},
    };
    return s_layouts;
}

bool WriteLayout(const Layout& l, const std::string& path, const char* ixml, double start, int64_t frames,
                 const char* description)
{
    std::vector<std::vector<float>> ch(l.channels, std::vector<float>((size_t)frames));
    // Each channel is shifted by c radians, so no two carry the same samples.
    for (int c = 0; c < l.channels; c++)
        for (int64_t i = 0; i < frames; i++)
            ch[c][i] = 0.5f * (float)std::sin(2.0 * M_PI * 440.0 * (double)i / 48000.0 + c);
    if (l.channels == 2 && !l.isAmbiX)
        return WriteBWFStereo(path, ch[0].data(), ch[1].data(), frames, 48000, start, description, ixml);
    if (l.channels == 1) {
        // The mono writer has no iXML parameter and takes it from this global, so the old pointer
        // is put back after the call.
        const char* old = g_exportClipRecipeIXML;
        g_exportClipRecipeIXML = ixml;
        const bool ok = WriteBWFClipMono(path, ch[0].data(), (int)frames, 48000, start, description);
        g_exportClipRecipeIXML = old;
        return ok;
    }
    return WriteBWFMulti(path, ch, l.mask, 48000, start, description, l.isAmbiX, l.extensible, ixml);
}

std::multimap<std::string, std::string> Check(const std::string& path)
{
    std::multimap<std::string, std::string> m;
    int status = -1;
    const std::string out = TestShell::Run(TestShell::Python() + " '" + TW_WAVCHECK + "' '" + path + "'", &status);
    if (status != 0)
        return m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Splits at the first equals sign, so a value may contain more of them; lines without one
        // are skipped.
        if (eq != std::string::npos)
            m.insert({line.substr(0, eq), line.substr(eq + 1)});
    }
    return m;
}

std::string First(const std::multimap<std::string, std::string>& m, const std::string& key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string("<none>") : it->second;
}

} // namespace DeliveryTest
