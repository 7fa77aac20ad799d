// The name cuts of the event list's layer rows and the pins list, beside the
// kit's text fitting.
#include "ui/widgets/TextFit.h"

#include <imgui.h>

#include <cstring>
#include <vector>

namespace {

// One character of three UTF-8 bytes; CutNameToFit measures it with a fixed + 3, which must change
// along with this text.
const char* const kCutEllipsis = "\xE2\x80\xA6";

float CutTextWidth(const char* b, const char* e)
{
    return ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, 0.0f, b, e).x;
}

// Byte offsets of every character start, plus the end.
std::vector<size_t> CutCharStarts(const std::string& s)
{
    // Continuation bytes are skipped: "aé" yields 0, 1 and 3, so the character count is the size
    // less one.
    std::vector<size_t> starts;
    for (size_t i = 0; i < s.size(); i++)
        if (((unsigned char)s[i] & 0xC0) != 0x80)
            starts.push_back(i);
    starts.push_back(s.size());
    return starts;
}

} // namespace

std::string CutNameToFit(const char* name, float maxWidth)
{
    std::string s = name ? name : "";
    // Over 63 bytes the name is shortened first, and no ellipsis marks this cut if the rest then
    // fits.
    if (s.size() > 63) {
        size_t n = 63;
        while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80)
            n--;
        s.resize(n);
    }
    // Names of three bytes or fewer come back whole even when too wide.
    if (s.size() <= 3 || CutTextWidth(s.data(), s.data() + s.size()) <= maxWidth)
        return s;
    const float e = CutTextWidth(kCutEllipsis, kCutEllipsis + 3);
    const std::vector<size_t> starts = CutCharStarts(s);
    // From the full length down; a prefix of one character is the floor.
    for (size_t k = starts.size() - 1; k-- > 1;)
        if (CutTextWidth(s.data(), s.data() + starts[k]) + e <= maxWidth)
            return s.substr(0, starts[k]) + kCutEllipsis;
    // Reached when not even one character and the ellipsis fit; the result may then exceed
    // maxWidth.
    return s.substr(0, starts.size() > 1 ? starts[1] : 0) + kCutEllipsis;
}

std::string CutNameMiddle(const char* name, float maxWidth)
{
    const std::string s = name ? name : "";
    if (CutTextWidth(s.data(), s.data() + s.size()) <= maxWidth)
        return s;
    const std::vector<size_t> starts = CutCharStarts(s);
    const int len = (int)starts.size() - 1;
    if (len <= 4)
        return s;
    std::string cut;
    for (int n = len - 1; n >= 4; n--) {
        // n is the number of characters kept, about three fifths of them in front. Of ten
        // characters, the first try keeps 5 and 4; the last, n = 4, keeps 2 and 2 and is returned
        // even if still too wide.
        const int head = 3 * n / 5, tail = n - head;
        cut = s.substr(0, starts[(size_t)head]) + kCutEllipsis + s.substr(starts[(size_t)(len - tail)]);
        if (CutTextWidth(cut.data(), cut.data() + cut.size()) <= maxWidth)
            break;
    }
    return cut;
}

const char* PathLeafName(const char* path)
{
    if (!path)
        return "";
    // The result points into path and lives only as long as it does; a path ending in a separator
    // gives an empty name.
    const char* leaf = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            leaf = p + 1;
    return leaf;
}

size_t CutAtCharBoundary(const char* text, size_t length, size_t maxBytes)
{
    if (!text || length <= maxBytes)
        return text ? length : 0;
    // Reading text[maxBytes] stays in range because length is larger. For "aé" with a limit of 2,
    // that byte is a continuation, so the cut moves back to 1.
    size_t n = maxBytes;
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80)
        n--;
    return n;
}
