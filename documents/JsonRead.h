#pragma once
// Small tolerant accessors shared by the document readers: a member of the
// wrong JSON type counts as absent, integers are a number's integer part,
// and clamps say what a NaN becomes.
#include "model/JsonValue.h"
#include "platform/NumConv.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace JsonRead {

// The member as a number, else the fallback (no other check).
inline double Number(const JsonValue& obj, const char* key, double fallback)
{
    const JsonValue& v = obj[key];
    return v.IsNumber() ? v.number : fallback;
}
inline float NumF(const JsonValue& obj, const char* key, float fallback)
{
    return (float)Number(obj, key, fallback);
}

// Clamps to lo..hi; a NaN becomes nanValue.
inline float ClampNaN(double v, float lo, float hi, float nanValue)
{
    if (std::isnan(v))
        return nanValue;
    return v < lo ? lo : (v > hi ? hi : (float)v);
}
// A number member clamped (NaN gives nanValue); absent or mistyped gives fallback.
inline float Clamped(const JsonValue& obj, const char* key, float fallback, float lo, float hi, float nanValue)
{
    const JsonValue& v = obj[key];
    return v.IsNumber() ? ClampNaN(v.number, lo, hi, nanValue) : fallback;
}

// The integer part of a number member, else the fallback.
inline int32_t Int(const JsonValue& obj, const char* key, int32_t fallback)
{
    const JsonValue& v = obj[key];
    return v.IsNumber() ? Num::ToInt<int32_t>(v.number) : fallback;
}
// The integer part held to lo..hi, else the fallback.
inline int32_t IntClamped(const JsonValue& obj, const char* key, int32_t fallback, int32_t lo, int32_t hi)
{
    const JsonValue& v = obj[key];
    return v.IsNumber() ? Num::ClampToInt<int32_t>(v.number, lo, hi) : fallback;
}

// A bool member when it is true or false, else the fallback.
inline bool Bool(const JsonValue& obj, const char* key, bool fallback) { return obj[key].BoolOr(fallback); }

// The member's text; empty when it is not a string.
inline const std::string& Text(const JsonValue& obj, const char* key)
{
    static const std::string s_empty;
    return obj[key].TextOr(s_empty);
}

// Copies text into a fixed field, cut to the field's size less one byte.
template <size_t N>
inline void TextInto(char (&dst)[N], const std::string& text)
{
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// A fixed text field up to its terminating zero byte.
template <size_t N>
inline std::string_view FieldText(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}

} // namespace JsonRead
