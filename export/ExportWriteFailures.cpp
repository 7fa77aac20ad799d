/*
 * Keeps one text to explain a failed export: the first non-empty reason wins, held in the
 * process-wide string or, while a scope is alive on the calling thread, in that scope's own
 * string. The two disk checks word their texts from the free space and treat a failed query as no
 * evidence of a full disk.
 */
#include "export/ExportWriteFailures.h"

#include "platform/FileOps.h"

#include <cstdio>

std::string g_exportFailReason;

static thread_local std::string* t_exportFailReasonSink = nullptr;

ExportFailReasonScope::ExportFailReasonScope()
{
    t_exportFailReasonSink = &reason;
}

ExportFailReasonScope::~ExportFailReasonScope()
{
    t_exportFailReasonSink = nullptr;
}

void NoteExportFailReason(const std::string& reason)
{
    // With a scope alive the global is neither read nor written, so a worker thread does not race
    // the export job's thread.
    if (t_exportFailReasonSink) {
        if (t_exportFailReasonSink->empty())
            *t_exportFailReasonSink = reason;
        return;
    }
    if (!g_exportFailReason.empty() || reason.empty())
        return;
    g_exportFailReason = reason;
    printf("[Export] failure reason: %s\n", reason.c_str());
}

std::string DescribeWriteFailure(const std::string& path, const std::string& fallback)
{
    uint64_t avail = 0;
    if (FileOps::FreeBytes(Files::DirName(path), &avail) && avail < 0x10000000ull) {
        char text[96];
        std::snprintf(text, sizeof(text), "disk full (%.0f MB free)", (double)avail / 1048576.0);
        return text;
    }
    return fallback;
}

bool ExportPreflightDiskSpace(const std::string& folder, const std::string& what)
{
    uint64_t avail = 0;
    // Exactly 64 MiB free still passes.
    if (!FileOps::FreeBytes(folder, &avail) || avail >= 0x4000000ull)
        return true;
    char text[128];
    std::snprintf(text, sizeof(text), "disk full (%.0f MB free) - %s refused before writing anything",
                  (double)avail / 1048576.0, what.c_str());
    NoteExportFailReason(text);
    return false;
}
