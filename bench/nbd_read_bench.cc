// Read throughput of one Session: the export is read once per round in ranges of
// --request-size bytes by N concurrent callers, each calling ReadRangeTo with a sink
// that discards, the way concurrent downloads of one transfer share one connection.
// Prints one line per caller count; bench/nbd_read_bench.sh sets it beside nbdcopy.
//
//   nbd_read_bench URI SIZE [--request-size=BYTES] [--rounds=R] CALLERS...
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/nbd/session.h"

namespace {

using vexlin::base::Error;
using vexlin::nbd::ByteSink;
using vexlin::nbd::Session;

class DiscardSink : public ByteSink {
 public:
  Error Write(const char* data, size_t n) override {
    // Touch the data once, as a response write would, so the read cannot be elided.
    if (n > 0) sum += static_cast<unsigned char>(data[n - 1]);
    return {};
  }
  unsigned sum = 0;
};

// Reads [0, size) once with `callers` threads; returns seconds, or a negative value on error.
double ReadOnce(Session& session, int64_t size, int64_t requestSize, int callers) {
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; i++) {
    threads.emplace_back([&] {
      DiscardSink sink;
      for (;;) {
        int64_t offset = next.fetch_add(requestSize);
        if (offset >= size || failed) return;
        int64_t length = std::min(requestSize, size - offset);
        if (Error err = session.ReadRangeTo(offset, length, sink)) {
          std::fprintf(stderr, "read at %lld failed: %s\n", static_cast<long long>(offset),
                       err.Text().c_str());
          failed = true;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return failed ? -1 : elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s URI SIZE [--request-size=BYTES] [--rounds=R] CALLERS...\n",
                 argv[0]);
    return 2;
  }
  std::string uri = argv[1];
  int64_t size = std::atoll(argv[2]);
  int64_t requestSize = 8 << 20;
  int rounds = 3;
  std::vector<int> callerCounts;
  for (int i = 3; i < argc; i++) {
    if (std::strncmp(argv[i], "--request-size=", 15) == 0) {
      requestSize = std::atoll(argv[i] + 15);
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::atoi(argv[i] + 9);
    } else {
      callerCounts.push_back(std::atoi(argv[i]));
    }
  }
  for (int callers : callerCounts) {
    std::shared_ptr<Session> session;
    if (Error err = Session::NewSession(uri, &session)) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 1;
    }
    // The best of the rounds: the machine is shared, and the best run is the one least
    // disturbed by others.
    double best = -1;
    for (int r = 0; r < rounds; r++) {
      double s = ReadOnce(*session, size, requestSize, callers);
      if (s < 0) return 1;
      if (best < 0 || s < best) best = s;
    }
    std::printf("callers=%d bytes=%lld seconds=%.3f MB/s=%.1f\n", callers,
                static_cast<long long>(size), best, static_cast<double>(size) / 1e6 / best);
    std::fflush(stdout);
    session->Close();
  }
  return 0;
}
