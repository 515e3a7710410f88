#include "internal/server/server.h"

#include "internal/log/log.h"

namespace vexlin::server {

Server::Server(Config c, std::string v) : cfg(std::move(c)), version(std::move(v)) {
  if (cfg.MaxReadBytes <= 0) cfg.MaxReadBytes = 8388608;
}

base::Error Server::ListenAndServeTLS() {
  log::Printf("vexlin %s listening on %s", version.c_str(), cfg.ListenAddr.c_str());
  return base::Error::New("serving is not built yet");
}

std::unique_ptr<Server> New(Config cfg, std::string version) {
  return std::make_unique<Server>(std::move(cfg), std::move(version));
}

}  // namespace vexlin::server
