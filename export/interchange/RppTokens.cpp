/*
 * Cuts a project line into tokens in one pass from left to right, with an index that each branch
 * moves past the token it took.
 */
#include "export/interchange/RppTokens.h"

namespace {

bool RppTokenSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

std::vector<std::string> RppTokens(std::string_view line)
{
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        while (i < n && RppTokenSeparator(line[i]))
            i++;
        if (i >= n)
            break;
        const char q = line[i];
        if (q == '"' || q == '\'' || q == '`') {
            const size_t end = line.find(q, i + 1);
            if (end == std::string_view::npos) { // unclosed: the rest of the line
                out.emplace_back(line.substr(i + 1));
                break;
            }
            // An empty pair of quotes still gives an empty token, so MARKER 1 2 "" 1 keeps its
            // five fields in place.
            out.emplace_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            size_t j = i;
            while (j < n && !RppTokenSeparator(line[j]))
                j++;
            out.emplace_back(line.substr(i, j - i));
            i = j;
        }
    }
    return out;
}
