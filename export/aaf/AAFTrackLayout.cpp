#include "export/aaf/AAFTrackLayout.h"

bool AAFTrackLayout(AAFExportRun&)
{
    return true;
}
