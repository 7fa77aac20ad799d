#pragma once
// The timeline may include the kit.
#include "ui/widgets/Planted.h"
