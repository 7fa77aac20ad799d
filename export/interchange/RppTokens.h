#pragma once
// The cutter for one line of a REAPER project, shared by the marker reader,
// the track-list import and the REAPER text forms.
#include <string>
#include <string_view>
#include <vector>

// The tokens of one line, separated by runs of spaces, tabs, carriage returns
// and line feeds. A token that starts with ", ' or ` runs to the next same
// quote, which is dropped with the opening one (an unclosed quote takes the
// rest of the line); a character straight after the closing quote starts a
// new token. A quote inside an unquoted token is an ordinary character.
std::vector<std::string> RppTokens(std::string_view line);
