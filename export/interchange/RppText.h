#pragma once
// The text forms every name, number and time of a written REAPER project
// goes through, so the whole file follows one set of rules whatever the
// process locale. Pure functions; any thread.
#include <string>

// A name or path as one REAPER token: tabs and line breaks become blanks; a
// text without blanks that does not begin with a quote character, "#" or ";"
// stays bare, others are enclosed in the first of ", ' and ` they do not
// contain (all three: backticks become single quotes inside backticks).
std::string RppQuote(std::string text);

// A gain or other number of general size: "%.7g", or up to 9 fixed decimals
// where that would print an exponent.
std::string RppGain(double value);

// A fixed-point number with trailing zeros (and a bare ".") removed; "-0"
// reads "0". Values that are not finite are written as "0".
std::string RppFixed(double value, int decimals);

// Seconds snapped to whole samples of rate (halves away from zero) with up
// to 10 decimals; unsnapped when rate is not above 0.
std::string RppTime(double seconds, int rate);

// A file name without its ".wav" ending (lower case, exact), unless that is
// all it is.
std::string RppStem(const std::string& name);
