// The request target of an HTTP request line, taken apart into the percent-decoded path
// that routing uses and the undecoded query.
#pragma once

#include <string>
#include <string_view>

namespace vexlin::http {

// Origin form ("/a%20b?x=1": path "/a b", query "x=1"), absolute form
// ("http://host/a?x=1": path "/a"), the asterisk ("*": path "*") and, for CONNECT, the
// authority form ("host:443": empty path). False when the target is none of these or
// its path holds a malformed escape ("%zz", a "%" without two hex digits).
bool ParseRequestTarget(std::string_view target, bool isConnect, std::string* path,
                        std::string* rawQuery);

// Decodes every "%XX" of a path ("+" stays "+"). False on a malformed escape.
bool PathUnescape(std::string_view s, std::string* out);

// The value of one hex digit, or -1 when `c` is none.
int HexValue(char c);

// Query-component decoding: "+" is a space, "%XX" a byte; a malformed escape is kept.
std::string QueryUnescape(std::string_view s);

// Calls `fn(pair)` for each "&"-separated piece of a raw query, in order, empty pieces
// included; `fn` returns false to stop.
template <typename Fn>
void ForEachQueryPair(std::string_view query, Fn&& fn) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!fn(pair)) return;
  }
}

// The name of a "name=value" query piece, and its value ("" when there is no "=").
std::string_view QueryPairName(std::string_view pair);
std::string_view QueryPairValue(std::string_view pair);

}  // namespace vexlin::http
