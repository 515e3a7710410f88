// The writes of a download, made on a thread of their own: the request loop hands over
// the buffer it gathered a run in, takes an empty one of a few in its place, and goes
// back to the sockets while the run is checked for zeros and written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "cmd/vexlin-transfer/pipeline.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace vexlin::transfer {

class WriteBehind {
 public:
  // Hands runs to `store`, and zero runs to `zero`, on the writer thread, with at most
  // `buffers` of them queued or being written.
  WriteBehind(StoreData store, StoreZeros zero, int64_t buffers);
  // Waits for the writer after the runs queued before.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Queues the bytes of *run for `offset` and leaves an empty buffer in *run (one
  // written before, its storage kept, if there is one), waiting while `buffers` runs
  // are queued or being written; an earlier write's failure is returned instead, and
  // nothing more is written.
  base::Error Put(int64_t offset, std::vector<char>* run);
  // Queues a run of `length` zeros at `offset`, in its turn among the others.
  base::Error PutZeros(int64_t offset, int64_t length);
  // Waits until everything queued is written; the first failure, if any.
  base::Error Drain();

 private:
  struct Run {
    int64_t offset = 0;
    std::vector<char> data;
    int64_t zeros = 0;  // a run of zeros of this length, without data
  };
  void Loop();
  // Queues `run` once there is room.
  base::Error Queue(Run run, std::vector<char>* handed);

  StoreData store_;
  StoreZeros zero_;
  base::Mutex mu_;
  std::condition_variable changed_;
  std::vector<std::vector<char>> free_ GUARDED_BY(mu_);
  std::deque<Run> queued_ GUARDED_BY(mu_);
  int64_t limit_;
  bool writing_ GUARDED_BY(mu_) = false;
  base::Error error_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace vexlin::transfer
