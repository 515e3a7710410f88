// The three response forms every handler of the service answers with.
#pragma once

#include <string_view>

#include "internal/http/router.h"
#include "internal/json/json.h"

namespace vexlin::http {

// The status, "Content-Type: text/plain; charset=utf-8" unless a content type is set
// already, and `text` as the body, unchanged. A failed body write raises WriteFault.
void Text(Context& c, int status, std::string_view text);

// The status, "Content-Type: application/json; charset=utf-8" unless set already, and
// the value as compact JSON. A failed body write raises WriteFault.
void JSON(Context& c, int status, const json::Value& value);

// Records the status; the head goes out with an empty body when the handler returns.
void Status(Context& c, int status);

}  // namespace vexlin::http
