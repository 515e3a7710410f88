// Loopback sockets for tests: a port to offer a server, a connection to one, and a
// check that something listens.
#pragma once

#include <string>

namespace vexlin::testing {

// A TCP port on 127.0.0.1 that nothing listened on when asked. Another process may
// take it before the caller binds it: a server started on it must check that it
// holds the port (ListeningBy) and start again on another when its bind fails
// (AddressInUse).
int FreePort();

// A socket listening on 127.0.0.1 at a port the system picks (*port), or -1. Nothing
// accepts on it until the caller does: connections wait in its queue of `backlog`.
int ListenLoopback(int backlog, int* port);

// A socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

// True once some socket listens on `port`, read from /proc/net so that asking makes
// no connection of its own.
bool Listening(int port);

// True once process `pid` holds a socket listening on `port`: a server that has bound
// the port, not some other process that took it first.
bool ListeningBy(int pid, int port);

// The port of a TCP socket that process `pid` listens on, or 0 while it listens on
// none: where a server told to bind port 0 ended up.
int ListeningPortOf(int pid);

// True when `text` (a server's error or log) reports a bind that failed because the
// port was taken.
bool AddressInUse(const std::string& text);

}  // namespace vexlin::testing
