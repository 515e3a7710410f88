// Http2HandlerPool: the threads that run the handlers of one HTTP/2 connection.
//
// A thread started for each stream cost more than the rest of a small request together
// (the clone, a fresh stack faulted in, and at the join the unmapping of that stack,
// which flushes the TLB of every core). The connection keeps its threads instead: a job
// goes to an idle thread, and a new thread is started only when none is idle. So there
// are never more threads than jobs running at once, which the connection's stream cap
// bounds. A thread that finishes a job while `keepIdle` threads already wait leaves, so
// that after a burst of streams the connection keeps a few threads, not one for every
// stream of its busiest moment.
//
// Run and Stop are the owner's (the connection thread's); the pool's threads only run
// jobs. Stop, or the destructor, waits for the jobs running and joins every thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace vexlin::http {

class Http2HandlerPool {
 public:
  // Must not throw: nothing may leave a pool thread.
  using Job = std::function<void()>;

  explicit Http2HandlerPool(size_t keepIdle) : keepIdle_(keepIdle) {}
  ~Http2HandlerPool() { Stop(); }
  Http2HandlerPool(const Http2HandlerPool&) = delete;
  Http2HandlerPool& operator=(const Http2HandlerPool&) = delete;

  // Runs `job` on an idle thread, or on a new one. Throws what std::thread throws when
  // no thread can be started (the job is then not run). Not after Stop.
  void Run(Job job);
  // Lets the jobs running return, then ends and joins every thread.
  void Stop() noexcept;

  // Pool threads alive in the process (started and not yet joined), for tests.
  static int64_t ThreadsAlive();

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    Job job;  // the next job, while `hasJob`
    bool hasJob = false;
    bool left = false;  // the thread has returned, or is about to: join it
  };

  void Work(Worker& w) noexcept;
  // Joins the threads that have left; the caller is the owner.
  void ReapLeft();

  const size_t keepIdle_;
  base::Mutex mu_;
  // Every worker whose thread has not been joined. Only the owner adds and removes
  // entries; the workers reach their own entry by reference.
  std::list<Worker> workers_;
  std::vector<Worker*> idle_ GUARDED_BY(mu_);  // waiting for a job; the last is the warmest
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t leftCount_ GUARDED_BY(mu_) = 0;  // workers with `left` set, not yet joined
};

}  // namespace vexlin::http
