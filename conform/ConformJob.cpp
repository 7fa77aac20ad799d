#include "conform/ConformJob.h"

ConformJob g_conformJob;
