// ServeHTTP2 and the process-wide counts and hooks of the HTTP/2 connections; the
// connection itself is in http2_connection.h.
#include "internal/http/http2.h"

#include <atomic>
#include <cstdarg>
#include <exception>
#include <memory>

#include "internal/base/strings.h"
#include "internal/http/http2_connection.h"
#include "internal/http/http2_handler_pool.h"
#include "internal/http/http2_stats.h"
#include "internal/http/http2_testing.h"
#include "internal/log/log.h"

namespace vexlin::http {
namespace http2_internal {
namespace {

std::atomic<int64_t> handlersStarted{0};
std::atomic<int64_t> handlersRunning{0};
std::atomic<void (*)(const char*, int32_t)> faultHook{nullptr};

}  // namespace

void LogNoThrow(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  // Formatting can allocate and so throw. The noexcept nghttp2 callbacks and Shutdown call this,
  // and an exception leaving them would end the process, so the message is dropped instead.
  try {
    log::Print(base::VFormat(format, args));
  } catch (...) {
  }
  va_end(args);
}

void FaultPoint(const char* where, int32_t id) {
  // Loaded once into a local, so a hook cleared by another thread between the test and the call
  // cannot become a null call.
  if (auto hook = faultHook.load(std::memory_order_relaxed)) hook(where, id);
}

void NoteHandlerStarted() {
  handlersStarted.fetch_add(1, std::memory_order_relaxed);
  handlersRunning.fetch_add(1, std::memory_order_relaxed);
}

// Http2Connection::Shutdown also calls this for streams still marked running after the pool has
// stopped, which keeps the count balanced.
void NoteHandlerReturned() { handlersRunning.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace http2_internal

using http2_internal::Http2Connection;
using http2_internal::LogNoThrow;

Http2HandlerStats GetHttp2HandlerStats() {
  // Separate loads, not one snapshot: with 5 started and running, a start between the loads gives
  // 5 started, 6 running.
  return {http2_internal::handlersStarted.load(std::memory_order_relaxed),
          http2_internal::handlersRunning.load(std::memory_order_relaxed),
          Http2HandlerPool::ThreadsAlive()};
}

void SetHttp2FaultHookForTesting(void (*hook)(const char* where, int32_t stream)) {
  http2_internal::faultHook.store(hook);
}

void ServeHTTP2(Conn& conn, const Handler& handler, const ConnOptions& options) {
  std::unique_ptr<Http2Connection> c;
  try {
    c = std::make_unique<Http2Connection>(conn, handler, options);
  } catch (const std::exception& e) {
    LogNoThrow("http2: cannot serve %s: %s", conn.RemoteAddr().c_str(), e.what());
    // Without a connection object no Shutdown will run, so the socket is closed here.
    conn.Close();
    return;
  }
  c->Serve();
}

}  // namespace vexlin::http
