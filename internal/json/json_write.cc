#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "internal/base/strings.h"
#include "internal/json/json.h"

namespace vexlin::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII that is written as it is.
bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void WriteString(std::string_view s, std::string& out) {
  out.push_back('"');
  while (!s.empty()) {
    size_t plain = 0;
    while (plain < s.size() && IsPlain(static_cast<unsigned char>(s[plain]))) ++plain;
    out.append(s.substr(0, plain));
    s.remove_prefix(plain);
    if (s.empty()) break;
    auto c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80) {
      base::Rune r = base::DecodeRune(s);
      if (!r.valid) {
        base::AppendRune(out, 0xFFFD);  // one replacement character per invalid byte
      } else if (r.value == 0x2028 || r.value == 0x2029) {
        // Line and paragraph separators end lines in JavaScript source.
        out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(0, r.width));
      }
      s.remove_prefix(r.width);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        // "<", ">" and "&" are escaped so that the text is safe inside HTML.
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    s.remove_prefix(1);
  }
  out.push_back('"');
}

// The number-to-string conversion of ECMAScript: the shortest digits that read back as
// the same double, in plain notation for magnitudes from 1e-6 up to (not including)
// 1e21 and in exponent notation ("1e+21", "1.5e-7") outside. Zero of either sign is "0".
void WriteDouble(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no form for them; input from JSON never holds them
    return;
  }
  if (d == 0) {
    out += '0';
    return;
  }
  if (d < 0) {
    out += '-';
    d = -d;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));  // skip the '.'
  int exp10 = 0;
  std::string_view expText = sci.substr(e + 1);
  if (expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);

  int k = static_cast<int>(digits.size());
  int n = exp10 + 1;  // the value is 0.digits times 10 to the n
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
}

// One array or object whose members are being written.
struct Open {
  const Array* array = nullptr;
  size_t index = 0;
  const Object* object = nullptr;
  Object::const_iterator member;
};

// Writes a scalar whole, or the opening bracket of a container, which it pushes.
void Begin(const Value& value, std::string& out, std::vector<Open>& open) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          char buf[24];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, end);
        } else if constexpr (std::is_same_v<T, double>) {
          WriteDouble(x, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          WriteString(x, out);
        } else if constexpr (std::is_same_v<T, Array>) {
          out.push_back('[');
          open.push_back(Open{.array = &x, .index = 0, .object = nullptr, .member = {}});
        } else {
          static_assert(std::is_same_v<T, Object>);
          out.push_back('{');
          open.push_back(Open{.array = nullptr, .index = 0, .object = &x, .member = x.begin()});
        }
      },
      value.v);
}

}  // namespace

// Iterative, with the open containers on a heap stack: values may nest 10000 deep.
std::string Write(const Value& value) {
  std::string out;
  std::vector<Open> open;
  Begin(value, out, open);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.array != nullptr) {
      if (top.index == top.array->size()) {
        out.push_back(']');
        open.pop_back();
        continue;
      }
      if (top.index > 0) out.push_back(',');
      const Value& next = (*top.array)[top.index++];
      Begin(next, out, open);  // may grow `open`; `top` is not used after this
    } else {
      if (top.member == top.object->end()) {
        out.push_back('}');
        open.pop_back();
        continue;
      }
      if (top.member != top.object->begin()) out.push_back(',');
      WriteString(top.member->first, out);  // std::map: ascending byte order
      out.push_back(':');
      const Value& next = (top.member++)->second;
      Begin(next, out, open);
    }
  }
  return out;
}

}  // namespace vexlin::json
