// Fuzz target: HTTP/2 connection input. The client preface, then the input's frames,
// through the agent's nghttp2 session, its callbacks, request assembly and the router,
// with each stream's handler on its own thread as in service. The first input byte sets
// how the bytes are split across reads; a GOAWAY from the client follows them. What the
// agent writes must be whole frames, beginning with its SETTINGS.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/agent.h"
#include "fuzz/memory_conn.h"
#include "internal/http/conn_options.h"
#include "internal/http/http2.h"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kSettingsFrame = 0x4;
// GOAWAY, last stream 0 (the agent opens none), NO_ERROR.
constexpr std::string_view kGoaway{
    "\x00\x00\x08\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 17};

// Empty when `out` is a sequence of whole frames that begins with SETTINGS.
std::string CheckFrames(std::string_view out) {
  if (out.empty()) return {};
  for (size_t index = 0; !out.empty(); ++index) {
    if (out.size() < 9) return "frame " + std::to_string(index) + ": header cut off";
    const auto* p = reinterpret_cast<const uint8_t*>(out.data());
    const size_t length = (size_t{p[0]} << 16) | (size_t{p[1]} << 8) | p[2];
    if (index == 0 && p[3] != kSettingsFrame) return "the first frame is not SETTINGS";
    if (out.size() < 9 + length) return "frame " + std::to_string(index) + ": payload cut off";
    out.remove_prefix(9 + length);
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexlin;
  if (size < 1) return -1;
  std::string input(kPreface);
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The client's GOAWAY ends the input: the connection then ends as soon as its last
  // stream is answered, instead of at its idle deadline.
  input.append(kGoaway);
  fuzz::MemoryConn conn(input, 1 + size_t{data[0]} * 64);
  {
    fuzz::AgentUnderFuzz agent;
    http::ServeHTTP2(conn, agent.Handler(), fuzz::FuzzConnOptions());
  }
  // For looking into one input: VEXLIN_FUZZ_DUMP=1 target INPUT writes the answer.
  if (std::getenv("VEXLIN_FUZZ_DUMP") != nullptr) {
    std::fwrite(conn.Output().data(), 1, conn.Output().size(), stdout);
  }
  if (std::string why = CheckFrames(conn.Output()); !why.empty()) {
    std::fprintf(stderr, "malformed output: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
