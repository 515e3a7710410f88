/*
 * Turns the command line's options into the client library's agent settings and picks the error a
 * failed request reports; both look at the same interrupt flag.
 */
#include "cmd/vexlin-transfer/agent.h"

#include "cmd/vexlin-transfer/interrupt.h"

#ifndef VEXLIN_VERSION
#error "VEXLIN_VERSION must be defined by the build"
#endif

namespace vexlin::transfer {

client::AgentOptions AgentFor(const Options& o) {
  client::AgentOptions agent;
  agent.http2 = o.http2;
  agent.insecure = o.insecure;
  agent.caFile = o.caFile;
  agent.pinSha256 = o.pinSha256;
  agent.userAgent = "vexlin-transfer/" VEXLIN_VERSION;
  agent.stallSeconds = o.timeout;
  agent.cancelled = [] { return Interrupted() != 0; };
  return agent;
}

base::Error LineOf(const client::Failure& failure) {
  // Once a signal came, any failure counts as the interruption, whatever the library called it.
  if (failure.cancelled || (failure && Interrupted() != 0)) return InterruptedError();
  return failure.error;
}

}  // namespace vexlin::transfer
