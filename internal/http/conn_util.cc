/*
 * Turns socket addresses, errno values and durations into text, and builds the errors of failed
 * socket operations. SocketOpError and TimeoutError both put the operation and the two endpoints
 * into the message and wrap a cause. Timeouts share the one cause held by ErrIOTimeout, so they
 * can be told apart without reading the message.
 */
#include "internal/http/conn_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "internal/base/errno_text.h"

namespace vexlin::http {

std::string ErrnoText(int err) { return base::ErrnoDescription(err); }

std::string SockaddrText(const struct sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = "";
  unsigned port = 0;
  // The length is checked before the cast, so a truncated address is never read past its end; it
  // ends up as "?", like an unknown family.
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    port = ntohs(in6->sin6_port);
    // The last four of the sixteen bytes of a mapped address, from index 12, hold the IPv4
    // address.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // A dual-stack socket sees IPv4 clients as ::ffff:a.b.c.d; show them as IPv4.
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A colon marks an IPv6 literal, whose own colons would otherwise run into the port's.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

base::Error SocketOpError(std::string_view op, std::string_view local, std::string_view remote,
                          int err) {
  std::string cause = ErrnoText(err);
  std::string text(op);
  text.append(" tcp ").append(local).append("->").append(remote).append(": ").append(cause);
  return base::Error::Wrap(std::move(text), base::Error::New(cause));
}

const base::Error& ErrIOTimeout() {
  // Initialised once, even with several threads calling, and alive until the program ends, so the
  // reference stays valid.
  static const base::Error kErr = base::Error::New("i/o timeout");
  return kErr;
}

base::Error TimeoutError(std::string_view op, std::string_view local, std::string_view remote) {
  std::string text(op);
  text.append(" tcp ").append(local).append("->").append(remote).append(": i/o timeout");
  return base::Error::Wrap(std::move(text), ErrIOTimeout());
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Fractions of a millisecond are cut off. 90 seconds gives "90s", 1500 ms stays "1500ms" because
  // it is not a whole second, and anything under a millisecond shows as "0s".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace vexlin::http
