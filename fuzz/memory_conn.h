// An http::Conn over bytes in memory, for the fuzz targets: reads hand out the input in
// pieces whose sizes vary (so that requests and frames straddle reads as they do on a
// socket), writes collect the answer. Nothing blocks and no descriptor is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/http/conn.h"

namespace vexlin::fuzz {

class MemoryConn : public http::Conn {
 public:
  // `maxPiece` bounds each read's size (at least 1); read sizes cycle through smaller
  // values below it. Writes past `outputLimit` bytes fail, as a client that stopped
  // reading would make them.
  MemoryConn(std::string_view input, size_t maxPiece, size_t outputLimit = 16 << 20);

  http::IoResult Read(char* buf, size_t n) override;
  base::Error Write(const char* data, size_t n) override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  // True while input is left, so that a protocol loop reads it without poll() on a
  // descriptor there is none of. Afterwards the loop waits only for its own events
  // and deadlines; a Read then reports the end.
  bool HasBuffered() const override { return !input_.empty(); }
  int Fd() const override { return -1; }
  void Close() override { closed_ = true; }
  const std::string& RemoteAddr() const override { return remote_; }
  std::string NegotiatedProtocol() const override { return ""; }

  const std::string& Output() const { return output_; }

 private:
  std::string_view input_;
  size_t maxPiece_;
  size_t outputLimit_;
  size_t turn_ = 0;
  bool closed_ = false;
  std::string output_;
  std::string remote_ = "192.0.2.1:40000";
};

}  // namespace vexlin::fuzz
