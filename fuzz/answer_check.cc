/*
 * Checks that the bytes written on a connection form a sequence of whole HTTP/1.1 answers,
 * returning an empty string or a description of the first fault. Each turn parses one head at the
 * front of `out`, finds where the body ends, and cuts that answer off so the next turn starts at
 * its successor.
 */
#include "fuzz/answer_check.h"

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vexlin::fuzz {
namespace {

namespace http = boost::beast::http;

bool AtAnswerStart(std::string_view rest) { return rest.empty() || rest.starts_with("HTTP/1.1 "); }

}  // namespace

std::string CheckAnswers(std::string_view out) {
  for (int index = 0; !out.empty(); ++index) {
    const std::string where = "answer " + std::to_string(index) + ": ";
    if (!out.starts_with("HTTP/1.1 ")) return where + "does not begin with \"HTTP/1.1 \"";
    http::response_parser<http::string_body> p;
    // Not eager, the parser stops after the head, so `used` marks where the body begins.
    p.eager(false);
    // Without this, a large Content-Length could exceed the parser's default limit and be reported
    // as a bad head.
    p.body_limit(boost::none);
    boost::system::error_code ec;
    size_t used = 0;
    while (!p.is_header_done()) {
      size_t n = p.put(boost::asio::buffer(out.data() + used, out.size() - used), ec);
      if (ec) return where + "bad head: " + ec.message();
      if (n == 0) return where + "head cut off";
      used += n;
    }
    if (p.is_done()) {  // 1xx, 204, 304: no body by the status
      out.remove_prefix(used);
      continue;
    }
    if (p.chunked()) {
      // Eager parsing lets one put run through several chunks.
      p.eager(true);
      while (!p.is_done()) {
        size_t n = p.put(boost::asio::buffer(out.data() + used, out.size() - used), ec);
        if (ec == http::error::need_more) return where + "chunked body cut off";
        if (ec) return where + "bad chunked body: " + ec.message();
        if (n == 0) return where + "chunked body cut off";
        used += n;
      }
      out.remove_prefix(used);
      continue;
    }
    std::string_view rest = out.substr(used);
    if (!p.content_length()) return {};  // the body runs to the end of the connection
    const uint64_t length = *p.content_length();
    // With length 5, "helloHTTP/1.1 ..." is cut after "hello"; if the rest already starts with
    // "HTTP/1.1 ", the branch below takes it as an answer without a body. The size test comes
    // first because substr throws when the position is past the end.
    if (length <= rest.size() && AtAnswerStart(rest.substr(length))) {
      out = rest.substr(length);
    } else if (AtAnswerStart(rest)) {
      out = rest;  // the answer to a HEAD request: the length is the GET's
    } else {
      return where + "body does not match its Content-Length " + std::to_string(length);
    }
  }
  return {};
}

}  // namespace vexlin::fuzz
