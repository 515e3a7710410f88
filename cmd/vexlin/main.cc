// vexlin: moves disk-image bytes between HTTP clients and NBD servers.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/vexlin/settings.h"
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

  auto server = vexlin::server::New(cfg, VEXLIN_VERSION);
  vexlin::base::Error err = server->ListenAndServeTLS();
  vexlin::log::Fatal(err.text());
}
