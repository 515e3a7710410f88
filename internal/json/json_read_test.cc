/*
 * Checks ReadRecord, which pulls JSON text from a chunk reader and stores the members of one
 * object through pointers to the caller's variables. A Body holds the text and decides how it is
 * cut up and how it ends. Descriptor and Patch supply the list of fields to fill and then write
 * themselves back as JSON, so one string comparison covers a whole record. Tests are mostly tables
 * that pair an input with that JSON or with the exact error text. Separate tests cover what
 * depends on the reader: end of input, its errors, a size limit and how far it is read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/json.h"

namespace vexlin::json {
namespace {

// Serves a body the way a request body reader does: in pieces of at most `piece`
// bytes, end of input after the last byte, and, past `limit` bytes, the limit's error.
class Body {
 public:
  // The default piece never constrains a read, so a chunk is then bounded only by the caller's
  // buffer and the bytes left.
  explicit Body(std::string data, size_t piece = std::numeric_limits<size_t>::max())
      : data_(std::move(data)), piece_(piece) {}

  // The error appears only if the data is longer than the limit. A body of exactly `limit` bytes
  // ends in the ordinary way, which the BodyLimit test relies on.
  void SetLimit(size_t limit, base::Error err) {
    limit_ = limit;
    limitErr_ = std::move(err);
  }
  // Fails with `err` once the whole body has been served, instead of ending.
  void FailAtEnd(base::Error err) { endErr_ = std::move(err); }

  // The returned function holds a pointer to this Body, so the Body has to outlive it and stay
  // where it is. Position and call count live in the Body, so a second reader would carry on where
  // the first stopped.
  ChunkReader Reader() {
    return [this](char* buf, size_t size) {
      ++calls_;
      Chunk chunk;
      size_t end = std::min(data_.size(), limit_);
      // Bytes and the end never share a chunk: the end or an error comes alone, with no bytes, on
      // the call after the last byte. A further call gives the same answer, since the position no
      // longer moves.
      if (pos_ >= end) {
        // Data left over at this point means the limit cut it off, so the limit's error takes
        // precedence over one set with FailAtEnd.
        if (pos_ < data_.size()) {
          chunk.err = limitErr_;
        } else if (endErr_) {
          chunk.err = endErr_;
        } else {
          chunk.eof = true;
        }
        return chunk;
      }
      // The check above guarantees that the position is below the end, so the subtraction can't
      // wrap and there is at least one byte to serve. With 11 bytes and a piece of 4, the chunks
      // are 4, 4 and 3 bytes.
      chunk.n = std::min({size, piece_, end - pos_});
      std::memcpy(buf, data_.data() + pos_, chunk.n);
      pos_ += chunk.n;
      return chunk;
    };
  }
  int Calls() const { return calls_; }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  size_t limit_ = std::numeric_limits<size_t>::max();
  base::Error limitErr_;
  // Tested as a condition in the reader: until FailAtEnd sets it, the body finishes with eof.
  base::Error endErr_;
  // Counts each call, including those that deliver only the end or an error.
  int calls_ = 0;
};

// The record that registration reads.
struct Descriptor {
  std::string transferId, direction, nbdUri, sourceFormat;
  // Starts at zero because Summary also shows fields that the input never mentioned.
  int64_t size = 0;
  std::vector<Value> extents;

  // The list points into this object, so the object must stay alive and in place until ReadRecord
  // returns. Each kind has to match the type behind its pointer. The names are the spelling that
  // error texts use, whatever letter case the input had.
  std::vector<Field> Fields() {
    return {
        {"transfer_id", Field::Kind::kString, &transferId},
        {"direction", Field::Kind::kString, &direction},
        {"nbd_uri", Field::Kind::kString, &nbdUri},
        {"size", Field::Kind::kInt64, &size},
        {"source_format", Field::Kind::kString, &sourceFormat},
        {"extents", Field::Kind::kObjectList, &extents},
    };
  }
  // Every field, written as JSON, for comparing whole records at once.
  std::string Summary() const {
    // The order here doesn't matter to the result: expected strings list the keys alphabetically,
    // as the written JSON does.
    return Write(Object{{"transfer_id", transferId},
                        {"direction", direction},
                        {"nbd_uri", nbdUri},
                        {"size", size},
                        {"source_format", sourceFormat},
                        {"extents", Array(extents)}});
  }
};

// The record that PATCH reads.
struct Patch {
  std::string op, action;
  int64_t offset = 0, start = 0, length = 0, size = 0;

  // As in Descriptor, the pointers are good only while this object stays in place. The numbers are
  // all plain int64 fields, so a negative offset is read like any other value.
  std::vector<Field> Fields() {
    return {
        {"op", Field::Kind::kString, &op},        {"action", Field::Kind::kString, &action},
        {"offset", Field::Kind::kInt64, &offset}, {"start", Field::Kind::kInt64, &start},
        {"length", Field::Kind::kInt64, &length}, {"size", Field::Kind::kInt64, &size},
    };
  }
  std::string Summary() const {
    return Write(Object{{"op", op},
                        {"action", action},
                        {"offset", offset},
                        {"start", start},
                        {"length", length},
                        {"size", size}});
  }
};

// Reads `input` into a fresh descriptor, whole and again one byte at a time, and
// expects the same outcome both ways: the summary on success, else the error text.
std::string ReadDescriptor(const std::string& input) {
  // Slot 0 holds the outcome of the whole read and slot 1 that of the read byte by byte. Single
  // bytes put a chunk boundary inside every literal, escape, number and multi-byte character, so
  // state that is lost between chunks shows up as a difference.
  std::string outcome[2];
  for (size_t piece : {std::numeric_limits<size_t>::max(), size_t{1}}) {
    // Both are created anew for each pass: a used Body would be at its end, and a used record
    // would keep values from the first pass.
    Descriptor d;
    Body body(input, piece);
    ReadResult r = ReadRecord(body.Reader(), d.Fields());
    // Blank input sets endOfInput, so it doesn't belong here; the EndOfInput test reads it
    // directly.
    EXPECT_FALSE(r.endOfInput) << input;
    // After an error the fields are not looked at, so whatever was stored before the fault goes
    // unchecked.
    outcome[piece == 1] = r.err ? "error: " + r.err.Text() : d.Summary();
  }
  EXPECT_EQ(outcome[0], outcome[1]) << "chunking changed the outcome of " << input;
  return outcome[0];
}

// What `want` holds depends on the table. TypeFaults and SyntaxFaults give the bare error text and
// their loops add the "error: " prefix, ExtentsValues gives only the extents array, and
// PatchFields writes the prefix out in its rows.
struct ReadCase {
  const char* name;
  std::string input;
  std::string want;  // a summary JSON, or "error: " and the text
};

// The summary of a Descriptor that nothing was stored in. Rows use it where input is accepted but
// leaves each field at its initial value, or sets it to the same, as -0 does for size.
const char* const kEmpty =
    R"({"direction":"","extents":[],"nbd_uri":"","size":0,"source_format":"","transfer_id":""})";

// A field the caller answers for itself: a string, absent (missing or null), or of
// another type, which marks it instead of failing the record; other fields keep their
// rules and their faults.
TEST(ReadRecord, OptionalStringMarkedWhenMistyped) {
  // An empty err means that the read must succeed. On rows with an error the other two
  // expectations are not compared.
  struct Case {
    std::string body;
    std::optional<std::string> value;
    bool mistyped;
    std::string err;
  };
  // A null leaves an earlier value alone, so "NAME":"x" followed by "name":null still gives "x".
  // The last two rows show that a marked field hides nothing: a wrong type in size and a missing
  // closing brace are still reported.
  const Case cases[] = {
      {R"({"name":"b0"})", "b0", false, ""},
      {R"({"name":""})", "", false, ""},
      {R"({})", std::nullopt, false, ""},
      {R"({"name":null})", std::nullopt, false, ""},
      {R"({"NAME":"x","name":null})", "x", false, ""},
      {R"({"name":7})", std::nullopt, true, ""},
      {R"({"name":["b0"]})", std::nullopt, true, ""},
      {R"({"name":{"a":"b0"}})", std::nullopt, true, ""},
      {R"({"name":true,"size":"5"})", std::nullopt, true,
       "json: cannot unmarshal string into field size of type int64"},
      {R"({"name":7)", std::nullopt, true, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> value;
    bool mistyped = false;
    int64_t size = 0;
    Body body(c.body);
    ReadResult r =
        ReadRecord(body.Reader(), {{"name", Field::Kind::kOptionalString, &value, &mistyped},
                                   {"size", Field::Kind::kInt64, &size}});
    EXPECT_EQ(r.err.Text(), c.err) << c.body;
    // The record's contents are only checked after a successful read.
    if (!c.err.empty()) continue;
    EXPECT_EQ(value, c.value) << c.body;
    EXPECT_EQ(mistyped, c.mistyped) << c.body;
  }
}

TEST(ReadRecord, DescriptorFields) {
  std::vector<ReadCase> cases = {
      {"all fields",
       R"({"transfer_id":"t1","direction":"upload","nbd_uri":"nbd://h/x","size":1073741824,)"
       R"("source_format":"raw","extents":[{"start":0,"length":10,"zero":false}]})",
       R"({"direction":"upload","extents":[{"length":10,"start":0,"zero":false}],)"
       R"("nbd_uri":"nbd://h/x","size":1073741824,"source_format":"raw","transfer_id":"t1"})"},
      {"empty object", "{}", kEmpty},
      {"null sets nothing", "null", kEmpty},
      {"white space around", " \t\r\n{ \"size\" : 5 } \n",
       R"({"direction":"","extents":[],)"
       R"("nbd_uri":"","size":5,"source_format":"","transfer_id":""})"},
      {"other letter case", R"({"Transfer_ID":"t1","NBD_URI":"u","SIZE":-5})",
       R"({"direction":"","extents":[],"nbd_uri":"u","size":-5,"source_format":"","transfer_id":"t1"})"},
      {"unicode fold: long s", "{\"\u017fize\":7}",
       R"({"direction":"","extents":[],"nbd_uri":"","size":7,"source_format":"","transfer_id":""})"},
      {"later key wins, exact first", R"({"nbd_uri":"b","NBD_URI":"a"})",
       R"({"direction":"","extents":[],"nbd_uri":"a","size":0,"source_format":"","transfer_id":""})"},
      {"later key wins, exact last", R"({"NBD_URI":"a","nbd_uri":"b"})",
       R"({"direction":"","extents":[],"nbd_uri":"b","size":0,"source_format":"","transfer_id":""})"},
      {"duplicate", R"({"size":1,"size":2})",
       R"({"direction":"","extents":[],"nbd_uri":"","size":2,"source_format":"","transfer_id":""})"},
      {"null member keeps the value", R"({"size":5,"size":null,"nbd_uri":"u","nbd_uri":null})",
       R"({"direction":"","extents":[],"nbd_uri":"u","size":5,"source_format":"","transfer_id":""})"},
      {"null list empties it", R"({"extents":[{}],"extents":null})", kEmpty},
      {"later list replaces", R"({"extents":[{"a":1},{"b":2}],"extents":[{"c":3}]})",
       R"({"direction":"","extents":[{"c":3}],"nbd_uri":"","size":0,"source_format":"","transfer_id":""})"},
      {"unknown keys skipped whole",
       R"({"x":{"nbd_uri":"no","y":[1,"s",{"z":null},true]},"nbd_uri":"u","extents_":5})",
       R"({"direction":"","extents":[],"nbd_uri":"u","size":0,"source_format":"","transfer_id":""})"},
      {"int64 range", R"({"size":-9223372036854775808})",
       R"({"direction":"","extents":[],"nbd_uri":"","size":-9223372036854775808,"source_format":"","transfer_id":""})"},
      {"minus zero integer", R"({"size":-0})", kEmpty},
      {"string escapes decoded", R"({"nbd_uri":"a\"\\\/\u00e9\n\ud83d\ude00"})",
       "{\"direction\":\"\",\"extents\":[],\"nbd_uri\":\"a\\\"\\\\/\u00e9\\n\U0001F600\","
       "\"size\":0,\"source_format\":\"\",\"transfer_id\":\"\"}"},
      {"invalid UTF-8 replaced", "{\"nbd_uri\":\"a\xff\xe2\x82z\"}",
       "{\"direction\":\"\",\"extents\":[],\"nbd_uri\":\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\","
       "\"size\":0,\"source_format\":\"\",\"transfer_id\":\"\"}"},
      {"trailing text ignored", R"({"nbd_uri":"u"} and then garbage ]]] {)",
       R"({"direction":"","extents":[],"nbd_uri":"u","size":0,"source_format":"","transfer_id":""})"},
      {"second value ignored", R"(null {"nbd_uri":"u"})", kEmpty},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(ReadDescriptor(c.input), c.want) << c.name;
}

// Numbers in extents are doubles whatever their form; everything else is kept as sent.
TEST(ReadRecord, ExtentsValues) {
  // 9007199254740993 is 2^53 + 1, which a double can't hold, so it rounds to the even neighbour
  // 9007199254740992. 1e-400 underflows quietly to 0, whereas overflow is a fault, tested in
  // TypeFaults. In the rounding row, x lies just below the midpoint between the largest subnormal
  // and the smallest normal double and must go down to the subnormal; y is the largest finite
  // double. A null element is kept as null.
  std::vector<ReadCase> cases = {
      {"numbers become doubles",
       R"({"extents":[{"zero":false,"start":0.0,"length":9007199254740993,"a":1e3,"b":1.0,)"
       R"("c":-0.0,"d":1e-400,"e":123456789012345678901234567890,"f":0.1}]})",
       R"([{"a":1000,"b":1,"c":0,"d":0,"e":1.2345678901234568e+29,"f":0.1,)"
       R"("length":9007199254740992,"start":0,"zero":false}])"},
      {"every kind kept, keys sorted, later duplicate wins",
       "{\"extents\":[{\"s\":\"x\\u003c\xff\",\"t\":true,\"n\":null,\"o\":{\"k\":[1,{\"z\":2},[]]},"
       "\"s\":\"y\"},null,{}]}",
       R"([{"n":null,"o":{"k":[1,{"z":2},[]]},"s":"y","t":true},null,{}])"},
      {"empty list", R"({"extents":[]})", "[]"},
      {"correctly rounded",
       R"({"extents":[{"x":2.2250738585072011e-308,"y":1.7976931348623157e308}]})",
       R"([{"x":2.225073858507201e-308,"y":1.7976931348623157e+308}])"},
  };
  for (const ReadCase& c : cases) {
    // Repeats the two chunk sizes of ReadDescriptor, because here only the extents are compared
    // and not the whole summary.
    for (size_t piece : {std::numeric_limits<size_t>::max(), size_t{1}}) {
      Descriptor d;
      Body body(c.input, piece);
      ReadResult r = ReadRecord(body.Reader(), d.Fields());
      ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
      EXPECT_EQ(Write(Array(d.extents)), c.want) << c.name << " piece " << piece;
    }
  }
}

TEST(ReadRecord, TypeFaults) {
  // An int64 is judged by its form as well as its value: 1.0, 1e3 and -0.0 are refused although
  // they are whole. The text quotes the number only if the target is numeric; a string field just
  // says "number". A type fault doesn't end the read: the first one is kept while the rest is
  // parsed, so a later syntax fault can replace it, as in the last row.
  std::vector<ReadCase> cases = {
      {"top-level array", "[]", "json: cannot unmarshal array into value of type object"},
      {"top-level string", R"("x")", "json: cannot unmarshal string into value of type object"},
      {"top-level number", "12", "json: cannot unmarshal number into value of type object"},
      {"top-level bool", "true", "json: cannot unmarshal bool into value of type object"},
      {"string size", R"({"size":"1"})",
       "json: cannot unmarshal string into field size of type int64"},
      {"fraction", R"({"size":1.5})",
       "json: cannot unmarshal number 1.5 into field size of type int64"},
      {"whole fraction", R"({"size":1.0})",
       "json: cannot unmarshal number 1.0 into field size of type int64"},
      {"exponent", R"({"size":1e3})",
       "json: cannot unmarshal number 1e3 into field size of type int64"},
      {"minus zero fraction", R"({"size":-0.0})",
       "json: cannot unmarshal number -0.0 into field size of type int64"},
      {"above int64", R"({"size":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field size of type int64"},
      {"below int64", R"({"size":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field size of type int64"},
      {"above uint64", R"({"size":123456789012345678901234567890})",
       "json: cannot unmarshal number 123456789012345678901234567890 into field size of type "
       "int64"},
      {"bool size", R"({"SIZE":true})",
       "json: cannot unmarshal bool into field size of type int64"},
      {"object size", R"({"size":{}})",
       "json: cannot unmarshal object into field size of type int64"},
      {"number string", R"({"nbd_uri":5})",
       "json: cannot unmarshal number into field nbd_uri of type string"},
      {"array string", R"({"nbd_uri":["u"]})",
       "json: cannot unmarshal array into field nbd_uri of type string"},
      {"object list as object", R"({"extents":{}})",
       "json: cannot unmarshal object into field extents of type array"},
      {"object list as string", R"({"extents":"x"})",
       "json: cannot unmarshal string into field extents of type array"},
      {"number element", R"({"extents":[{},1]})",
       "json: cannot unmarshal number into field extents of type object"},
      {"array element", R"({"extents":[[]]})",
       "json: cannot unmarshal array into field extents of type object"},
      {"double overflow", R"({"extents":[{"a":1e400}]})",
       "json: cannot unmarshal number 1e400 into field extents of type float64"},
      {"nested double overflow", R"({"extents":[{"a":[{"b":-1.8e308}]}]})",
       "json: cannot unmarshal number -1.8e308 into field extents of type float64"},
      {"first fault counts", R"({"size":"x","nbd_uri":1})",
       "json: cannot unmarshal string into field size of type int64"},
      {"syntax fault wins over an earlier type fault", R"({"size":"x","nbd_uri":1,})",
       "invalid character '}' looking for beginning of object key string"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(ReadDescriptor(c.input), "error: " + c.want) << c.name;
}

TEST(ReadRecord, SyntaxFaults) {
  // Keys such as a, b and x are not fields of Descriptor, so these rows also show that skipped
  // values must obey the full grammar. In 01 the 0 is already a complete number, which makes the 1
  // a stray character after the value. The exponent of 1e99999999999 is refused even in a skipped
  // member, with its own text.
  std::vector<ReadCase> cases = {
      {"not json", "not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"bad first byte", "abc", "invalid character 'a' looking for beginning of value"},
      {"byte order mark", "\xef\xbb\xbf{}",
       "invalid character '\\xef' looking for beginning of value"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"missing comma", R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"number then letter", R"({"a":1x})", "invalid character 'x' after object key:value pair"},
      {"leading zero", R"({"a":01})", "invalid character '1' after object key:value pair"},
      {"array element", R"({"a":[1 2]})", "invalid character '2' after array element"},
      {"comma before brace", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"comma first", "{,}", "invalid character ',' looking for beginning of object key string"},
      {"unquoted key", "{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"trailing comma in array", R"({"a":[1,]})",
       "invalid character ']' looking for beginning of value"},
      {"bad literal", R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {"bad literal start", R"({"a":[fx]})",
       "invalid character 'x' in literal false (expecting 'a')"},
      {"cut fraction", R"({"a":1.})", "invalid character '}' in numeric literal"},
      {"lone minus", R"({"a":[-]})", "invalid character ']' in numeric literal"},
      {"cut exponent", R"({"a":[1,2e+]})", "invalid character ']' in numeric literal"},
      {"bad escape", R"({"a":"\q"})", "invalid character 'q' in string escape code"},
      {"bad hex escape", R"({"a":"\u12x4"})",
       "invalid character 'x' in \\u hexadecimal character escape"},
      {"bad hex in the second half of a pair", R"({"a":"\ud83d\u\ud83d"})",
       "invalid character '\\\\' in \\u hexadecimal character escape"},
      {"unpaired leading surrogate", R"({"a":"\ud800\u0041"})",
       "invalid \\u escape: unpaired UTF-16 surrogate"},
      {"lone trailing surrogate", R"({"a":"x\udc00y"})",
       "invalid \\u escape: unpaired UTF-16 surrogate"},
      {"control byte in string", "{\"a\":\"x\x01\"}",
       "invalid character '\\x01' in string literal"},
      {"tab in key", "{\"a\tb\":1}", "invalid character '\\t' in string literal"},
      {"comment", "{/*c*/}", "invalid character '/' looking for beginning of object key string"},
      {"single quotes", "{'a':1}",
       "invalid character '\\'' looking for beginning of object key string"},
      {"huge exponent", R"({"x":1e99999999999})", "exponent out of range in numeric literal"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(ReadDescriptor(c.input), "error: " + c.want) << c.name;
}

TEST(ReadRecord, EndOfInput) {
  // Nothing but white space means that there was no value at all, which is the one outcome here
  // that sets endOfInput.
  for (std::string input : {"", " ", " \t\r\n "}) {
    Descriptor d;
    Body body(input);
    ReadResult r = ReadRecord(body.Reader(), d.Fields());
    EXPECT_EQ(r.err.Text(), "EOF") << '"' << input << '"';
    EXPECT_TRUE(r.endOfInput);
  }
  // Once a value has begun, running out of input is a different error, and ReadDescriptor checks
  // that endOfInput stays false. A number has no closing character, so "1." is cut short, while
  // "12" in TypeFaults is complete when the input ends.
  for (std::string input : {"{", R"({"nbd_uri":"u")", R"({"nbd_uri":"u)", R"({"nbd_uri":)", "n",
                            R"({"a":tr)", R"({"a":[1,)", R"({"a":"\u00)", "-", "1."}) {
    EXPECT_EQ(ReadDescriptor(input), "error: unexpected EOF") << input;
  }
}

// What follows the value is never asked for, let alone examined.
TEST(ReadRecord, StopsAtTheEndOfTheValue) {
  Descriptor d;
  // Pieces of one byte make the call count equal to the bytes consumed. Larger pieces would
  // deliver the trailing text together with the object. Reading too far would first return x, y
  // and z, so it is the count that catches a single extra read.
  Body body(R"({"nbd_uri":"u"}xyz)", 1);
  body.FailAtEnd(base::Error::New("must not be reached"));
  ReadResult r = ReadRecord(body.Reader(), d.Fields());
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(body.Calls(), 15);  // the 15 bytes of the object, one read each
  EXPECT_EQ(d.nbdUri, "u");
}

TEST(ReadRecord, ReaderErrorPassesUnchanged) {
  base::Error failure = base::Error::New("connection reset");
  Descriptor d;
  // These 11 bytes stop in the middle of the object, where an ordinary end would give "unexpected
  // EOF". The reader's failure must come through in its place.
  Body body(R"({"nbd_uri":)", 4);
  body.FailAtEnd(failure);
  ReadResult r = ReadRecord(body.Reader(), d.Fields());
  EXPECT_TRUE(r.err.SameAs(failure)) << r.err.Text();
  EXPECT_FALSE(r.endOfInput);

  // Before any value, too: the error is not end of input.
  Body empty("", 4);
  empty.FailAtEnd(failure);
  r = ReadRecord(empty.Reader(), d.Fields());
  EXPECT_TRUE(r.err.SameAs(failure)) << r.err.Text();
  EXPECT_FALSE(r.endOfInput);
}

// A body limit refuses only a value that needs bytes beyond it.
TEST(ReadRecord, BodyLimit) {
  const size_t limit = 4194304;
  base::Error tooLarge = base::Error::New("http: request body too large");
  std::string object = R"({"nbd_uri":"u"})";

  // The padding puts the closing brace on the last byte within the limit: 4194289 spaces and 15
  // bytes of object make 4194304. One more read would return the limit's error, so success also
  // shows that no such read decides the outcome.
  std::string fits = std::string(limit - object.size(), ' ') + object + std::string(1000, 'x');
  Descriptor d;
  Body fitting(fits);
  fitting.SetLimit(limit, tooLarge);
  ReadResult r = ReadRecord(fitting.Reader(), d.Fields());
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(d.nbdUri, "u");

  // One more space pushes the closing brace to the first byte past the limit, so the value can't
  // be completed.
  std::string open = std::string(limit - object.size() + 1, ' ') + object;
  Body overflowing(open);
  overflowing.SetLimit(limit, tooLarge);
  r = ReadRecord(overflowing.Reader(), d.Fields());
  EXPECT_TRUE(r.err.SameAs(tooLarge)) << r.err.Text();
  EXPECT_FALSE(r.endOfInput);

  // Within the limit, a body that ends inside the value is the reader's own fault.
  Body cut(std::string(limit - 5, ' ') + R"({"a":)");
  cut.SetLimit(limit, tooLarge);
  r = ReadRecord(cut.Reader(), d.Fields());
  EXPECT_EQ(r.err.Text(), "unexpected EOF");

  // Also exactly at the limit, but without any value, so it counts as an empty body.
  Body blank(std::string(limit, ' '));
  blank.SetLimit(limit, tooLarge);
  r = ReadRecord(blank.Reader(), d.Fields());
  EXPECT_EQ(r.err.Text(), "EOF");
  EXPECT_TRUE(r.endOfInput);
}

TEST(ReadRecord, Depth) {
  // Object, extents array and element object are three levels; fill up to 10000.
  auto nested = [](int arrays) {
    return R"({"extents":[{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}]}";
  };
  Descriptor d;
  // 9997 arrays and the three outer levels make exactly 10000, the deepest nesting that is
  // accepted. Writing the extents back afterwards takes Write through almost the same depth.
  Body deepest(nested(10000 - 3));
  ReadResult r = ReadRecord(deepest.Reader(), d.Fields());
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string want = R"([{"a":)" + std::string(10000 - 3, '[') + std::string(10000 - 3, ']') + "}]";
  EXPECT_EQ(Write(Array(d.extents)), want);

  // 9998 arrays reach level 10001, one too many. The second count goes far beyond the maximum.
  for (int arrays : {10000 - 2, 100000}) {
    Descriptor too;
    Body body(nested(arrays));
    r = ReadRecord(body.Reader(), too.Fields());
    EXPECT_EQ(r.err.Text(), "exceeded max depth") << arrays;
  }
  // Ignored members count as well.
  Body skippedArrays("{\"x\":" + std::string(100000, '['));
  r = ReadRecord(skippedArrays.Reader(), d.Fields());
  EXPECT_EQ(r.err.Text(), "exceeded max depth");
}

TEST(ReadRecord, WhiteSpaceBeforeTheValue) {
  Descriptor d;
  // 4 << 20 is 4194304 spaces. No limit is set on this Body, so the test shows that ReadRecord
  // itself puts up with that much leading white space.
  Body body(std::string(4 << 20, ' ') + R"({"size":3})");
  ReadResult r = ReadRecord(body.Reader(), d.Fields());
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(d.size, 3);
}

TEST(ReadRecord, PatchFields) {
  // Reads each input once, in whole chunks, and formats the outcome the way ReadDescriptor does,
  // but doesn't look at endOfInput.
  auto read = [](const std::string& input) {
    Patch p;
    Body body(input);
    ReadResult r = ReadRecord(body.Reader(), p.Fields());
    return r.err ? "error: " + r.err.Text() : p.Summary();
  };
  // Ignoring case applies to keys alone: the values "Zero" and " Trim " come back with their
  // capitals and spaces. Members that don't go with the given op are stored all the same, and a
  // negative offset is no fault, so judging such combinations is left to whoever uses the record.
  std::vector<ReadCase> cases = {
      {"all", R"({"op":"zero","action":"trim","offset":1,"start":2,"length":3,"size":4})",
       R"({"action":"trim","length":3,"offset":1,"op":"zero","size":4,"start":2})"},
      {"letter case", R"({"OP":"Zero","Action":" Trim ","Start":512,"LENGTH":1024})",
       R"({"action":" Trim ","length":1024,"offset":0,"op":"Zero","size":0,"start":512})"},
      {"negative offset", R"({"op":"trim","offset":-1,"start":100,"length":10})",
       R"({"action":"","length":10,"offset":-1,"op":"trim","size":0,"start":100})"},
      {"null", "null", R"({"action":"","length":0,"offset":0,"op":"","size":0,"start":0})"},
      {"trailing text", R"({"op":"flush"}trailing)",
       R"({"action":"","length":0,"offset":0,"op":"flush","size":0,"start":0})"},
      {"op as number", R"({"op":5})",
       "error: json: cannot unmarshal number into field op of type string"},
      {"offset as fraction", R"({"offset":1.5})",
       "error: json: cannot unmarshal number 1.5 into field offset of type int64"},
      {"array", R"([{"op":"zero"}])",
       "error: json: cannot unmarshal array into value of type object"},
      {"cut", R"({"op":"zero")", "error: unexpected EOF"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(read(c.input), c.want) << c.name;
}

}  // namespace
}  // namespace vexlin::json
