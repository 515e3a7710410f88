#include "internal/json/syntax_fault.h"

#include "internal/base/strings.h"

namespace vexlin::json {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}

// The byte between single quotes: printable ASCII as itself, a few common escapes, and
// \xNN for anything else (other control bytes, bytes of multi-byte UTF-8).
std::string QuoteByte(char c) {
  auto b = static_cast<unsigned char>(c);
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    default:
      if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
      return base::Format("'\\x%02x'", b);
  }
}

// The literal that a bare token beginning with `first` must spell, or empty.
std::string_view LiteralFor(char first) {
  switch (first) {
    case 't':
      return "true";
    case 'f':
      return "false";
    case 'n':
      return "null";
    default:
      return {};
  }
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void SyntaxTracker::Advance(std::string_view accepted) {
  for (char c : accepted) {
    if (inString_) {
      if (hexLeft_ > 0) {
        --hexLeft_;
      } else if (escape_) {
        escape_ = false;
        if (c == 'u') {
          hexLeft_ = 4;
          escapeU_ = offset_;
        }
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      lastSignificant_ = c;
    } else if (IsJsonSpace(c)) {
      tokenLength_ = 0;
    } else if (c == '"' || IsStructural(c)) {
      inString_ = c == '"';
      lastSignificant_ = c;
      tokenLength_ = 0;
    } else {
      if (tokenLength_ == 0) tokenFirst_ = c;
      ++tokenLength_;
      tokenLast_ = c;
      lastSignificant_ = c;
    }
    ++offset_;
  }
}

// The first byte that is not a hex digit in the \u escape that the parser refused at
// `chunk[at]`. When the whole escape is in one chunk, the parser checks its four digits
// at once and reports a position between the escape's "u" and its last digit, not the
// offending digit; otherwise it reports the offending digit itself.
char SyntaxTracker::BadHexDigit(std::string_view chunk, size_t at) const {
  size_t chunkStart = offset_ - at;  // Advance has followed chunk[0, at)
  size_t u;
  if (escape_ && chunk[at] == 'u') {
    u = at;
  } else if (hexLeft_ > 0 && escapeU_ >= chunkStart) {
    u = escapeU_ - chunkStart;
  } else {
    return chunk[at];
  }
  for (size_t i = u + 1; i <= u + 4 && i < chunk.size(); ++i) {
    if (!IsHexDigit(chunk[i])) return chunk[i];
  }
  return chunk[at];
}

std::string SyntaxTracker::Describe(const boost::json::error_code& code, std::string_view chunk,
                                    size_t at, const Nesting& nesting) const {
  namespace bj = boost::json;
  if (code == bj::error::too_deep) return "exceeded max depth";
  if (code == bj::error::exponent_overflow) return "exponent out of range in numeric literal";

  if (inString_) {
    // The parser reports a \u escape that is a surrogate without its partner under
    // different codes and positions depending on how the input was chunked; past the
    // four digits of an escape, a hex-digit fault is such a surrogate.
    if (code == bj::error::illegal_leading_surrogate ||
        code == bj::error::illegal_trailing_surrogate ||
        (code == bj::error::expected_hex_digit && hexLeft_ == 0 && !escape_)) {
      return "invalid \\u escape: unpaired UTF-16 surrogate";
    }
  }
  if (at >= chunk.size()) return "json: " + code.message();  // not seen: faults name a byte
  std::string_view rest = chunk.substr(at);
  std::string what = "invalid character " + QuoteByte(rest[0]) + " ";

  if (inString_) {
    if (code == bj::error::expected_hex_digit) {
      return "invalid character " + QuoteByte(BadHexDigit(chunk, at)) +
             " in \\u hexadecimal character escape";
    }
    if (escape_) return what + "in string escape code";
    return what + "in string literal";
  }

  // A bare token cut short: the parser stops at the first byte that cannot continue it.
  if (tokenLength_ > 0) {
    std::string_view literal = LiteralFor(tokenFirst_);
    if (!literal.empty() && tokenLength_ < literal.size()) {
      return what + "in literal " + std::string(literal) + " (expecting " +
             QuoteByte(literal[tokenLength_]) + ")";
    }
    bool number = tokenFirst_ == '-' || (tokenFirst_ >= '0' && tokenFirst_ <= '9');
    if (number && (tokenLast_ == '-' || tokenLast_ == '+' || tokenLast_ == '.' ||
                   tokenLast_ == 'e' || tokenLast_ == 'E')) {
      return what + "in numeric literal";
    }
  }

  const char* beginValue = "looking for beginning of value";
  const char* beginKey = "looking for beginning of object key string";
  const char* context = beginValue;
  switch (nesting.container) {
    case Nesting::Container::kTop:
      break;
    case Nesting::Container::kObject:
      if (nesting.afterKey) {
        context = lastSignificant_ == ':' ? beginValue : "after object key";
      } else if (nesting.afterValue) {
        context = lastSignificant_ == ',' ? beginKey : "after object key:value pair";
      } else {
        context = beginKey;
      }
      break;
    case Nesting::Container::kArray:
      if (nesting.afterValue && lastSignificant_ != ',') context = "after array element";
      break;
  }

  // A literal that does not spell out is refused at its first byte when the whole of it
  // is at hand; name the byte where it goes wrong, as when it arrives byte by byte.
  std::string_view literal = LiteralFor(rest[0]);
  if (context == beginValue && !literal.empty()) {
    for (size_t i = 1; i < literal.size() && i < rest.size(); ++i) {
      if (rest[i] != literal[i]) {
        return "invalid character " + QuoteByte(rest[i]) + " in literal " + std::string(literal) +
               " (expecting " + QuoteByte(literal[i]) + ")";
      }
    }
  }
  return what + context;
}

}  // namespace vexlin::json
