#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "internal/base/strings.h"
#include "internal/json/json.h"
#include "internal/json/syntax_fault.h"

namespace vexlin::json {
namespace {

namespace bj = boost::json;

constexpr size_t kChunkSize = 64 * 1024;
// Arrays and objects nest at most this deep; one level more is a syntax fault.
constexpr size_t kMaxDepth = 10000;

// The input with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  std::string out(s.substr(0, i));
  s.remove_prefix(i);
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (r.valid) {
      out.append(s.substr(0, r.width));
    } else {
      base::AppendRune(out, 0xFFFD);
    }
    s.remove_prefix(r.width);
  }
  return out;
}

bool IsIntegerLexeme(std::string_view lexeme) {
  return lexeme.find_first_of(".eE") == std::string_view::npos;
}

// A JSON number as a double, correctly rounded; false when it is beyond the double
// range. (The parser's own conversion is not always correctly rounded.)
bool ParseDouble(std::string_view lexeme, double& out) {
  auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), out);
  if (ec == std::errc()) return true;
  // from_chars refuses underflow as well as overflow; strtod (the process never leaves
  // the "C" locale) rounds underflow to zero or a subnormal and overflow to infinity.
  std::string copy(lexeme);
  out = std::strtod(copy.c_str(), nullptr);
  return !std::isinf(out);
}

// The parser's handler: sets the record's fields from the events of one JSON value.
// Type faults are recorded (the first one counts) and reading goes on, so that the
// syntax of the whole value is checked before a type fault is reported.
class RecordHandler {
 public:
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);

  explicit RecordHandler(const std::vector<Field>& fields) : fields_(fields) {}

  const base::Error& TypeFault() const { return typeFault_; }
  const Nesting& CurrentNesting() const { return nesting_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    BeginContainer(true);
    return true;
  }
  bool on_object_end(size_t, bj::error_code&) {
    EndContainer();
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    BeginContainer(false);
    return true;
  }
  bool on_array_end(size_t, bj::error_code&) {
    EndContainer();
    return true;
  }

  bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
    if (WantsKey()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    nesting_.afterKey = true;
    nesting_.afterValue = false;
    if (!WantsKey()) return true;
    text_.append(s.data(), s.size());
    Frame& top = frames_.back();
    if (top.kind == Frame::kRecord) {
      top.field = Select(text_);
    } else {
      top.key = ValidUtf8(text_);
    }
    text_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
    if (WantsText()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, size_t, bj::error_code&) {
    if (WantsText()) text_.append(s.data(), s.size());
    Scalar(kString);
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (WantsText()) text_.append(s.data(), s.size());
    return true;
  }
  // The three number events differ only in the parser's own conversion; the rules work
  // on the number as it was written.
  bool on_int64(int64_t, bj::string_view s, bj::error_code&) { return Number(s); }
  bool on_uint64(uint64_t, bj::string_view s, bj::error_code&) { return Number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return Number(s); }

  bool on_bool(bool b, bj::error_code&) {
    bool_ = b;
    Scalar(kBool);
    return true;
  }
  bool on_null(bj::error_code&) {
    Scalar(kNull);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  enum ScalarKind { kNull, kBool, kNumber, kString };

  // One open array or object.
  struct Frame {
    enum Kind {
      kRecord,  // the top-level object
      kSkip,    // a value no field takes, or one already refused
      kList,    // the array of an object-list field
      kObject,  // an object being built (a list element or nested inside one)
      kArray,   // an array being built inside a list element
    };
    Kind kind = kSkip;
    bool isObject = false;
    const Field* field = nullptr;  // kRecord: the field the last key selected; kList: its own
    Value built;                   // kList, kObject, kArray: the container so far
    std::string key;               // kObject: the last key
  };

  static const char* KindName(ScalarKind kind) {
    switch (kind) {
      case kNull:
        return "null";
      case kBool:
        return "bool";
      case kNumber:
        return "number";
      case kString:
        return "string";
    }
    return "value";
  }

  static const char* TypeName(Field::Kind kind) {
    switch (kind) {
      case Field::Kind::kString:
      case Field::Kind::kOptionalString:
        return "string";
      case Field::Kind::kInt64:
        return "int64";
      case Field::Kind::kObjectList:
        return "array";
    }
    return "value";
  }

  // A key selects the field whose key it equals; failing that, the field whose key it
  // equals without regard to letter case.
  const Field* Select(std::string_view key) const {
    for (const Field& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const Field& f : fields_) {
      if (base::EqualFold(f.key, key)) return &f;
    }
    return nullptr;
  }

  void Refuse(const char* what, const std::string& where) {
    if (!typeFault_) {
      typeFault_ =
          base::Error::New("json: cannot unmarshal " + std::string(what) + " into " + where);
    }
  }
  void RefuseField(const char* what, const Field& field, const char* type) {
    if (field.mistyped != nullptr) {
      *field.mistyped = true;
      return;
    }
    Refuse(what, "field " + field.key + " of type " + type);
  }

  // True when the text of the current string or number matters to the record.
  bool WantsText() const {
    if (frames_.empty()) return false;
    const Frame& top = frames_.back();
    switch (top.kind) {
      case Frame::kRecord:
        return top.field != nullptr;
      case Frame::kSkip:
      case Frame::kList:
        return false;
      case Frame::kObject:
      case Frame::kArray:
        return true;
    }
    return false;
  }
  bool WantsKey() const {
    return !frames_.empty() &&
           (frames_.back().kind == Frame::kRecord || frames_.back().kind == Frame::kObject);
  }

  void Push(Frame::Kind kind, bool isObject, const Field* field = nullptr) {
    Frame& f = frames_.emplace_back();
    f.kind = kind;
    f.isObject = isObject;
    f.field = field;
    if (kind == Frame::kList || kind == Frame::kArray) f.built = Array();
    if (kind == Frame::kObject) f.built = Object();
  }

  void BeginContainer(bool isObject) {
    const char* what = isObject ? "object" : "array";
    if (frames_.empty()) {
      if (isObject) {
        Push(Frame::kRecord, true);
      } else {
        Refuse(what, "value of type object");
        Push(Frame::kSkip, false);
      }
    } else {
      Frame& top = frames_.back();
      switch (top.kind) {
        case Frame::kRecord:
          if (top.field == nullptr) {
            Push(Frame::kSkip, isObject);
          } else if (top.field->kind == Field::Kind::kObjectList && !isObject) {
            Push(Frame::kList, false, top.field);
          } else {
            RefuseField(what, *top.field, TypeName(top.field->kind));
            Push(Frame::kSkip, isObject);
          }
          break;
        case Frame::kSkip:
          Push(Frame::kSkip, isObject);
          break;
        case Frame::kList:
          if (isObject) {
            Push(Frame::kObject, true);
          } else {
            RefuseField(what, *top.field, "object");
            Push(Frame::kSkip, false);
          }
          break;
        case Frame::kObject:
        case Frame::kArray:
          Push(isObject ? Frame::kObject : Frame::kArray, isObject);
          break;
      }
    }
    nesting_.container = isObject ? Nesting::Container::kObject : Nesting::Container::kArray;
    nesting_.afterKey = false;
    nesting_.afterValue = false;
  }

  void EndContainer() {
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    if (done.kind == Frame::kList) {
      *static_cast<std::vector<Value>*>(done.field->target) =
          std::move(std::get<Array>(done.built.v));
    } else if (done.kind == Frame::kObject || done.kind == Frame::kArray) {
      Deliver(std::move(done.built));
    }
    nesting_.container = frames_.empty()           ? Nesting::Container::kTop
                         : frames_.back().isObject ? Nesting::Container::kObject
                                                   : Nesting::Container::kArray;
    ValueDone();
  }

  void ValueDone() {
    nesting_.afterKey = false;
    nesting_.afterValue = true;
  }

  // A built value for the innermost frame, which is a list or a container being built.
  void Deliver(Value value) {
    Frame& top = frames_.back();
    if (top.kind == Frame::kObject) {
      std::get<Object>(top.built.v).insert_or_assign(std::move(top.key), std::move(value));
      top.key.clear();
    } else {
      std::get<Array>(top.built.v).push_back(std::move(value));
    }
  }

  bool Number(bj::string_view s) {
    if (WantsText()) text_.append(s.data(), s.size());
    Scalar(kNumber);
    return true;
  }

  // A complete string, number, bool or null; for strings and numbers the text is in
  // text_ when WantsText() held.
  void Scalar(ScalarKind kind) {
    ValueDone();
    if (frames_.empty()) {
      if (kind != kNull) Refuse(KindName(kind), "value of type object");
      return;
    }
    Frame& top = frames_.back();
    switch (top.kind) {
      case Frame::kRecord:
        if (top.field != nullptr) SetField(*top.field, kind);
        break;
      case Frame::kSkip:
        break;
      case Frame::kList:
        if (kind == kNull) {
          Deliver(Value(nullptr));
        } else {
          RefuseField(KindName(kind), *top.field, "object");
        }
        break;
      case Frame::kObject:
      case Frame::kArray:
        BuildScalar(kind);
        break;
    }
    text_.clear();
  }

  void SetField(const Field& field, ScalarKind kind) {
    if (kind == kNull) {
      // Null leaves a field as it was; an object list it empties, as a later member
      // replaces an earlier one.
      if (field.kind == Field::Kind::kObjectList) {
        static_cast<std::vector<Value>*>(field.target)->clear();
      }
      return;
    }
    switch (field.kind) {
      case Field::Kind::kString:
        if (kind == kString) {
          *static_cast<std::string*>(field.target) = ValidUtf8(text_);
        } else {
          RefuseField(KindName(kind), field, "string");
        }
        return;
      case Field::Kind::kInt64: {
        if (kind != kNumber) {
          RefuseField(KindName(kind), field, "int64");
          return;
        }
        int64_t n = 0;
        const char* end = text_.data() + text_.size();
        auto [ptr, ec] = std::from_chars(text_.data(), end, n);
        if (!IsIntegerLexeme(text_) || ec != std::errc() || ptr != end) {
          RefuseField(("number " + text_).c_str(), field, "int64");
          return;
        }
        *static_cast<int64_t*>(field.target) = n;
        return;
      }
      case Field::Kind::kObjectList:
        RefuseField(KindName(kind), field, "array");
        return;
      case Field::Kind::kOptionalString:
        if (kind == kString) {
          *static_cast<std::optional<std::string>*>(field.target) = ValidUtf8(text_);
        } else {
          RefuseField(KindName(kind), field, "string");
        }
        return;
    }
  }

  // A scalar inside a list element; numbers become doubles, whatever their form.
  void BuildScalar(ScalarKind kind) {
    switch (kind) {
      case kNull:
        Deliver(Value(nullptr));
        return;
      case kBool:
        Deliver(Value(bool_));
        return;
      case kString:
        Deliver(Value(ValidUtf8(text_)));
        return;
      case kNumber: {
        double d = 0;
        if (!ParseDouble(text_, d)) {
          Refuse(("number " + text_).c_str(), "field " + ListField().key + " of type float64");
          d = 0;
        }
        Deliver(Value(d));
        return;
      }
    }
  }

  // The object-list field that the values being built belong to.
  const Field& ListField() const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (it->kind == Frame::kList) return *it->field;
    }
    return fields_.front();  // not reached: built values always sit in a list
  }

  const std::vector<Field>& fields_;
  std::vector<Frame> frames_;
  std::string text_;  // the string, key or number read so far
  bool bool_ = false;
  Nesting nesting_;
  base::Error typeFault_;
};

class RecordParser {
 public:
  explicit RecordParser(const std::vector<Field>& fields)
      : parser_(Options(), fields), buffer_(new char[kChunkSize]) {}

  ReadResult Read(const ChunkReader& reader) {
    for (;;) {
      Chunk chunk = reader(buffer_.get(), kChunkSize);
      if (chunk.n > 0) {
        std::string_view data(buffer_.get(), std::min(chunk.n, kChunkSize));
        bj::error_code ec;
        size_t used = parser_.write_some(true, data.data(), data.size(), ec);
        if (ec) return Fault(ec, data, used);
        if (parser_.done()) return Finish();
        tracker_.Advance(data.substr(0, used));
      }
      if (chunk.err) return {chunk.err, false};
      if (chunk.eof) {
        if (!tracker_.SawValue()) return {base::Error::New("EOF"), true};
        bj::error_code ec;
        parser_.write_some(false, buffer_.get(), 0, ec);
        if (parser_.done()) return Finish();  // a number at the top ends only here
        // With no byte left to blame, any fault here is a value cut short ("-", "1.").
        return {base::Error::New("unexpected EOF"), false};
      }
    }
  }

 private:
  static bj::parse_options Options() {
    bj::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD when stored
    return options;
  }

  ReadResult Finish() { return {parser_.handler().TypeFault(), false}; }

  // A fault found after the parser accepted `used` bytes of `data`.
  ReadResult Fault(const bj::error_code& ec, std::string_view data, size_t used) {
    if (ec == bj::error::incomplete) return {base::Error::New("unexpected EOF"), false};
    tracker_.Advance(data.substr(0, used));
    std::string text = tracker_.Describe(ec, data, used, parser_.handler().CurrentNesting());
    return {base::Error::New(std::move(text)), false};
  }

  bj::basic_parser<RecordHandler> parser_;
  std::unique_ptr<char[]> buffer_;
  SyntaxTracker tracker_;
};

}  // namespace

ReadResult ReadRecord(const ChunkReader& reader, const std::vector<Field>& fields) {
  RecordParser parser(fields);
  return parser.Read(reader);
}

}  // namespace vexlin::json
