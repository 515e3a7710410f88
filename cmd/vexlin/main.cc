// vexlin: moves disk-image bytes between HTTP clients and NBD servers.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/vexlin/readiness.h"
#include "cmd/vexlin/settings.h"
#include "cmd/vexlin/signals.h"
#include "internal/http/server.h"
#include "internal/log/log.h"
#include "internal/server/server.h"

#ifndef VEXLIN_VERSION
#error "VEXLIN_VERSION must be defined by the build"
#endif

namespace {

// What requests in flight get to end after a termination signal.
constexpr auto kSignalGrace = std::chrono::seconds(10);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  vexlin::cmd::BlockTerminationSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  vexlin::flag::Outcome outcome;
  vexlin::server::Config cfg =
      vexlin::cmd::parseFlags(argc > 0 ? argv[0] : "vexlin", args, std::cerr, &outcome);
  if (outcome == vexlin::flag::Outcome::kHelp) return 0;
  if (outcome == vexlin::flag::Outcome::kBadSyntax) return 2;

  // A client that goes away must fail only its own connection: writes to a closed
  // socket report EPIPE instead of ending the process. Interrupt and termination stop
  // the agent in order (below); hang-up keeps its default action.
  std::signal(SIGPIPE, SIG_IGN);

  // Each client connection takes a descriptor, and most an NBD connection too: use all
  // the descriptors the system allows. The connection cap follows from this limit.
  vexlin::http::RaiseDescriptorLimit();

  // Under systemd (Type=notify), the start completes once the listener accepts.
  cfg.onListening = vexlin::cmd::NotifyReady;

  auto server = vexlin::server::New(cfg, VEXLIN_VERSION);
  // The server lives until the process ends (main never returns while it serves), so
  // the signal threads may use it.
  vexlin::server::Server* serving = server.get();
  vexlin::cmd::HandleTerminationSignals([serving](int signal) {
    vexlin::log::Printf("received %s: stopping; requests in flight get %llds",
                        signal == SIGINT ? "SIGINT" : "SIGTERM",
                        static_cast<long long>(kSignalGrace.count()));
    vexlin::cmd::NotifyStopping();
    serving->Shutdown(kSignalGrace);
  });
  vexlin::base::Error err = server->ListenAndServeTLS();
  if (server->ShuttingDown()) {
    // A failed commit (logged by the Shutdown) is no clean stop: a service manager must
    // see that bytes written through some transfer may not be on disk.
    const bool failed = server->CommitFailed();
    vexlin::log::Printf(failed ? "stopped; a transfer's commit failed" : "stopped");
    // As the fatal line's exit: connection threads may still be on their way out, so
    // nothing static is torn down under them.
    std::_Exit(failed ? 1 : 0);
  }
  vexlin::log::Fatal(err.Text());
}
