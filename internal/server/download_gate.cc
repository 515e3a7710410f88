/*
 * Keeps a list of counted downloads and a first-come queue of waiters, both under mu_. A Place
 * enters in its constructor, which blocks until it is counted, and leaves in its destructor. Room
 * appears when a counted place leaves or the first waiter drops a stalled one; AdmitWaiting then
 * moves waiters over.
 */
#include "internal/server/download_gate.h"

#include <algorithm>
#include <thread>

namespace vexlin::server {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

size_t DefaultDownloadsAtOnce() {
  // Two cores give 16 and four give 32; an unknown core count reads as 0 and also gives 16.
  return std::max<size_t>(16, 8 * static_cast<size_t>(std::thread::hardware_concurrency()));
}

DownloadGate::DownloadGate(size_t atOnce, std::chrono::milliseconds stallAfter)
    : atOnce_(atOnce > 0 ? atOnce : 1), stallAfter_(stallAfter) {}

DownloadGate::Place::Place(DownloadGate& gate) : gate_(gate) { gate_.Enter(*this); }

DownloadGate::Place::~Place() { gate_.Leave(*this); }

void DownloadGate::Place::Moved() { lastMove_.store(NowNanos(), std::memory_order_relaxed); }

size_t DownloadGate::Counted() {
  base::MutexLock lock(mu_);
  return counted_.size();
}

size_t DownloadGate::Waiting() {
  base::MutexLock lock(mu_);
  return waiting_.size();
}

void DownloadGate::Enter(Place& place) {
  base::UniqueLock lock(mu_);
  if (waiting_.empty() && counted_.size() < atOnce_) {
    Count(place);
    return;
  }
  Waiter me;
  me.place = &place;
  waiting_.push_back(&me);
  // Only the first in line looks for stalled downloads, every so often; the others
  // sleep until their turn or until they are first.
  while (!me.admitted) {
    if (waiting_.front() == &me) {
      // With a stallAfter_ of 250 ms, this looks about every 125 ms.
      me.turn.wait_for(lock.Native(), stallAfter_ / 2);
      if (!me.admitted) DropStalled();
    } else {
      me.turn.wait(lock.Native());
    }
  }
}

void DownloadGate::Leave(Place& place) {
  base::MutexLock lock(mu_);
  // DropStalled may have erased this place already; at_ is then no longer valid and must not be
  // erased again.
  if (!place.counted_) return;
  counted_.erase(place.at_);
  place.counted_ = false;
  AdmitWaiting();
}

void DownloadGate::Count(Place& place) {
  // Starts the stall clock: with lastMove_ still 0, the place could be dropped at once.
  place.Moved();
  place.at_ = counted_.insert(counted_.end(), &place);
  place.counted_ = true;
  place.countedAtEntry_ = counted_.size();
}

void DownloadGate::DropStalled() {
  const int64_t before =
      NowNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(stallAfter_).count();
  for (auto it = counted_.begin(); it != counted_.end();) {
    Place* p = *it;
    if (p->lastMove_.load(std::memory_order_relaxed) < before) {
      // The download itself runs on, and nothing here counts it again.
      p->counted_ = false;
      it = counted_.erase(it);
    } else {
      ++it;
    }
  }
  AdmitWaiting();
}

void DownloadGate::AdmitWaiting() {
  while (!waiting_.empty() && counted_.size() < atOnce_) {
    Waiter* w = waiting_.front();
    // The Waiter lives on its download's stack, so it must leave the queue before admitted lets
    // that thread return.
    waiting_.pop_front();
    Count(*w->place);
    w->admitted = true;
    w->turn.notify_one();
  }
  // The new first in line takes over looking for stalled downloads.
  if (!waiting_.empty()) waiting_.front()->turn.notify_one();
}

}  // namespace vexlin::server
