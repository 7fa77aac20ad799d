#include "export/DeliveredClipKey.h"

#include <cstddef>

namespace {

bool ClipKeyDigit(char c) { return c >= '0' && c <= '9'; }
bool ClipKeyAlnum(char c) { return ClipKeyDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

} // namespace

std::string DeliveredClipKey(const std::string& fileName)
{
    const size_t n = fileName.size();
    // Last "-t" + at least six digits; the key ends after the whole digit run.
    for (size_t i = n; i-- > 0;) {
        if (fileName[i] != '-' || i + 1 >= n || fileName[i + 1] != 't')
            continue;
        size_t j = i + 2;
        while (j < n && ClipKeyDigit(fileName[j]))
            j++;
        if (j - (i + 2) >= 6)
            return fileName.substr(0, j);
    }
    // Only the last token counts: an earlier one behind a damaged one names
    // an older print, not this clip.
    const size_t i = fileName.rfind("~TW");
    if (i == std::string::npos || i + 11 > n)
        return {};
    for (size_t k = i + 3; k < i + 11; k++)
        if (!ClipKeyAlnum(fileName[k]))
            return {};
    return fileName.substr(0, i + 11);
}
