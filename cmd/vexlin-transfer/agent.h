// The client library's settings for the agent named on the command line.
#pragma once

#include "cmd/vexlin-transfer/options.h"
#include "internal/client/agent.h"

namespace vexlin::transfer {

// HTTP version and TLS trust from the options; every request ends once SIGINT or
// SIGTERM came (interrupt.h).
client::AgentOptions AgentFor(const Options& options);

// The failure's line, or "interrupted by SIGINT" when a signal ended the request.
base::Error LineOf(const client::Failure& failure);

}  // namespace vexlin::transfer
