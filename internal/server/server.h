// The transfer service.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/server/config.h"

namespace vexlin::server {

class Server {
 public:
  Server(Config cfg, std::string version);
  // Writes the banner line and serves until the HTTP server ends; always an error.
  base::Error ListenAndServeTLS();

 private:
  Config cfg;
  std::string version;
};

std::unique_ptr<Server> New(Config cfg, std::string version);

}  // namespace vexlin::server
