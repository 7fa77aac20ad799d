#pragma once
// What every export writer uses to explain and prevent a failed write: the
// run's first failure reason, the disk-full wording, the free-space check made
// before writing, and the sanitiser for names made from user texts.
#include "platform/Files.h"

#include <string>

// The first failure reason of the export run; cleared by the export job at
// its start. Export job thread only.
extern std::string g_exportFailReason;

// Keeps reason when it is the run's first (empty reasons are ignored).
void NoteExportFailReason(const std::string& reason);

// While one lives, this thread's NoteExportFailReason keeps its first reason
// here instead (unprinted): a worker writing one clip of a session export
// hands its reason to the export job's thread, which notes the clips'
// reasons in block order. Scopes do not nest.
struct ExportFailReasonScope {
    std::string reason;
    ExportFailReasonScope();
    ~ExportFailReasonScope();
    ExportFailReasonScope(const ExportFailReasonScope&) = delete;
    ExportFailReasonScope& operator=(const ExportFailReasonScope&) = delete;
};

// "disk full (N MB free)" when the volume of path's folder has less than
// 256 MiB left; fallback otherwise, including when the query fails.
std::string DescribeWriteFailure(const std::string& path, const std::string& fallback);

// False, with a reason noted, when folder's volume has less than 64 MiB left;
// what names the refused output. A failed query lets the write go ahead.
bool ExportPreflightDiskSpace(const std::string& folder, const std::string& what);

// One file or folder name made from a user text; see Files::SanitizePathComponent.
inline std::string SanitizePathComponent(const std::string& name, size_t maxBytes)
{
    return Files::SanitizePathComponent(name, maxBytes);
}
