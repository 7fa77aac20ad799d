#include "conform/ConformView.h"

ConformView g_conformView;
