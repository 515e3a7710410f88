#include "internal/server/download_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexlin::server {
namespace {

using namespace std::chrono_literals;

// Far above the few milliseconds between two moves of a MovingDownload, so that a busy
// machine (sanitizers, parallel tests) never makes a moving download look stalled.
constexpr auto kStall = 400ms;

// Waits (up to ten seconds) until `done` holds.
template <typename Fn>
bool Eventually(Fn done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

// Holds a place, moving every few milliseconds, until told to stop.
class MovingDownload {
 public:
  explicit MovingDownload(DownloadGate& gate) {
    std::promise<void> in;
    entered_ = in.get_future();
    thread_ = std::thread([this, &gate, in = std::move(in)]() mutable {
      DownloadGate::Place place(gate);
      in.set_value();
      while (!stop_) {
        place.Moved();
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~MovingDownload() { Finish(); }
  void WaitEntered() { entered_.wait(); }
  void Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::future<void> entered_;
  std::thread thread_;
};

TEST(DownloadGate, WaitersGoInOneAtATimeInTheOrderTheyCame) {
  DownloadGate gate(1, kStall);
  MovingDownload first(gate);
  first.WaitEntered();
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> waiters;
  for (const char* name : {"b", "c", "d"}) {
    const size_t before = gate.Waiting();
    waiters.emplace_back([&, name] {
      DownloadGate::Place place(gate);
      std::lock_guard lock(mu);
      order.push_back(name);
      EXPECT_EQ(gate.Counted(), 1u) << name << " went in beside another";
    });
    ASSERT_TRUE(Eventually([&] { return gate.Waiting() == before + 1; }));
  }
  // The first download keeps moving: well past the stall time, nobody else is in.
  std::this_thread::sleep_for(2 * kStall);
  EXPECT_EQ(gate.Waiting(), 3u);
  first.Finish();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(gate.Counted(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(DownloadGate, ADownloadThatStopsMovingLetsTheNextIn) {
  DownloadGate gate(2, kStall);
  std::optional<DownloadGate::Place> stuck(std::in_place,
                                           gate);  // never moves: a stuck server or client
  MovingDownload moving(gate);
  moving.WaitEntered();
  std::promise<void> inPromise;
  std::future<void> in = inPromise.get_future();
  std::thread next([&] {
    DownloadGate::Place place(gate);
    inPromise.set_value();
  });
  EXPECT_EQ(in.wait_for(10s), std::future_status::ready);
  next.join();
  // The stuck one is out of the count; the moving one never was dropped.
  EXPECT_EQ(gate.Counted(), 1u);
  stuck.reset();  // leaving after being dropped changes nothing
  EXPECT_EQ(gate.Counted(), 1u);
  moving.Finish();
  EXPECT_EQ(gate.Counted(), 0u);
  // With room, a place is taken at once and counts its entry.
  DownloadGate::Place a(gate);
  DownloadGate::Place b(gate);
  EXPECT_EQ(a.CountedAtEntry(), 1u);
  EXPECT_EQ(b.CountedAtEntry(), 2u);
}

}  // namespace
}  // namespace vexlin::server
