/*
 * Opens loopback TCP sockets and tells who listens on a port by reading /proc. The three listening
 * queries build on two readers: one parses the kernel's socket tables into pairs of port and
 * inode, the other collects the socket inodes behind a process's descriptors. An inode found in
 * both ties a port to that process. Each query reads /proc afresh, so its answer holds only for
 * that moment.
 */
#include "testing/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace vexlin::testing {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The bind left sin_port at 0, which lets the kernel pick a port; getsockname writes the picked
  // one back into addr.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int ListenLoopback(int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

struct ListeningSocket {
  int port = 0;
  std::string inode;
};

// Every TCP socket listening on this host, from the kernel's socket tables.
std::vector<ListeningSocket> ListeningSockets() {
  std::vector<ListeningSocket> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      // State 0A is TCP_LISTEN; connected sockets on the same port are skipped.
      if (state != "0A" || colon == std::string::npos) continue;
      // The local field is hex address:port, so 0100007F:1F90 yields 0x1F90, port 8080.
      out.push_back({std::stoi(local.substr(colon + 1), nullptr, 16), inode});
    }
  }
  return out;
}

// The inodes of the sockets process `pid` holds.
std::set<std::string> SocketInodesOf(int pid) {
  std::set<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  // A process that has gone, or whose descriptors may not be read, counts as holding no sockets.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    if (n <= 0) continue;
    const std::string link(target, static_cast<size_t>(n));
    if (link.rfind("socket:[", 0) == 0 && link.back() == ']') {
      // The link reads like socket:[12345]: dropping the 8 characters in front and the closing
      // bracket leaves 12345, the form the inode has in the socket tables.
      out.insert(link.substr(8, link.size() - 9));
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace

bool Listening(int port) {
  for (const ListeningSocket& s : ListeningSockets()) {
    // Only the port is compared, so a listener on any local address, IPv4 or IPv6, counts.
    if (s.port == port) return true;
  }
  return false;
}

bool ListeningBy(int pid, int port) {
  const std::set<std::string> held = SocketInodesOf(pid);
  for (const ListeningSocket& s : ListeningSockets()) {
    if (s.port == port && held.count(s.inode) > 0) return true;
  }
  return false;
}

int ListeningPortOf(int pid) {
  const std::set<std::string> held = SocketInodesOf(pid);
  for (const ListeningSocket& s : ListeningSockets()) {
    // With several listening sockets the first in table order wins, IPv4 before IPv6.
    if (held.count(s.inode) > 0) return s.port;
  }
  return 0;
}

bool AddressInUse(const std::string& text) {
  return text.find("address already in use") != std::string::npos;
}

}  // namespace vexlin::testing
