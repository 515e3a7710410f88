// Fuzz target: raw bytes from a client, through the HTTP/1.1 reader, request assembly
// and the agent's router, to the answers. The first input byte sets how the bytes are
// split across reads; the rest is what the client sends. Every answer must be a
// well-formed HTTP/1.1 response.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/agent.h"
#include "fuzz/answer_check.h"
#include "fuzz/memory_conn.h"
#include "internal/http/conn_options.h"
#include "internal/http/http1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexlin;
  if (size < 1) return -1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::MemoryConn conn(input, 1 + size_t{data[0]} * 16);
  fuzz::AgentUnderFuzz agent;
  http::ServeHTTP1(conn, agent.Handler(), fuzz::FuzzConnOptions());
  // For looking into one input: VEXLIN_FUZZ_DUMP=1 target INPUT writes the answer.
  if (std::getenv("VEXLIN_FUZZ_DUMP") != nullptr) {
    std::fwrite(conn.Output().data(), 1, conn.Output().size(), stdout);
  }
  if (std::string why = fuzz::CheckAnswers(conn.Output()); !why.empty()) {
    std::fprintf(stderr, "malformed answer: %s\n--- output ---\n%s\n", why.c_str(),
                 conn.Output().c_str());
    std::abort();
  }
  return 0;
}
