#pragma once
// The three short texts the Library tab shows beside a library's name: file
// counts per channel layout, and a one-line summary of count, spectral balance,
// envelope and dominant topics. Computed from the records alone.
#include <cstddef>
#include <string>

struct SFXLibrary;

// Rewrites layoutSummary and summary, and topics when the library has files.
void BuildLibrarySummary(SFXLibrary& library);
// The first step alone: clears summary, rewrites layoutSummary.
void BuildLayoutSummary(SFXLibrary& library);
// A file count with thousands separators: 999, 1,000, 1,234,567.
std::string FormatFileCount(size_t n);
