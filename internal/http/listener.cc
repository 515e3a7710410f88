/*
 * Turns an address string into a bound, listening TCP socket. Listen splits the text into host and
 * port, makes the port a number, then opens either the IPv6 wildcard for an empty host or the one
 * address the host resolves to. OpenSocket reports through OpenFailure rather than an error text,
 * so that Listen can look at the errno before it chooses between a second attempt and an error.
 * `out` is filled only once the socket listens.
 */
#include "internal/http/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/http/conn_util.h"

namespace vexlin::http {
namespace {

base::Error AddrError(std::string_view addr, std::string_view why) {
  std::string text = "address ";
  text.append(addr).append(": ").append(why);
  return base::Error::New(std::move(text));
}

base::Error ListenError(std::string_view detail) {
  return base::Error::New("listen tcp" + std::string(detail));
}

// The port as a number: digits, or a service name of the system's services database.
base::Error ResolvePort(std::string_view addr, const std::string& port, int* out) {
  if (port.empty()) {
    *out = 0;  // the system picks a free port
    return {};
  }
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    // The length is tested first because std::stoi throws on a value beyond int. Five digits fit,
    // so "99999" reaches the range test and fails there.
    if (port.size() > 5 || std::stoi(port) > 65535) return AddrError(addr, "invalid port");
    *out = std::stoi(port);
    return {};
  }
  struct servent entry;
  struct servent* found = nullptr;
  char buf[1024];
  // An unknown name can also return 0 but leaves `found` null, so both are tested. The entry's
  // strings live in `buf`, not in storage shared between threads.
  if (::getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    *out = ntohs(static_cast<uint16_t>(found->s_port));
    return {};
  }
  // A system without a services database still knows the two ports a web server needs.
  if (port == "http") {
    *out = 80;
    return {};
  }
  if (port == "https") {
    *out = 443;
    return {};
  }
  return AddrError(addr, "unknown port");
}

// Resolves a non-empty host to one address, IPv4 first as a listener would want.
base::Error ResolveHost(const std::string& host, int port, sockaddr_storage* out,
                        socklen_t* outLen) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Only EAI_SYSTEM leaves its cause in errno; the other codes have their own texts.
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                      : rc == EAI_SYSTEM                   ? ErrnoText(errno)
                                                           : ::gai_strerror(rc);
    return ListenError(": lookup " + host + ": " + why);
  }
  const addrinfo* pick = nullptr;
  // The first IPv4 address ends the search. The first IPv6 address is only remembered, and used if
  // no IPv4 address follows.
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (!pick && ai->ai_family == AF_INET6) pick = ai;
  }
  if (!pick) {
    ::freeaddrinfo(list);
    return ListenError(": lookup " + host + ": no suitable address");
  }
  // `pick` points into `list`, so the address is copied before the list is freed. The port is
  // filled in afterwards because getaddrinfo was given no service.
  std::memcpy(out, pick->ai_addr, pick->ai_addrlen);
  *outLen = pick->ai_addrlen;
  ::freeaddrinfo(list);
  if (out->ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(out)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(out)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  return {};
}

// Why opening failed: the system call and its errno, kept for the dual-stack fallback.
struct OpenFailure {
  const char* call = nullptr;
  int err = 0;
};

// socket, SO_REUSEADDR, bind and listen on one address. Returns the socket or -1.
int OpenSocket(const sockaddr* sa, socklen_t len, bool dualStack, OpenFailure* why) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = {"socket", errno};
    return -1;
  }
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    *why = {"setsockopt", errno};
    ::close(fd);
    return -1;
  }
  if (sa->sa_family == AF_INET6) {
    // Set in both cases, because the system's default for IPV6_V6ONLY can be configured.
    int v6only = dualStack ? 0 : 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      *why = {"setsockopt", errno};
      ::close(fd);
      return -1;
    }
  }
  if (::bind(fd, sa, len) != 0) {
    *why = {"bind", errno};
    ::close(fd);
    return -1;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    *why = {"listen", errno};
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

base::Error SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  // The last colon is the separator, as an IPv6 host has colons of its own. In "[::1]:80" it is at
  // index 5, just after the bracket at 4, which leaves "::1" and "80".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return AddrError(addr, "missing port in address");
  std::string_view h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return AddrError(addr, "missing ']' in address");
    // "[::1]" ends with its bracket, so its last colon lies inside the host and the port is
    // missing. "[::1]x:80" has text between bracket and colon instead.
    if (close + 1 != colon) {
      return AddrError(
          addr, close + 1 == addr.size() ? "missing port in address" : "unexpected ']' in address");
    }
    h = addr.substr(1, close - 1);
    if (h.find('[') != std::string_view::npos) return AddrError(addr, "unexpected '[' in address");
  } else {
    // Without brackets, "::1:80" could be read in more than one way, so it is refused.
    if (h.find(':') != std::string_view::npos) return AddrError(addr, "too many colons in address");
    if (h.find_first_of("[]") != std::string_view::npos) {
      return AddrError(addr, "unexpected bracket in address");
    }
  }
  std::string_view p = addr.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) {
    return AddrError(addr, "unexpected bracket in address");
  }
  host->assign(h);
  port->assign(p);
  return {};
}

base::Error Listen(std::string addr, bool tls, Listener* out) {
  if (addr.empty()) addr = tls ? ":https" : ":http";
  std::string host, portName;
  if (base::Error err = SplitHostPort(addr, &host, &portName)) {
    return ListenError(": " + err.Text());
  }
  int port = 0;
  if (base::Error err = ResolvePort(addr, portName, &port)) return ListenError(": " + err.Text());

  int fd = -1;
  OpenFailure why;
  std::string shown;  // the address as the error shows it
  if (host.empty()) {
    // Every local address: one IPv6 socket that also takes IPv4, or IPv4 alone on a
    // system without IPv6.
    shown = ":" + std::to_string(port);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(port));
    fd = OpenSocket(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true, &why);
    // Only the errors of a system without usable IPv6 lead to the IPv4 attempt. A port already in
    // use, for instance, is reported at once. If the second attempt fails too, `why` describes
    // that one.
    if (fd < 0 && (why.err == EAFNOSUPPORT || why.err == EADDRNOTAVAIL)) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(static_cast<uint16_t>(port));
      fd = OpenSocket(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false, &why);
    }
  } else {
    sockaddr_storage ss{};
    socklen_t len = 0;
    // ResolveHost has already put the "listen tcp" prefix on its error.
    if (base::Error err = ResolveHost(host, port, &ss, &len)) return err;
    shown = SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
    // A host written as "[::]" takes IPv4 too, like an empty host; a specific IPv6 address does
    // not.
    bool wildcard6 = ss.ss_family == AF_INET6 &&
                     IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
    fd = OpenSocket(reinterpret_cast<sockaddr*>(&ss), len, wildcard6, &why);
  }
  if (fd < 0) {
    return ListenError(" " + shown + ": " + why.call + ": " + ErrnoText(why.err));
  }

  // With port 0 the system picks the number, so the address is read back from the socket.
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  out->fd = fd;
  out->addr = SockaddrText(reinterpret_cast<sockaddr*>(&bound), boundLen);
  return {};
}

}  // namespace vexlin::http
