#include "documents/PresetPlacing.h"

#include "model/MainWindowHooks.h"

void PlaceRecipeAtPlayhead(int n)
{
    (void)n;
    EditBlockedByWorker();
}

void PlaceChainAtPlayhead(int n)
{
    (void)n;
    EditBlockedByWorker();
}

std::string SuggestGroupName(const std::set<int>& selection, const std::set<std::string>& existing)
{
    (void)selection;
    std::string name = "Group";
    for (int k = 2; existing.count(name); k++)
        name = "Group " + std::to_string(k);
    return name;
}
