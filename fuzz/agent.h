// The agent as the HTTP fuzz targets drive it: the real service with its real router,
// built afresh for each input, whose NBD dials all fail at once (no fuzz input may
// reach a real NBD server, or wait for one).
#pragma once

#include <memory>

#include "internal/http/conn_options.h"
#include "internal/http/server.h"
#include "internal/server/server.h"

namespace vexlin::fuzz {

// The admin token the agent under fuzz accepts; the dictionaries carry it.
inline constexpr const char* kAdminToken = "fuzz-token";

class AgentUnderFuzz {
 public:
  AgentUnderFuzz();
  // The router's handler, except for the stop route: its detached stop sequence would
  // outlive this agent.
  const http::Handler& Handler() const { return handler_; }

 private:
  std::unique_ptr<server::Server> server_;
  http::Handler handler_;
};

// Connection bounds short enough that an input which leaves a request waiting (a body
// that never ends, say) costs milliseconds, not minutes.
http::ConnOptions FuzzConnOptions();

// Installs, for the life of the process, the libnbd table whose dials go nowhere; the
// first agent does it, later calls do nothing.
void InstallFailingDials();

}  // namespace vexlin::fuzz
