#include "internal/http/http2_handler_pool.h"

#include <atomic>
#include <utility>

namespace vexlin::http {

namespace {

std::atomic<int64_t> threadsAlive{0};

}  // namespace

int64_t Http2HandlerPool::ThreadsAlive() { return threadsAlive.load(std::memory_order_relaxed); }

void Http2HandlerPool::Run(Job job) {
  ReapLeft();
  Worker* idle = nullptr;
  {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      idle = idle_.back();
      idle_.pop_back();
      idle->job = std::move(job);
      idle->hasJob = true;
    }
  }
  if (idle != nullptr) {
    // After the lock, which the worker needs at once. It is still there: only the owner
    // joins workers.
    idle->wake.notify_one();
    return;
  }
  Worker& w = workers_.emplace_back();
  {
    base::MutexLock lock(mu_);
    w.job = std::move(job);
    w.hasJob = true;
  }
  // Counted before it starts, so that the count never shows fewer threads than jobs
  // running.
  threadsAlive.fetch_add(1, std::memory_order_relaxed);
  try {
    w.thread = std::thread(&Http2HandlerPool::Work, this, std::ref(w));
  } catch (...) {
    threadsAlive.fetch_sub(1, std::memory_order_relaxed);
    workers_.pop_back();
    throw;
  }
}

void Http2HandlerPool::Work(Worker& w) noexcept {
  base::UniqueLock lock(mu_);
  for (;;) {
    if (w.hasJob) {
      Job job = std::move(w.job);
      w.job = nullptr;
      w.hasJob = false;
      lock.unlock();
      job();
      job = nullptr;  // whatever the job holds goes before the thread waits
      lock.lock();
    }
    if (stopping_ || idle_.size() >= keepIdle_) break;
    idle_.push_back(&w);
    w.wake.wait(lock.Native(), [&]() REQUIRES(mu_) { return w.hasJob || stopping_; });
    if (!w.hasJob) break;  // stopping; an idle worker left the idle list in Stop
  }
  w.left = true;
  ++leftCount_;
}

void Http2HandlerPool::ReapLeft() {
  std::vector<std::list<Worker>::iterator> left;
  {
    base::MutexLock lock(mu_);
    if (leftCount_ == 0) return;
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
      if (it->left) left.push_back(it);
    }
    leftCount_ = 0;
  }
  for (auto it : left) {
    it->thread.join();
    threadsAlive.fetch_sub(1, std::memory_order_relaxed);
    workers_.erase(it);
  }
}

void Http2HandlerPool::Stop() noexcept {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    idle_.clear();
  }
  for (Worker& w : workers_) {
    w.thread.join();
    threadsAlive.fetch_sub(1, std::memory_order_relaxed);
  }
  workers_.clear();
}

}  // namespace vexlin::http
