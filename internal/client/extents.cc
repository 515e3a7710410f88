#include "internal/client/extents.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <optional>
#include <string>

namespace vexlin::client {
namespace {

// A JSON number that is a whole, non-negative byte count. The agent writes registered
// numbers back as doubles, which hold every count up to 2^53 exactly.
std::optional<int64_t> ByteCount(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= 0) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    const double d = v->get_double();
    if (d >= 0 && d < 9.2e18 && std::floor(d) == d) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Sorted, joined intervals of `listed` of one kind, clipped to [0, size).
std::vector<Extent> Runs(const std::vector<Extent>& listed, bool zero, int64_t size) {
  std::vector<Extent> runs;
  for (const Extent& p : listed) {
    if (p.zero != zero) continue;
    const int64_t begin = std::max<int64_t>(p.offset, 0);
    const int64_t end = std::min(p.End(), size);
    if (begin < end) runs.push_back(Extent{begin, end - begin, zero});
  }
  std::sort(runs.begin(), runs.end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  std::vector<Extent> joined;
  for (const Extent& r : runs) {
    if (!joined.empty() && r.offset <= joined.back().End()) {
      joined.back().length = std::max(joined.back().End(), r.End()) - joined.back().offset;
    } else {
      joined.push_back(r);
    }
  }
  return joined;
}

}  // namespace

// The SAX handler of an extents answer: an array, each element at depth 2 an extent if
// it is an object with usable "start" and "length". Values deeper than an extent's
// fields are passed over without being kept.
struct ExtentsReader::Parser {
  struct Handler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    std::vector<Extent> listed;
    int depth = 0;         // 1 inside the list, 2 inside an element
    bool notList = false;  // the answer is something other than an array
    std::string key;       // the field of the element being read
    std::optional<int64_t> start, length;
    bool zero = false;

    void Value(const boost::json::value& v) {
      if (depth != 2) return;
      if (key == "start") start = ByteCount(&v);
      if (key == "length") length = ByteCount(&v);
      if (key == "zero") zero = v.is_bool() && v.get_bool();
    }
    // A field whose value is an array or an object counts as missing.
    void Nested() {
      if (depth != 2) return;
      if (key == "start") start.reset();
      if (key == "length") length.reset();
      if (key == "zero") zero = false;
    }
    bool Begin(boost::system::error_code& ec, bool array) {
      if (depth == 0 && !array) {
        notList = true;
        ec = boost::json::error::syntax;
        return false;
      }
      Nested();
      if (depth == 1) {
        start.reset();
        length.reset();
        zero = false;
        key.clear();
        keyDone = false;
      }
      ++depth;
      return true;
    }
    bool End() {
      --depth;
      if (depth == 1 && start && length && *length <= INT64_MAX - *start) {
        Add(Extent{*start, *length, zero});
      }
      return true;
    }
    void Add(const Extent& e) {
      // An extent that continues the one before, of its kind, is the same run.
      if (!listed.empty() && listed.back().zero == e.zero && listed.back().End() == e.offset) {
        listed.back().length += e.length;
        return;
      }
      listed.push_back(e);
    }
    bool Scalar(const boost::json::value& v, boost::system::error_code& ec) {
      if (depth == 0) {
        notList = true;
        ec = boost::json::error::syntax;
        return false;
      }
      Value(v);
      return true;
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code& ec) { return Begin(ec, true); }
    bool on_array_end(std::size_t, boost::system::error_code&) {
      --depth;
      return true;
    }
    bool on_object_begin(boost::system::error_code& ec) { return Begin(ec, false); }
    bool on_object_end(std::size_t, boost::system::error_code&) { return End(); }
    bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
      return true;
    }
    bool on_string(boost::json::string_view, std::size_t, boost::system::error_code& ec) {
      return Scalar(boost::json::value(nullptr), ec);  // no field takes a string
    }
    void KeyPart(boost::json::string_view s) {
      if (keyDone) {
        key.clear();
        keyDone = false;
      }
      if (depth == 2 && key.size() < kKeyKeep) {
        key.append(s.data(), std::min(s.size(), kKeyKeep - key.size()));
      }
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
      KeyPart(s);
      return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
      KeyPart(s);
      keyDone = true;
      return true;
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(int64_t i, boost::json::string_view, boost::system::error_code& ec) {
      return Scalar(boost::json::value(i), ec);
    }
    bool on_uint64(uint64_t u, boost::json::string_view, boost::system::error_code& ec) {
      return Scalar(boost::json::value(u), ec);
    }
    bool on_double(double d, boost::json::string_view, boost::system::error_code& ec) {
      return Scalar(boost::json::value(d), ec);
    }
    bool on_bool(bool b, boost::system::error_code& ec) {
      return Scalar(boost::json::value(b), ec);
    }
    bool on_null(boost::system::error_code& ec) { return Scalar(boost::json::value(nullptr), ec); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

    // Keys longer than any field name need no more than this to be told apart.
    static constexpr size_t kKeyKeep = 16;
    bool keyDone = false;  // `key` is whole: the next key part starts another
  };

  boost::json::basic_parser<Handler> parser{boost::json::parse_options{}};
  base::Error err;
};

ExtentsReader::ExtentsReader() : parser_(std::make_unique<Parser>()) {}
ExtentsReader::~ExtentsReader() = default;

void ExtentsReader::Restart() { parser_ = std::make_unique<Parser>(); }

base::Error ExtentsReader::Take(std::string_view bytes) {
  Parser& p = *parser_;
  if (p.err) return p.err;
  boost::system::error_code ec;
  const size_t used = p.parser.write_some(true, bytes.data(), bytes.size(), ec);
  if (!ec && used < bytes.size()) {
    // The list is complete: only white space may follow.
    const std::string_view rest = bytes.substr(used);
    if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos)
      ec = boost::json::error::extra_data;
  }
  if (ec) {
    p.err = p.parser.handler().notList
                ? base::Error::New("extents answer is not a JSON array")
                : base::Error::New("extents answer is not JSON: " + ec.message());
  }
  return p.err;
}

base::Error ExtentsReader::Finish(std::vector<Extent>* listed) {
  Parser& p = *parser_;
  if (!p.err && !p.parser.done()) {
    boost::system::error_code ec;
    p.parser.write_some(false, nullptr, 0, ec);
    if (ec) {
      p.err = p.parser.handler().notList
                  ? base::Error::New("extents answer is not a JSON array")
                  : base::Error::New("extents answer is not JSON: " + ec.message());
    }
  }
  if (p.err) return p.err;
  *listed = std::move(p.parser.handler().listed);
  p.parser.handler().listed.clear();
  return {};
}

base::Error ReadExtentsAnswer(std::string_view body, std::vector<Extent>* listed) {
  ExtentsReader reader;
  if (base::Error err = reader.Take(body)) return err;
  return reader.Finish(listed);
}

int64_t ListedEnd(const std::vector<Extent>& listed) {
  int64_t end = 0;
  for (const Extent& p : listed) end = std::max(end, p.End());
  return end;
}

std::vector<Extent> CoverImage(const std::vector<Extent>& listed, int64_t size) {
  // The zero runs with every listed data run taken out of them.
  std::vector<Extent> holes;
  const std::vector<Extent> data = Runs(listed, false, size);
  for (Extent z : Runs(listed, true, size)) {
    for (const Extent& d : data) {
      if (d.End() <= z.offset || d.offset >= z.End()) continue;
      if (d.offset > z.offset) holes.push_back(Extent{z.offset, d.offset - z.offset, true});
      const int64_t end = z.End();
      z.offset = std::min(d.End(), end);
      z.length = end - z.offset;
    }
    if (z.length > 0) holes.push_back(z);
  }
  std::vector<Extent> pieces;
  int64_t at = 0;
  for (const Extent& h : holes) {
    if (h.offset > at) pieces.push_back(Extent{at, h.offset - at, false});
    pieces.push_back(h);
    at = h.End();
  }
  if (at < size) pieces.push_back(Extent{at, size - at, false});
  return pieces;
}

}  // namespace vexlin::client
