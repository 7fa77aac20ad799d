#pragma once
// Track packing: the layers of one bus arranged into rows so that overlapping
// layers never share one. Hero events and events with many layers take the
// lowest rows; layers that carried one stored row (packRow) stay together.
#include "model/CastingServices.h"
