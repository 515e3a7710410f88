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
        c.writer.Cut();
        return answer;  // the client went away; the connection stays for the transfer's others
      }
      out.clear();
    }
  }
  if (answer.err) {
    answer.end = RunsAnswer::End::kFailed;
    if (answer.sent) {
      // The head went out: the answer ends without its last chunk (HTTP/1.1) or with a
      // reset stream (HTTP/2), so that the client meets a transport failure rather than a
      // well-framed body it might take for the whole answer.
      progress.Failed();
      c.writer.Cut();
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
