// A client socket for the bytes libcurl will not send.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace vexlin::testing {

// A TCP client that sends and reads raw bytes. Every read is bounded by a time limit
// and records a test failure when it runs out.
class RawClient {
 public:
  // Connects at once unless `connectNow` is false (then call Connect).
  explicit RawClient(int port, const char* ip = "127.0.0.1", bool connectNow = true);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connect();
  int Fd() const { return fd_; }
  // The receive buffer, before Connect: a small one makes a client that does not read
  // stall the server's writes soon.
  void SetReceiveBuffer(int bytes);
  // True when the server has ended the connection (EOF or reset) with nothing to read
  // before it; waits at most `limit`.
  bool ClosedWithin(std::chrono::milliseconds limit);
  bool Send(std::string_view data);
  // Reads what arrives until the server closes (EOF or reset).
  std::string ReadUntilClose(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads exactly `n` bytes, or what came within `limit` (no failure recorded).
  std::string ReadExactly(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads one response with Beast's parser (HEAD: `head` set). Empty on failure.
  boost::beast::http::response<boost::beast::http::string_body> ReadResponse(
      bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Closes with a reset instead of an orderly end.
  void Reset();

 private:
  int port_;
  std::string ip_;
  bool v6_ = false;
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace vexlin::testing
