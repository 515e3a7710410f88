/*
 * Serves reads from a shrinking view of the input and gathers writes in a string, so a protocol
 * loop runs without a socket. Only a view is kept, so the input's bytes must outlive the
 * connection.
 */
#include "fuzz/memory_conn.h"

#include <algorithm>
#include <cstring>

namespace vexlin::fuzz {

MemoryConn::MemoryConn(std::string_view input, size_t maxPiece, size_t outputLimit)
    : input_(input), maxPiece_(std::max<size_t>(maxPiece, 1)), outputLimit_(outputLimit) {}

http::IoResult MemoryConn::Read(char* buf, size_t n) {
  if (closed_) return {0, false, false, base::Error::New("use of closed connection")};
  if (input_.empty()) return {0, true, false, {}};
  // 1, 2, ... up to maxPiece, then again from 1: every split point gets its turn.
  const size_t piece = 1 + (turn_++ * 7) % maxPiece_;
  const size_t take = std::min({n, piece, input_.size()});
  std::memcpy(buf, input_.data(), take);
  input_.remove_prefix(take);
  return {take, false, false, {}};
}

base::Error MemoryConn::Write(const char* data, size_t n) {
  if (closed_) return base::Error::New("use of closed connection");
  // A write that would cross the limit is refused whole, leaving the output unchanged; filling it
  // exactly still succeeds.
  if (output_.size() + n > outputLimit_) return base::Error::New("write: broken pipe");
  output_.append(data, n);
  return {};
}

}  // namespace vexlin::fuzz
