/*
 * Gives the menu's memo and the fit request their single definitions.
 */
#include "model/InspectorServices.h"

std::unordered_map<std::string, bool> g_clipManifestMemo;
bool g_conformFitRequest = false;
