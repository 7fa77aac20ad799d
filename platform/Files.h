#pragma once
// File-system calls the rest of the program uses instead of raw POSIX calls:
// inputs opened only when they are regular files (a FIFO or device would block
// a job), bounded whole-file reads, flushes that reach the disk, and names made
// safe to use as a path component.
#include <cstdint>
#include <cstdio>
#include <string>

namespace Files {

// True when path names a regular file (following links; a dangling link is false).
bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);
bool Exists(const std::string& path);

// Size and modification time of a regular file; false when it is not one.
bool StatFile(const std::string& path, int64_t* size, int64_t* mtimeNs);

// Opens path for reading only when it is a regular file. On failure returns
// nullptr and, when err is given, a plain sentence saying why.
FILE* OpenInput(const std::string& path, std::string* err = nullptr);
// Same as a descriptor (-1 on failure).
int OpenInputFd(const std::string& path, std::string* err = nullptr);

// Reads a whole regular file of at most maxBytes. Larger files fail before
// anything is allocated.
bool ReadFile(const std::string& path, std::string& out, uint64_t maxBytes, std::string* err = nullptr);

// Flushes a file's data to the disk (the Linux stand-in for a full flush).
bool SyncFd(int fd);
// Flushes a folder's entries so a rename inside it survives a crash.
bool SyncDir(const std::string& dir);

// Keeps a long file being written from filling the page cache: what reached
// the descriptor is handed to the disk as it comes, and what is on the disk
// already is dropped from the cache, so the kernel reuses a few megabytes of
// pages instead of taking fresh memory for every piece. Fresh pages were most
// of the time of writing a film's project on a virtual machine, and hundreds
// of megabytes of project pushed the cached audio out. Hints only: the bytes
// and the final flush (SyncFd) are unchanged. Call Advance with the bytes
// the descriptor has received from offset 0 (flush a FILE first).
struct WriteBehind {
    int fd = -1;
    uint64_t handed = 0;  // bytes handed to the disk so far
    uint64_t dropped = 0; // bytes dropped from the cache so far
    void Advance(uint64_t written);
};

// The folder part of a path ("." when it has none) and the last component.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
// The last component without its extension (a leading dot is kept).
std::string StemName(const std::string& path);
// The extension without its dot, lower-cased ("" when none).
std::string ExtensionLower(const std::string& path);
std::string Join(const std::string& dir, const std::string& name);
// p lies lexically inside folder (no file-system access; the folder itself
// is not inside).
bool PathIsInside(const std::string& p, const std::string& folder);

// Creates dir and its parents; true when it exists afterwards.
bool MakeDirs(const std::string& dir);

// Appends text to a regular file (created when missing; never follows a
// link, never blocks on a FIFO). False when it could not all be written.
bool AppendText(const std::string& path, const std::string& text);

// A user text made safe as one file or folder name of at most maxBytes bytes:
// control bytes, separators and the characters Windows refuses become "_",
// as does a leading "-" (an option to tools); the cut never splits a UTF-8
// character; trailing blanks and dots go; device names (CON, LPT1...) get an
// "_" before their first dot; never empty ("_").
std::string SanitizePathComponent(const std::string& name, size_t maxBytes);

// The same rules with leading dots, dashes and blanks dropped (no hidden files,
// no "..") and fallback for a name that leaves nothing.
std::string SanitizeName(const std::string& name, const std::string& fallback = "Untitled");

} // namespace Files
