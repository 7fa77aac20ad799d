#pragma once
// Gathering a session's audio into its project folder before a save.
//
// Stand-in: nothing is copied yet; CollectAudioFiles returns an empty map, so
// every path is saved as stored.
#include <map>
#include <string>

struct Engine;

// Collects the session's source files into projectFolder/"Audio"; returns,
// per collected source path, the copy's path relative to the project folder
// (beginning "Audio/"). inBackground leaves the copying to the background
// collector.
std::map<std::string, std::string> CollectAudioFiles(const Engine& engine, const std::string& projectFolder,
                                                      bool inBackground);
