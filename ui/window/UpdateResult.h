#pragma once
// The update check's hand-over to the window: the check's thread posts what
// it found, and the next frame takes it into ui.updateInfo and saves it with
// the preferences.
#include "model/UIState.h"

#include <mutex>
#include <optional>

// An empty result: the check found nothing newer.
extern std::optional<UIState::UpdateInfo> g_updateResult;
extern bool g_updateResultPosted;
extern std::mutex g_updateResultMtx;

// Any thread.
void PostUpdateResult(std::optional<UIState::UpdateInfo> result);
// Every frame, UI thread: a posted result replaces ui.updateInfo (an empty
// one clears it) and the preferences are saved. True when one was taken.
bool TakeUpdateResult();
