// The request router: per-method routes with named path parameters, the answers
// clients see for unknown paths (404), wrong methods (405) and a trailing slash
// (301/307 redirect), and the fault guard that keeps one failing request from
// affecting any other.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/http/message.h"

namespace vexlin::http {

// Path parameters of the matched route, in pattern order.
using Params = std::vector<std::pair<std::string, std::string>>;

// What a route handler gets: the request, the response and the path parameters.
struct Context {
  Request& request;
  ResponseWriter& writer;
  Params params;

  // The value of the named parameter; "" when the route has none of that name.
  std::string Param(std::string_view name) const;
};

using RouteHandler = std::function<void(Context&)>;

// A failure to write a response body, raised from the response helpers so that the
// fault guard deals with it (a client that went away is logged, not answered).
class WriteFault : public std::exception {
 public:
  explicit WriteFault(base::Error err) : err_(std::move(err)) {}
  const char* what() const noexcept override { return err_.Text().c_str(); }
  const base::Error& Error() const { return err_; }

 private:
  base::Error err_;
};

class Router {
 public:
  // `faultLog` receives the fault guard's entries (one call per entry); by default
  // they go to standard error.
  explicit Router(std::function<void(std::string_view)> faultLog = nullptr);

  // Binds `handler` to `method` and `pattern` ("/a/:name/b"); earlier routes of the
  // same method are tried first.
  void Handle(std::string method, const std::string& pattern, RouteHandler handler);

  // Dispatches one request; this is the HTTP server's handler.
  void ServeHTTP(Request& request, ResponseWriter& writer) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // pattern split at "/"; ":x" marks a parameter
    RouteHandler handler;
  };
  static bool Match(const Route& route, const std::vector<std::string_view>& path, Params* params);
  const Route* Find(std::string_view method, const std::vector<std::string_view>& path,
                    Params* params) const;
  void Guard(Context& c, const std::function<void(Context&)>& fn) const;

  std::vector<Route> routes_;
  std::function<void(std::string_view)> faultLog_;
};

// Escapes a decoded path for use in a "Location" header.
std::string EscapePath(std::string_view path);

}  // namespace vexlin::http
