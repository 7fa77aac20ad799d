#pragma once
// What the scenario files of tw_ui_shots share with the tool's main file.
#include <imgui.h>

#include <functional>
#include <map>
#include <string>

// Reports a named rectangle (screen pixels) of this frame for probing.
void Mark(const char* name, ImVec2 min, ImVec2 max);

// The timeline's scenarios (TimelineShots.cpp).
void AddTimelineScenarios(std::map<std::string, std::function<void()>>& table);

// The activity centre's scenario (ActivityShots.cpp).
void AddActivityScenarios(std::map<std::string, std::function<void()>>& table);
// The Events tab's inspector scenarios (InspectorShots.cpp).
void AddInspectorScenarios(std::map<std::string, std::function<void()>>& table);

// The tab panels' scenarios (PanelShots.cpp).
void AddPanelScenarios(std::map<std::string, std::function<void()>>& table);

// The picture area's scenarios (PictureShots.cpp).
void AddPictureScenarios(std::map<std::string, std::function<void()>>& table);
// The transport bar in the main window (TransportShots.cpp).
void AddTransportScenarios(std::map<std::string, std::function<void()>>& table);

// The whole window saying where things stand: the recovery card, Find's
// completion list over its hits, an export's outcome row (OutcomeShots.cpp).
void AddOutcomeScenarios(std::map<std::string, std::function<void()>>& table);

// Waveforms and curve lanes, each look side by side (Primitives.cpp).
void ScenarioPrimitives();
