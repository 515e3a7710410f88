/*
 * Quoting, trimming and case-insensitive comparison walk their input through DecodeRune, which
 * uses at least one byte of any non-empty input, so their loops end even on broken UTF-8. They
 * treat an invalid byte differently: quoting escapes it, trimming stops at it, and comparison sees
 * U+FFFD. Integer parsing and ASCII lower-casing look at single bytes instead.
 */
#include "internal/base/strings.h"

#include <cstdarg>
#include <cstdio>

namespace vexlin::base {

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  // The measuring pass uses up the list it is given, so it gets a copy and `args` stays fresh for
  // the pass that writes.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  // A formatting failure (negative) gives an empty string, just as an empty result does.
  if (n > 0) {
    // The extra byte is for the terminator vsnprintf writes and is cut off afterwards: "abc" needs
    // 4 bytes and ends as a string of 3.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VFormat(format, args);
  va_end(args);
  return out;
}

Rune DecodeRune(std::string_view s) {
  // Width 0 occurs only here, so a caller that advances by the width must test for empty input
  // first.
  if (s.empty()) return {0xFFFD, 0, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F);
  };
  // Lead bytes C0 and C1 are excluded because they could only spell ASCII in two bytes. C3 A9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | at(1), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Refuses overlong forms and surrogates, which have the right byte pattern: E0 80 80 would
    // give 0 and ED A0 80 would give 0xD800. Both fall through to the invalid result.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // The upper bound matters for lead byte F4: F4 90 80 80 would give 0x110000, past the last
    // code point.
    if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4, true};
  }
  return {0xFFFD, 1, false};
}

// The ranges only choose the encoded length; the caller must pass a valid code point that is not a
// surrogate.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops short of U+200B, the zero-width space, which does not count as white
      // space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Code points that are not shown literally in quoted text: controls, format
// characters, separators other than the ASCII space, and private-use code points.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c >= 0x80 && c <= 0xA0) return false;
  if (c == 0xAD || c == 0x1680 || c == 0x180E || c == 0x061C || c == 0x06DD || c == 0x070F) {
    return false;
  }
  if (c >= 0x600 && c <= 0x605) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if (c == 0xFFFE || c == 0xFFFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!r.valid) {
      // Only one byte is consumed, so what follows a broken lead byte is decoded afresh: E2 41
      // becomes \xe2A.
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrintable(c)) {
      out.append(s.substr(0, r.width));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else if (c < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
          }
      }
    }
    s.remove_prefix(r.width);
  }
  out.push_back('"');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!r.valid || !IsSpace(r.value)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Find the start of the last code point.
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    Rune r = DecodeRune(s.substr(i));
    // The code point must reach exactly to the end. In a space followed by a stray 80 byte, the
    // step back lands on the space, whose width 1 is not 2, so nothing is trimmed.
    if (!r.valid || r.width != s.size() - i || !IsSpace(r.value)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

namespace {

// The simple case fold of `c` onto a canonical form good enough for comparing with
// ASCII words: ASCII letters lower-cased, and the Kelvin sign and the long s, which
// fold onto ASCII letters.
char32_t FoldRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c == 0x212A) return 'k';
  if (c == 0x017F) return 's';
  if (c == 0x212B) return 0xE5;
  // U+00D7, the multiplication sign, sits among the Latin-1 capitals but has no lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  return c;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Rune ra = DecodeRune(a);
    Rune rb = DecodeRune(b);
    if (ra.value != rb.value && FoldRune(ra.value) != FoldRune(rb.value)) return false;
    // Each side advances by its own width, since matching code points can differ in length: the
    // Kelvin sign takes three bytes, "k" one.
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  return a.empty() && b.empty();
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::optional<int64_t> ParseDecimalInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The negative range reaches one further, so the magnitude 2^63 is allowed only after a minus
  // sign.
  uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot overflow. With 922337203685477580 read and a
    // positive limit, a final 7 passes, while 8 lowers the bound to 922337203685477579 and is
    // refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Negating while unsigned lets 2^63 become INT64_MIN without signed overflow.
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

}  // namespace vexlin::base
