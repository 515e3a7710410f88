#include "internal/server/runs_answer.h"

namespace vexlin::server {
namespace {

constexpr size_t kRunsAnswerChunk = 64 * 1024;

void WriteHead(http::Context& c) {
  c.writer.Header().Set("Content-Type", "application/json; charset=utf-8");
}

}  // namespace

RunsAnswer WriteRunsAnswer(http::Context& c, ProgressScope& progress, const NextRun& next,
                           const RunsRead& read) {
  RunsAnswer answer;
  std::string out = "[";
  for (;;) {
    const size_t before = out.size();
    if (answer.count > 0) out += ',';
    bool done = false;
    if ((answer.err = next(&out, &done))) break;
    if (done) {
      out.resize(before);
      break;
    }
    ++answer.count;
    if (out.size() >= kRunsAnswerChunk) {
      if (!answer.sent) {
        WriteHead(c);
        c.writer.WriteHeader(200);
      }
      answer.sent = true;
      if (c.writer.Write(out.data(), out.size())) {
        progress.Failed();
        return answer;  // the client went away; the connection stays for the transfer's others
      }
      out.clear();
    }
  }
  if (answer.err) {
    answer.end = RunsAnswer::End::kFailed;
    if (answer.sent) {
      // cut: the head went out, so this answer must end without its last chunk
      // (HTTP/1.1) or with a reset stream (HTTP/2), never as a complete body. Until the
      // writer can cut, the array stays unterminated, which no JSON reader takes for an
      // answer.
      progress.Failed();
    }
    return answer;
  }
  out += ']';
  read(answer.count);
  if (!answer.sent) {
    WriteHead(c);
    c.writer.Header().Set("Content-Length", std::to_string(out.size()));
    c.writer.WriteHeader(200);
  }
  if (c.writer.Write(out.data(), out.size())) progress.Failed();
  return answer;
}

}  // namespace vexlin::server
