// Test support: Sessions dialled to real nbdkit servers, with every libnbd call going
// through the recording seam (reset for each test), and a look at a Session's lock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/nbd/fake_libnbd.h"
#include "internal/nbd/session.h"
#include "internal/nbd/session_impl.h"
#include "testing/nbdkit_fixture.h"

namespace vexlin::nbd {

// Tests look at a Session's lock: who holds it, who waits for it.
class SessionTestPeer {
 public:
  static RWMutex& lock(Session& s) { return s.impl_->mu; }
};

}  // namespace vexlin::nbd

namespace vexlin::nbd::testing {

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override { Fake().Reset(); }
  void TearDown() override { KillServers(); }
  static FakeLibnbd& Fake() { return FakeLibnbd::Get(); }

  // Starts nbdkit with `args` and dials it; null (with a test failure) when either fails.
  std::shared_ptr<Session> Open(const std::vector<std::string>& args) {
    std::string why;
    servers_.push_back(Nbdkit::Start(args, &why));
    EXPECT_NE(servers_.back(), nullptr) << why;
    if (!servers_.back()) return nullptr;
    std::shared_ptr<Session> s;
    base::Error err = Session::NewSession(servers_.back()->Uri(), &s);
    EXPECT_FALSE(err) << err.Text();
    return s;
  }

  // Ends the servers at once: one made to hang would sit out its sleep before a polite
  // stop.
  void KillServers() {
    for (auto& server : servers_) {
      if (server) server->Kill();
    }
    servers_.clear();
  }

  std::vector<std::unique_ptr<Nbdkit>> servers_;
  ScopedLibnbdCalls seam_{FakeLibnbd::Get().Table()};
};

}  // namespace vexlin::nbd::testing
