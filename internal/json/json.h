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
};

// Compact JSON: no blanks, keys in ascending byte order, "<", ">", "&", U+2028 and
// U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029, invalid UTF-8 as U+FFFD,
// integers in decimal, doubles in the shortest form that reads back to the same value
// (plain notation from 1e-6 up to 1e21, exponent notation outside).
std::string Write(const Value& value);

// Reading a request body. The reader pulls bytes through `ChunkReader` until one JSON
// value is complete and never reads beyond what it needs (what follows the value is
// neither read nor checked).
struct Chunk {
  size_t n = 0;
  bool eof = false;
  base::Error err;  // passed on unchanged as the read's error
};
using ChunkReader = std::function<Chunk(char* buf, size_t size)>;

// A record field bound to a caller variable.
struct Field {
  enum class Kind {
    kString,      // JSON string only
    kInt64,       // JSON integer lexeme (no fraction, no exponent) in the int64 range
    kObjectList,  // array whose elements are objects or null; numbers inside as doubles
  };
  std::string key;  // the JSON key
  Kind kind;
  void* target;     // std::string*, int64_t* or std::vector<Value>* (null or Object)
};

struct ReadResult {
  base::Error err;          // none on success
  bool endOfInput = false;  // true when the input ended before any value ("EOF")
};

// Reads one value: an object whose members set the fields, or null, which sets none.
// Keys match a field's key exactly first, otherwise without regard to letter case;
// unmatched keys are ignored; a later duplicate wins; a null member leaves the field.
// Any other value, a wrong member type, bad syntax or a truncated value is an error.
ReadResult ReadRecord(const ChunkReader& reader, const std::vector<Field>& fields);

}  // namespace vexlin::json
