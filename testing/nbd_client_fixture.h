// Test support: a Client dialled to a real nbdkit, with every libnbd call going through
// the recording seam (reset for each test).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/nbd/client.h"
#include "internal/nbd/fake_libnbd.h"
#include "testing/nbdkit_fixture.h"

namespace vexlin::nbd::testing {

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override { Fake().Reset(); }
  static FakeLibnbd& Fake() { return FakeLibnbd::Get(); }

  // Starts nbdkit with `args` and dials it.
  void Start(const std::vector<std::string>& args) {
    std::string why;
    server_ = Nbdkit::Start(args, &why);
    ASSERT_NE(server_, nullptr) << why;
    base::Error err = Client::dial(server_->Uri(), &client_);
    ASSERT_FALSE(err) << err.Text();
    Fake().ForgetCalls();
  }

  std::unique_ptr<Nbdkit> server_;
  ScopedLibnbdCalls seam_{FakeLibnbd::Get().Table()};
  std::unique_ptr<Client> client_;  // destroyed before the server and the seam
};

}  // namespace vexlin::nbd::testing
