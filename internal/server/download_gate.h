// DownloadGate: how many downloads read and send at full pace at once. Past that
// number, a download waits its turn, first come first served, before it takes any
// read buffer.
//
// Why: with hundreds of downloads at once, each holding its read buffers and a runnable
// thread, the agent spends its time faulting in fresh buffer memory and switching
// between threads, and an administrative request waits behind them all; a few dozen at
// a time keep the NBD server and the network just as busy. Measured on two cores with
// 256 concurrent 8 MiB downloads: 1080-1170 MB/s (as fast as 16 at once) and 107-123 MiB
// peak RSS with a gate of 16; 560-790 MB/s and 550 MiB without.
//
// A gate must never let one peer stall the others, so it counts only downloads that are
// moving: one whose next piece has neither come from the NBD server nor gone to its
// client for the stall time (a stuck server, a client that reads slowly or not at all)
// leaves the count, and the next in line goes in. It goes on as before, its buffers
// still bounded by the data budget. A waiting download is therefore let in as soon as
// every download ahead of it has ended or stalled: there is no refusal and no queue
// that stops moving.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>

#include "internal/base/mutex.h"

namespace vexlin::server {

// Eight per core, and at least sixteen: the benchmark's best throughput on two cores.
size_t DefaultDownloadsAtOnce();
// A download that moves no piece for this long no longer counts against the gate. A
// 2 MiB piece at full pace takes a few milliseconds; a client that needs longer than
// this for one reads at under 8.4 MB/s.
inline constexpr std::chrono::milliseconds kDownloadStallAfter{250};

class DownloadGate {
 public:
  DownloadGate(size_t atOnce, std::chrono::milliseconds stallAfter);
  DownloadGate(const DownloadGate&) = delete;
  DownloadGate& operator=(const DownloadGate&) = delete;

  // One download's place: taken (waiting its turn) when made, given up when it goes.
  class Place {
   public:
    explicit Place(DownloadGate& gate);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // A piece came from the server or went to the client.
    void Moved();
    // Downloads counted when this one went in, itself included.
    size_t CountedAtEntry() const { return countedAtEntry_; }

   private:
    friend class DownloadGate;
    DownloadGate& gate_;
    std::atomic<int64_t> lastMove_{0};  // steady-clock nanoseconds
    bool counted_ = false;              // guarded by gate_.mu_
    std::list<Place*>::iterator at_;    // in gate_.counted_, while counted_
    size_t countedAtEntry_ = 0;
  };

  // Downloads counted now, and waiting their turn (for tests and figures).
  size_t Counted();
  size_t Waiting();

 private:
  struct Waiter {
    Place* place = nullptr;
    bool admitted = false;
    std::condition_variable turn;
  };

  void Enter(Place& place);
  void Leave(Place& place);
  // Takes `place` into the count; the caller holds mu_.
  void Count(Place& place) REQUIRES(mu_);
  // Drops the places that have not moved for stallAfter_ from the count.
  void DropStalled() REQUIRES(mu_);
  // Lets waiters in, oldest first, while there is room.
  void AdmitWaiting() REQUIRES(mu_);

  const size_t atOnce_;
  const std::chrono::milliseconds stallAfter_;
  base::Mutex mu_;
  std::list<Place*> counted_ GUARDED_BY(mu_);
  std::deque<Waiter*> waiting_ GUARDED_BY(mu_);
};

}  // namespace vexlin::server
