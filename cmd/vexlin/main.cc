// vexlin: moves disk-image bytes between HTTP clients and NBD servers.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/vexlin/readiness.h"
#include "cmd/vexlin/settings.h"
#include "internal/http/server.h"
#include "internal/log/log.h"
#include "internal/server/server.h"

#ifndef VEXLIN_VERSION
#error "VEXLIN_VERSION must be defined by the build"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vexlin::flag::Outcome outcome;
  vexlin::server::Config cfg =
      vexlin::cmd::parseFlags(argc > 0 ? argv[0] : "vexlin", args, std::cerr, &outcome);
  if (outcome == vexlin::flag::Outcome::kHelp) return 0;
  if (outcome == vexlin::flag::Outcome::kBadSyntax) return 2;

  // A client that goes away must fail only its own connection: writes to a closed
  // socket report EPIPE instead of ending the process. Interrupt, termination and
  // hang-up keep their default actions.
  std::signal(SIGPIPE, SIG_IGN);

  // Each client connection takes a descriptor, and most an NBD connection too: use all
  // the descriptors the system allows. The connection cap follows from this limit.
  vexlin::http::RaiseDescriptorLimit();

  // Under systemd (Type=notify), the start completes once the listener accepts.
  cfg.onListening = vexlin::cmd::NotifyReady;

  auto server = vexlin::server::New(cfg, VEXLIN_VERSION);
  vexlin::base::Error err = server->ListenAndServeTLS();
  vexlin::log::Fatal(err.Text());
}
