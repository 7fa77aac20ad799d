#pragma once
// Reads an AAF returned from the mix into the returned-session record: the
// first composition's name and start timecode, one entry per audio track and
// one clip per source clip on them, each traced down its mob chain to an
// audio file on this machine. Referenced media is looked for at its locator
// and beside the AAF; embedded media is written out as WAV into mediaFolder.
// Never throws; every problem becomes a line in session.messages.
#include "conform/reconform/AafImportSession.h"

#include <cstddef>
#include <string>
#include <string_view>

// True when the file opened and holds a composition. Sets session.path first.
bool ReadAAFSession(const std::string& path, const std::string& mediaFolder, AafImportSession& session);

namespace AAFSession {

// At most this many entries of the AAF's folder tree are indexed when media
// is looked for by file name.
constexpr size_t kMaxIndexEntries = 200000;
constexpr int kMaxIndexDepth = 4;
constexpr size_t kMaxEmbeddedNameBytes = 200;
constexpr int kMaxNameSuffix = 10000;
constexpr uint64_t kEssencePieceBytes = 1 << 20;

// A locator's text as a local path: "file:///", "file://localhost/" or
// "file://" taken off, a "/" put in front of what was a URI's absolute path,
// percent escapes decoded.
std::string UriToPath(std::string_view text);
// Whether a locator points at another machine (the locator text and its
// converted path).
bool IsNetworkLocation(std::string_view locator, std::string_view path);
// A name carrying a print token: "~TW" and eight Crockford base-32 letters.
bool HasPrintToken(std::string_view name);
// The last component of a path, lower-cased.
std::string LowerBase(std::string_view path);
// The file name embedded essence is written under (without the folder and
// before any "_N"): separators, ":" and control characters replaced, "." and
// ".." refused for the fallback, cut to kMaxEmbeddedNameBytes with ".wav".
std::string EmbeddedFileName(const std::string& sourceName, const std::string& fallback);
// UTF-32 (or UTF-16 code units in 32-bit cells) to UTF-8: surrogate pairs
// joined, an unpaired surrogate or a value above U+10FFFF as U+FFFD.
std::string WideToUtf8(const wchar_t* text, size_t count);
// UTF-8 to UTF-32 code points, four-byte sequences included; bytes that do not
// start a sequence with its bytes present become "?".
std::wstring Utf8ToWide(std::string_view text);

} // namespace AAFSession
