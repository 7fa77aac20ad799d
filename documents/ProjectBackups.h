#pragma once
// Numbered backups of a project: "Backups/<stem>.backup<N>.twproj" beside the
// project file, slot 1 newest to slot 10 oldest. The autosave worker writes
// slot 1 after a rotation; nothing else deletes a backup.
#include <string>

constexpr int kBackupSlots = 10;

// The path of backup slot n of the project; touches nothing. A stem too long
// for a 255-byte file name is shortened (at a character boundary) by the same
// amount for every slot, so slots never share a name.
std::string GetBackupPath(const std::string& project, int n);
// Slot 1 exists (any kind of entry).
bool HasBackups(const std::string& project);
// Both modification times readable and the backup's strictly later.
bool BackupIsNewerThanProject(const std::string& project, const std::string& backup);
// Frees slot 1: creates the Backups folder, drops slot 10 and moves slots 9..1
// up by one. Gaps stay gaps. An empty project path does nothing.
void RotateBackups(const std::string& project);
