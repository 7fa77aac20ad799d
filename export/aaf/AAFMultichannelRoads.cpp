#include "export/aaf/AAFMultichannelRoads.h"

bool AAFMultichannelRoads(AAFExportRun&, AAFClipWork&)
{
    return false;
}
