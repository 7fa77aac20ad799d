#pragma once
// Demo content delivered from the resources folder into the user content
// folder, once per item: an item the user deleted is not brought back unless
// asked to ("Restore Demo Content"). The folders themselves are
// GetAppDataDir and GetUserContentDir (platform/UserDirs.h). UI thread.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace DemoContent {

// The content folders of a demo tree, in delivery order.
inline constexpr const char* kFolders[] = {"Recipes", "Chains", "Projects", "Libraries"};
// First line of the delivered-items list (".demo_version" in the destination).
inline constexpr const char* kHeader = "# Tarnwell demo items delivered";

struct SeedResult {
    int count = 0;                       // items delivered by this run
    std::vector<std::string> projects;   // delivered project files, launcher order
    std::vector<std::string> libraries;  // delivered library folders, delivery order
};

// Copies every item of source not yet delivered (or, with force, every item
// whose target is missing) into destination. Delivered project files get
// modification times now, now - 1 min, ... in launcher order, so a newest-first
// list shows them in that order. Existing targets are never touched.
SeedResult Seed(const std::string& source, const std::string& destination, bool force,
                std::filesystem::file_time_type now);

// Reads a delivered-items list; false when it cannot be read or its first
// line is not the header.
bool ReadDelivered(const std::string& path, std::set<std::string>& keys);
// Names listed in source's "launcher_order.txt" first, in its order; the rest
// after them, ordered ignoring case.
std::vector<std::string> LauncherOrder(std::vector<std::string> names, const std::string& source);
// Sets the modification time of path and everything below it.
void Stamp(const std::string& path, std::filesystem::file_time_type time);
// Without spaces, tabs, carriage returns and line feeds at either end.
std::string Trim(const std::string& text);
// Byte-wise order ignoring ASCII case; false when b is empty.
bool LessNoCase(const std::string& a, const std::string& b);

} // namespace DemoContent
