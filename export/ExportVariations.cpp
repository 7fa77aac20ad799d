#include "export/ExportVariations.h"

void RunExportVariations() {}
