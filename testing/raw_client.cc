/*
 * Drives one TCP connection with plain socket calls, so that a test decides which bytes go out and
 * when the connection ends. The constructor makes the socket and Connect uses it, which leaves
 * room to set options in between. The reading methods share one pattern: a steady-clock deadline,
 * a poll for the time left, then one recv. ReadResponse also keeps unparsed bytes in `buffered_`
 * from one call to the next.
 */
#include "testing/raw_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <cstring>

namespace vexlin::testing {

RawClient::RawClient(int port, const char* ip, bool connectNow) : port_(port), ip_(ip) {
  // A colon occurs in IPv6 literals but not in IPv4 ones. The address must be numeric, since
  // inet_pton resolves no names.
  v6_ = ip_.find(':') != std::string::npos;
  fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (connectNow) Connect();
}

bool RawClient::Connect() {
  int rc;
  if (v6_) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET6, ip_.c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  EXPECT_EQ(rc, 0) << "connect: " << std::strerror(errno);
  return rc == 0;
}
RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}
void RawClient::SetReceiveBuffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}
bool RawClient::ClosedWithin(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  // Poll also wakes for ordinary data, so one byte is peeked at: 1 means data is waiting (false),
  // 0 or an error means the end (true). Peeking leaves the byte for a later read.
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
    // otherwise end the test process. A send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawClient::ReadUntilClose(std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "connection still open; got so far: " << out.substr(0, 300);
      return out;
    }
    pollfd p{fd_, POLLIN, 0};
    // A timeout and an interrupted poll both return to the top, where the time left decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string RawClient::ReadExactly(size_t n, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    // Asking for no more than is missing leaves later bytes in the socket for the next read.
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

boost::beast::http::response<boost::beast::http::string_body> RawClient::ReadResponse(
    bool head, std::chrono::milliseconds limit) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default body limit for responses, 8 MiB, to 1 GiB.
  parser.body_limit(1ull << 30);
  // A HEAD response may declare a Content-Length but carries no body; without this the parser
  // would wait for one.
  parser.skip(head);
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Bytes left by an earlier call are parsed before the socket is polled, so a second response
    // that came along with the first is found without waiting.
    if (!buffered_.empty()) {
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::buffer(buffered_), ec);
      buffered_.erase(0, used);
      if (parser.is_done()) return parser.release();
      // An incomplete header is reported as need_more; its bytes stay buffered until more arrive.
      if (ec && ec != http::error::need_more) {
        ADD_FAILURE() << "bad response: " << ec.message();
        return {};
      }
      // The parser can stop after the header while body bytes are still buffered, so those are
      // offered again before waiting.
      if (!ec && used > 0) continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no complete response in time";
      return {};
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      boost::beast::error_code ec;
      // A body with neither length nor chunking ends when the connection does, and put_eof
      // completes it; a truncated message gets an error instead.
      if (parser.got_some()) parser.put_eof(ec);
      if (parser.is_done() && !ec) return parser.release();
      ADD_FAILURE() << "connection closed before the response ended";
      return {};
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void RawClient::Reset() {
  // Lingering with a zero timeout makes close send a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may since have been reused.
  fd_ = -1;
}

}  // namespace vexlin::testing
