#include "export/aaf/AAFClipLoop.h"

#include "export/ExportWriteFailures.h"

bool AAFClipLoop(AAFExportRun&)
{
    NoteExportFailReason("the AAF clip loop is not built yet");
    return false;
}
