#pragma once
// Numbers as text, independent of the process locale, so cache keys and file
// formats built from formatted numbers stay stable whatever a library or the
// user's environment sets.
#include <string>
#include <string_view>

namespace Num {

// printf-style formatting in the C locale ("%g", "%.3f", "%02d" ...).
std::string CFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Same, into a caller's buffer; returns what snprintf returns.
int CFormatTo(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Shortest text that reads back to the same double ("0.1", "1e+300", "nan").
std::string ShortestDouble(double v);

// strtod in the C locale over the whole of text (leading/trailing blanks allowed).
// Returns false and leaves out untouched when text is not one number.
bool ParseDouble(std::string_view text, double& out);

// Like strtod: reads the longest number prefix of text in the C locale and
// reports how many characters it used (0 when none).
double StrToD(const char* text, const char** end);

// Decimal integer of the whole text, bounded to the type's range.
bool ParseInt64(std::string_view text, long long& out);

} // namespace Num
