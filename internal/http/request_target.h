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

}  // namespace vexlin::http
