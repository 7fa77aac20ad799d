#pragma once
// The alloy's display name, shared by alloy casting and the alloy edits.
#include <string>
#include <vector>

struct KeywordToken;

// "<category>_<description>_<number, two digits or more>": the category is the
// coarse UCS row the keywords fit best ("DSGNMisc" when none), the description
// the keywords capitalised, or, without keywords, the first words of first
// and second names followed by "Designed".
std::string BuildAlloyCName(const std::vector<KeywordToken>& tokens, const std::string& first,
                            const std::string& second, int number);
