#pragma once
// Event EQ and declutter results carried into the mixer's cached blocks.
#include "dsp/DeconEQ.h"
#include "model/SyncEvent.h"

// An event's EQ as block EQ settings: flat when bypassed; negative or NaN
// cuts off; both bells (lower frequency first) unless both gains are 0.
DeconEQ::Settings EventEQSettings(const SyncEvent::EventEQ& eq);

// Block roles for the masking-reduction EQ.
enum : int32_t { kDeconRoleHero = 1, kDeconRoleNormal = 2, kDeconRoleSupport = 3, kDeconRoleBed = 4 };

// UI thread, after the arrangement passes: copies every layer's shifted start,
// declutter gain curve and role into its cached block (found by uid) under the
// cache mutex. Works on the global session and mixer.
void SyncDeconToCache();
