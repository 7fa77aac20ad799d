/*
 * Holds one process-wide status under one mutex, so a reader copies a whole status, never a
 * half-replaced one.
 */
#include "picture/PictureStatus.h"

#include <mutex>

namespace {
std::mutex g_peStatusMutex;
PictureStatus g_peStatus;
} // namespace

void PE_GetStatus(PictureStatus& out)
{
    std::lock_guard<std::mutex> lock(g_peStatusMutex);
    out = g_peStatus;
}

void PE_SetStatus(const PictureStatus& status)
{
    std::lock_guard<std::mutex> lock(g_peStatusMutex);
    g_peStatus = status;
}
