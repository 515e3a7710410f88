// Small text helpers shared by every subsystem: printf-style formatting, the quoted
// form used in error texts and flag messages, and the Unicode-aware trimming and
// case-insensitive comparison that the HTTP handlers rely on.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexlin::base {

// printf-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for an argument list that the caller has started (and will end).
std::string VFormat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// `s` between double quotes, with backslash escapes for quotes, backslashes, control
// characters, invalid UTF-8 bytes (\xNN) and non-printable code points (\uNNNN).
std::string Quote(std::string_view s);

// True for the Unicode white-space code points.
bool IsSpace(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Case-insensitive comparison under Unicode simple case folding, for the ASCII
// letters and the few non-ASCII code points that fold onto them.
bool EqualFold(std::string_view a, std::string_view b);

// ASCII lower-casing (HTTP header names and operation names are ASCII).
std::string AsciiLower(std::string_view s);

// Decimal integer: an optional "+" or "-" and one or more digits (leading zeros
// allowed) whose value fits in a signed 64-bit integer. Nothing else is accepted.
std::optional<int64_t> ParseDecimalInt64(std::string_view s);

// Decodes one UTF-8 code point from the front of `s`. Returns the code point and the
// number of bytes it used; an invalid sequence gives U+FFFD and a width of 1.
struct Rune {
  char32_t value;
  size_t width;
  bool valid;
};
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `c` to `out`.
void AppendRune(std::string& out, char32_t c);

}  // namespace vexlin::base
