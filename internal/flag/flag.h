// The command-line flag parser. Its syntax, usage listing and error texts are part of
// the agent's interface (operators' scripts parse them), so they are fixed here:
//
//   -name=value, -name value, --name=value, --name value; a boolean flag takes a value
//   only in the "=" form; parsing stops at "--" or at the first non-flag argument.
//
// A FlagSet binds each flag to a caller-owned variable, which must outlive the set.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace vexlin::flag {

// What Parse found.
enum class Outcome {
  kOk,         // every flag parsed; run on
  kHelp,       // -h or -help given: the usage listing was written; exit with status 0
  kBadSyntax,  // an error line and the usage listing were written; exit with status 2
};

class FlagSet {
 public:
  // `program` is the program path as invoked (shown in "Usage of %s:"); messages go to
  // `out`.
  FlagSet(std::string program, std::ostream& out);

  // Registers a flag bound to `*target`, whose current value becomes the default.
  // `showDefault` false keeps the default out of the usage listing (for secrets).
  void String(std::string* target, const std::string& name, const std::string& usage,
              bool showDefault = true);
  void Int64(int64_t* target, const std::string& name, const std::string& usage);
  void Bool(bool* target, const std::string& name, const std::string& usage);

  // Parses `args` (the arguments after the program name).
  Outcome Parse(const std::vector<std::string>& args);

  // Writes "Usage of <program>:" and one entry per flag in name order.
  void PrintUsage() const;

 private:
  enum class Kind { kString, kInt64, kBool };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    std::string defaultText;  // the default as the listing shows it
    bool showDefault;
  };

  // Applies `value` to the flag; returns the reason text on failure.
  static bool Set(Flag& flag, const std::string& value, std::string* reason);
  Outcome Fail(const std::string& message);

  std::string program_;
  std::ostream& out_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the listing is
};

// Parses a boolean the way the flag and the environment accept it: 1, t, T, TRUE,
// true, True, 0, f, F, FALSE, false, False.
bool ParseBool(const std::string& s, bool* value);

// Parses a signed 64-bit integer with an optional sign and a base prefix (0x, 0o, 0b
// or a bare leading 0 for octal), allowing single underscores between digits.
// Returns false with `*outOfRange` set when the value does not fit.
bool ParseInt64WithBase(const std::string& s, int64_t* value, bool* outOfRange);

}  // namespace vexlin::flag
