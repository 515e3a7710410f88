// Rules of the wire that HTTP/1.1 and HTTP/2 answer alike: the form of the "Date"
// field, what a Content-Length value may be, which statuses carry no body, and the
// answer to "OPTIONS *".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/message.h"

namespace vexlin::http {

// The current time as a "Date" field value, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"
// (GMT, English names whatever the locale).
std::string HttpDate();

// A Content-Length value: decimal digits only, within int64_t; nothing else counts.
std::optional<int64_t> ParseContentLength(std::string_view value);

// False for the statuses whose answers never carry a body: 1xx, 204 and 304.
bool StatusAllowsBody(int status);

// "OPTIONS *" asks about the server as a whole; it never reaches a handler.
bool IsOptionsAsterisk(const Request& req);
// Its answer: 200 with an empty body.
void AnswerOptionsAsterisk(ResponseWriter& w);

}  // namespace vexlin::http
