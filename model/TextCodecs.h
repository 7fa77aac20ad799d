#pragma once
// Small codecs shared by the file formats: fields of tab-separated text files,
// Base64 for text embedded in delivered audio, the iXML chunk of a sound file
// and one element's text out of that XML. Bad input gives an empty result (or,
// for TSV, the text with unknown escapes left in place); nothing throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

typedef struct sf_private_tag SNDFILE;

// Largest iXML chunk that is read; a larger one is refused with a console line.
constexpr uint32_t kIXMLReadCap = 1048576;

// The text without leading and trailing blanks and tabs.
std::string TrimBlanks(std::string_view text);

// Tab, line feed, carriage return and backslash become \t \n \r \\; nothing
// else changes, so an escaped field never holds a tab or a line break.
std::string TsvEscape(std::string_view field);
// Reverses TsvEscape; a backslash before any other byte (or at the end) stays.
std::string TsvUnescape(std::string_view text);

// RFC 4648 Base64 with padding and no line breaks.
std::string Base64Encode(const void* data, size_t count);
// Skips line breaks, blanks and '=' anywhere; any other byte outside the
// alphabet gives an empty result.
std::vector<uint8_t> Base64Decode(std::string_view text);

// Every byte of the file's iXML chunk (trailing NULs included); empty when the
// chunk is absent, empty, unreadable or over kIXMLReadCap.
std::string ReadIXMLChunk(SNDFILE* file);

// Text of the first <name>...</name> (the opening tag exactly, no attributes)
// with the five predefined entities decoded; empty when absent.
std::string XmlTagValue(std::string_view xml, std::string_view name);
