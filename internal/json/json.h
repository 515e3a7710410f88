// JSON values, the compact writer whose output clients compare byte for byte, and the
// reader of request bodies into records by fixed rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace vexlin::json {

struct Value;
using Array = std::vector<Value>;
// Objects keep their members in ascending byte order of key, as the writer emits them.
using Object = std::map<std::string, Value>;

struct Value {
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}

  // Copying and destruction work level by level instead of recursively, so that a
  // value nested as deeply as the reader allows (10000 levels) needs no more stack than
  // a flat one.
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();
};

// Compact JSON: no blanks, keys in ascending byte order, "<", ">", "&", U+2028 and
// U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029, invalid UTF-8 as U+FFFD,
// integers in decimal, doubles in the shortest form that reads back to the same value
// (plain notation from 1e-6 up to 1e21, exponent notation outside).
std::string Write(const Value& value);

// Reading a request body. The reader pulls bytes through `ChunkReader`, in chunks of
// up to 64 KiB, until one JSON value is complete, and then asks for no more; bytes after
// the value, in its last chunk or beyond, are never examined.
//
// A ChunkReader fills buf with up to size bytes and says how many it gave. The n bytes
// count even when eof or err is set: a value that completes within them is accepted,
// which lets a body limit refuse only a value that needs bytes beyond it. A chunk with
// n == 0 and neither eof nor err is simply followed by another read.
struct Chunk {
  size_t n = 0;
  bool eof = false;
  base::Error err;  // passed on unchanged as the read's error
};
using ChunkReader = std::function<Chunk(char* buf, size_t size)>;

// A record field bound to a caller variable.
struct Field {
  enum class Kind {
    kString,          // JSON string only
    kInt64,           // JSON integer lexeme (no fraction, no exponent) in the int64 range
    kObjectList,      // array whose elements are objects or null; numbers inside as doubles
    kOptionalString,  // JSON string only, into a std::optional<std::string> (null: absent)
  };
  std::string key;  // the JSON key
  Kind kind;
  // std::string*, int64_t*, std::vector<Value>* (null or Object) or
  // std::optional<std::string>*
  void* target;
  // When set, a value of another type marks it true instead of failing the record, so
  // that the caller answers for this field with a text of its own.
  bool* mistyped = nullptr;
};

struct ReadResult {
  base::Error err;          // none on success
  bool endOfInput = false;  // true when the input ended before any value ("EOF")
};

// Reads one value: an object whose members set the fields, or null, which sets none.
// Keys match a field's key exactly first, otherwise without regard to letter case;
// unmatched keys are ignored (their values must still be valid JSON); a later duplicate
// wins; a null member leaves a string or integer field unchanged and empties an object
// list. Strings are stored with each invalid UTF-8 byte replaced by U+FFFD. Arrays and
// objects may nest 10000 levels deep.
//
// The whole value is checked for syntax before a type fault is reported, so a syntax
// fault or a premature end wins over a type fault anywhere in the value; of several
// type faults the first is reported. On any error the targets may be partly set.
//
// Error texts (clients see them after a fixed prefix, so they are kept stable):
//   "EOF"                      the input ended before a value began (endOfInput is true)
//   "unexpected EOF"           the input ended inside the value
//   the ChunkReader's error    unchanged, when the value is not complete before it
//   "invalid character 'x' looking for beginning of value", "... after object key",
//   "... after object key:value pair", "... after array element", "... looking for
//   beginning of object key string", "... in string literal", "... in string escape
//   code", "... in \u hexadecimal character escape", "... in numeric literal",
//   "... in literal true (expecting 'r')"
//                              bad syntax, naming the offending byte (printable ASCII as
//                              itself, other bytes as \xNN and \t, \n, \r, \\, \')
//   "invalid \u escape: unpaired UTF-16 surrogate"
//   "exceeded max depth"       more than 10000 nested arrays and objects
//   "exponent out of range in numeric literal"  an exponent beyond 2147483647
//   "json: cannot unmarshal array into value of type object"  (top level not an object;
//                              also string, number, bool)
//   "json: cannot unmarshal string into field size of type int64"
//   "json: cannot unmarshal number 1.5 into field size of type int64"  (fraction,
//                              exponent or beyond the int64 range, with the number as sent)
//   "json: cannot unmarshal number into field op of type string"
//   "json: cannot unmarshal object into field extents of type array"
//   "json: cannot unmarshal number into field extents of type object"  (a list element)
//   "json: cannot unmarshal number 1e400 into field extents of type float64"
ReadResult ReadRecord(const ChunkReader& reader, const std::vector<Field>& fields);

}  // namespace vexlin::json
