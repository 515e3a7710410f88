// Describes where in a JSON text the parser found a syntax fault, in the words clients
// see after "invalid descriptor: " or "invalid patch body: ". The parser only reports a
// position and a coarse code; the tracker follows the accepted bytes just far enough
// (inside a string or not, the bare token in progress, the last significant byte) to
// name the offending byte and the context the same way however the input was chunked.
#pragma once

#include <boost/json/error.hpp>
#include <string>
#include <string_view>

namespace vexlin::json {

// Where the parser stands in the nesting of arrays and objects, from its events.
struct Nesting {
  enum class Container { kTop, kObject, kArray };
  Container container = Container::kTop;
  bool afterKey = false;    // a key of the innermost object has been read, its value not
  bool afterValue = false;  // a complete value is the last thing in the innermost container
};

class SyntaxTracker {
 public:
  // Follows bytes that the parser has accepted.
  void Advance(std::string_view accepted);

  // True once any byte other than JSON white space has been accepted.
  bool SawValue() const { return lastSignificant_ != 0 || inString_ || tokenLength_ > 0; }

  // The text of the fault `code` that the parser reports at `chunk[at]`, with the bytes
  // before it accepted through Advance.
  std::string Describe(const boost::json::error_code& code, std::string_view chunk, size_t at,
                       const Nesting& nesting) const;

 private:
  char BadHexDigit(std::string_view chunk, size_t at) const;

  bool inString_ = false;
  bool escape_ = false;       // the previous byte was an escaping backslash in a string
  int hexLeft_ = 0;           // hex digits still to come in a \u escape
  size_t escapeU_ = 0;        // offset of the "u" of the last \u escape
  size_t offset_ = 0;         // bytes accepted so far
  char lastSignificant_ = 0;  // the last byte outside white space; 0 before any
  char tokenFirst_ = 0;       // the first byte of the bare token (number or literal)
  size_t tokenLength_ = 0;    // bytes of that token just before the fault; 0 when none
  char tokenLast_ = 0;        // its last byte
};

}  // namespace vexlin::json
