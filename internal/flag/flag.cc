/*
 * Parses command-line arguments into variables registered beforehand. Registration stores a kind,
 * an untyped pointer and the default's text in a map ordered by name. Parse splits each argument
 * into name and value and passes the value to Set, which chooses the parser by kind and writes
 * through the pointer. Failures leave through Fail, which prints the message and then the usage
 * listing. Values are stored as parsing goes, so flags ahead of a faulty one keep their new
 * values.
 */
#include "internal/flag/flag.h"

#include "internal/base/strings.h"

namespace vexlin::flag {

// Leaves `value` untouched when the spelling is not accepted.
bool ParseBool(const std::string& s, bool* value) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *value = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *value = false;
    return true;
  }
  return false;
}

namespace {

// Underscores are allowed only between digits, or between a base prefix and a digit.
bool UnderscoresOK(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // '^' marks the start, '0' a digit or base prefix, '_' an underscore, '!' other.
  char saw = '^';
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0') {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "0X" and "0x" are treated
    // alike.
    char p = static_cast<char>(s[i + 1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      hex = p == 'x';
      i += 2;
      // Counting the prefix as a digit is what lets "0x_1F" through.
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore needs a digit or prefix right before it: "_1" fails at its first character,
      // "1__0" at the second underscore.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", is caught only here.
  return saw != '_';
}

}  // namespace

bool ParseInt64WithBase(const std::string& s0, int64_t* value, bool* outOfRange) {
  *outOfRange = false;
  // The view is trimmed while `s0` stays whole, because UnderscoresOK reads the sign and prefix
  // itself.
  std::string_view s = s0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. "0x" alone therefore goes to the octal branch,
    // where 'x' has the value 33 and is refused, while "0" becomes an empty digit string and
    // yields 0.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  bool overflow = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    char lower = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      d = static_cast<unsigned>(lower - 'a' + 10);
    } else {
      return false;
    }
    // Refuses digits too large for the base, such as the 8 in "08", and letters outside
    // hexadecimal.
    if (d >= base) return false;
    // After an overflow the loop still checks the remaining characters, so a malformed number is
    // reported as a parse error, not as out of range.
    if (overflow) continue;
    // Tests whether n * base + d would exceed 64 bits without computing it. In base 10, n =
    // 1844674407370955161 can still take a 5, giving UINT64_MAX, but not a 6.
    if (n > (UINT64_MAX - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoresOK(s0)) return false;
  // The negative side reaches one further, to 2^63. The unsigned 0 - n below then gives 2^63
  // again, which converts to INT64_MIN without a signed negation that would overflow.
  uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (overflow || n > limit) {
    *outOfRange = true;
    return false;
  }
  *value = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

FlagSet::FlagSet(std::string program, std::ostream& out)
    : program_(std::move(program)), out_(out) {}

void FlagSet::String(std::string* target, const std::string& name, const std::string& usage,
                     bool showDefault) {
  // The default's text is taken now, so the listing shows the value at registration even after
  // Parse has changed the target. Registering a name again replaces the earlier entry.
  flags_[name] = Flag{Kind::kString, target, usage, *target, showDefault};
}

void FlagSet::Int64(int64_t* target, const std::string& name, const std::string& usage) {
  flags_[name] = Flag{Kind::kInt64, target, usage, std::to_string(*target), true};
}

void FlagSet::Bool(bool* target, const std::string& name, const std::string& usage) {
  flags_[name] = Flag{Kind::kBool, target, usage, *target ? "true" : "false", true};
}

// The casts rely on each registration method pairing its kind with the matching pointer type. On
// failure the target keeps its old value.
bool FlagSet::Set(Flag& flag, const std::string& value, std::string* reason) {
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = value;
      return true;
    case Kind::kBool:
      if (!ParseBool(value, static_cast<bool*>(flag.target))) {
        *reason = "parse error";
        return false;
      }
      return true;
    case Kind::kInt64: {
      bool outOfRange = false;
      if (!ParseInt64WithBase(value, static_cast<int64_t*>(flag.target), &outOfRange)) {
        *reason = outOfRange ? "value out of range" : "parse error";
        return false;
      }
      return true;
    }
  }
  return false;
}

Outcome FlagSet::Fail(const std::string& message) {
  out_ << message << "\n";
  PrintUsage();
  return Outcome::kBadSyntax;
}

Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument or a lone "-" also counts as a non-flag and ends parsing.
    if (s.size() < 2 || s[0] != '-') return Outcome::kOk;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) return Outcome::kOk;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits, so "-text=a=b" gives the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a registered flag named "h" or "help" takes
      // precedence.
      if (name == "help" || name == "h") {
        PrintUsage();
        return Outcome::kHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    std::string reason;
    if (flag.kind == Kind::kBool) {
      if (!hasValue) value = "true";
      if (!Set(flag, value, &reason)) {
        return Fail(base::Format("invalid boolean value %s for -%s: %s", base::Quote(value).c_str(),
                                 name.c_str(), reason.c_str()));
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      // The next argument is taken whatever it looks like, even with a leading dash.
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return Fail("flag needs an argument: -" + name);
    if (!Set(flag, value, &reason)) {
      return Fail(base::Format("invalid value %s for flag -%s: %s", base::Quote(value).c_str(),
                               name.c_str(), reason.c_str()));
    }
  }
  return Outcome::kOk;
}

void FlagSet::PrintUsage() const {
  std::string text = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name;
    if (flag.kind == Kind::kString) text += " string";
    if (flag.kind == Kind::kInt64) text += " int";
    text += "\n    \t" + flag.usage;
    // Empty, 0 and false defaults are left out of the listing.
    bool zero = (flag.kind == Kind::kString && flag.defaultText.empty()) ||
                (flag.kind == Kind::kInt64 && flag.defaultText == "0") ||
                (flag.kind == Kind::kBool && flag.defaultText == "false");
    if (flag.showDefault && !zero) {
      if (flag.kind == Kind::kString) {
        text += " (default " + base::Quote(flag.defaultText) + ")";
      } else {
        text += " (default " + flag.defaultText + ")";
      }
    }
    text += "\n";
  }
  out_ << text;
  out_.flush();
}

}  // namespace vexlin::flag
