#include "fuzz/agent.h"

#include "internal/http/respond.h"
#include "internal/nbd/libnbd_calls.h"

namespace vexlin::fuzz {
namespace {

// Every dial goes to a socket that does not exist, whatever URI the input registered:
// it fails at once with libnbd's own error text.
int ConnectNowhere(nbd_handle* h, const char*) {
  return nbd::RealLibnbdCalls().aio_connect_uri(h, "nbd+unix:///?socket=/nonexistent/vexlin-fuzz");
}

}  // namespace

http::ConnOptions FuzzConnOptions() {
  using std::chrono::milliseconds;
  return http::ConnOptions{.readHeaderTimeout = milliseconds(200),
                           .writeTimeout = milliseconds(20),
                           .bodyReadTimeout = milliseconds(20),
                           .idleTimeout = milliseconds(20)};
}

void InstallFailingDials() {
  static nbd::LibnbdCalls calls = [] {
    nbd::LibnbdCalls c = nbd::RealLibnbdCalls();
    c.aio_connect_uri = &ConnectNowhere;
    return c;
  }();
  static nbd::ScopedLibnbdCalls installed(&calls);
}

AgentUnderFuzz::AgentUnderFuzz() {
  InstallFailingDials();
  server::Config cfg;
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.AdminToken = kAdminToken;
  cfg.PlainHTTP = true;
  server_ = server::New(cfg, "fuzz");
  handler_ = [this](http::Request& request, http::ResponseWriter& writer) {
    if (request.path == "/internal/agent/stop") {
      writer.WriteHeader(404);
      return;
    }
    server_->Router().ServeHTTP(request, writer);
  };
}

}  // namespace vexlin::fuzz
