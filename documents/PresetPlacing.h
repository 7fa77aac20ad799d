#pragma once
// Placing saved event presets (recipes) and group presets (chains) at the
// playhead, and naming a new group.
// Stand-in: the preset store is not built, so there is no recipe or chain to
// place; the commands only refuse while other work runs, as the finished
// ones will. SuggestGroupName does not read the events' naming tokens yet
// and proposes "Group" with a number.
#include <set>
#include <string>

// Places recipe n (chain n) of the lists the Place submenus were built from.
// Refused with the edit guard's message while an export or a blocking job runs.
void PlaceRecipeAtPlayhead(int n);
void PlaceChainAtPlayhead(int n);

// A group name for the selected events that differs from every name in
// `existing`: "Group", else "Group 2", "Group 3", ...
std::string SuggestGroupName(const std::set<int>& selection, const std::set<std::string>& existing);
