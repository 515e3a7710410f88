/*
 * Sends a complete response: Text and JSON pass their bytes to WriteBody, which finishes the
 * header fields before it gives the status and makes a single Write, while Status gives a status
 * alone.
 */
#include "internal/http/respond.h"

#include <string>

namespace vexlin::http {
namespace {

void WriteBody(Context& c, int status, std::string_view contentType, std::string_view body) {
  Headers& h = c.writer.Header();
  if (!h.Has("Content-Type")) h.Set("Content-Type", std::string(contentType));
  // Replaces a length the handler set, so it matches the body.
  h.Set("Content-Length", std::to_string(body.size()));
  c.writer.WriteHeader(status);
  if (body.empty()) return;
  if (base::Error err = c.writer.Write(body.data(), body.size())) throw WriteFault(err);
}

}  // namespace

void Text(Context& c, int status, std::string_view text) {
  WriteBody(c, status, "text/plain; charset=utf-8", text);
}

void JSON(Context& c, int status, const json::Value& value) {
  WriteBody(c, status, "application/json; charset=utf-8", json::Write(value));
}

void Status(Context& c, int status) { c.writer.WriteHeader(status); }

}  // namespace vexlin::http
