#pragma once
// A kit header reaching up into the timeline: the room order check must
// refuse it.
#include "ui/timeline/Lane.h"
