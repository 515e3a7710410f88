// The registry and session cache driven directly, many requests at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "internal/server/server.h"
#include "tests/harness.h"

namespace vexlin::server {
namespace {

class StringBody : public http::BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  http::BodyRead Read(char* buf, size_t n) override {
    size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return {take, pos_ == data_.size(), {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class Recorder : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Error Write(const char* d, size_t n) override {
    if (status == 0) status = 200;
    body.append(d, n);
    return {};
  }
  bool headSent() const override { return status != 0; }
  http::Headers headers;
  int status = 0;
  std::string body;
};

Recorder Serve(Server& s, const std::string& method, const std::string& path,
               const std::string& body = "") {
  StringBody reader(body);
  http::Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  r.proto = "HTTP/1.1";
  r.header.Add("X-Vexlin-Admin-Token", "t");
  r.contentLength = static_cast<int64_t>(body.size());
  r.body = &reader;
  Recorder w;
  s.router().ServeHTTP(r, w);
  return w;
}

Config TestConfig() {
  Config cfg;
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.AdminToken = "t";
  cfg.PlainHTTP = true;
  return cfg;
}

TEST(Registry, ConcurrentRegistrationsClosesAndLookups) {
  auto server = New(TestConfig(), "test");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = "t" + std::to_string((t + i) % 5);
        const std::string base = "/internal/agent/transfers/" + id;
        int status = 0;
        switch (i % 4) {
          case 0:
            status = Serve(*server, "POST", base + "/descriptor",
                           "{\"size\":" + std::to_string(i) + ",\"nbd_uri\":\"nbd://x\"}")
                         .status;
            break;
          case 1:
            status = Serve(*server, "POST", base + "/close").status;
            break;
          case 2: {
            Recorder r = Serve(*server, "GET", "/ovirt-engine/api/images/" + id + "/extents");
            status = r.status == 404 ? 200 : r.status;
            break;
          }
          default:
            status = Serve(*server, "GET", "/internal/agent/health").status;
        }
        if (status != 200) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Registry, DiscardLeavesANewerSessionAlone) {
  testing::Nbdkit nbd({"memory", "size=1M"});
  auto server = New(TestConfig(), "test");
  TransferDescriptor desc;
  desc.TransferID = "t1";
  desc.NBDURI = nbd.uri();
  SessionRef first;
  ASSERT_FALSE(server->getSession(desc, &first));
  SessionRef again;
  ASSERT_FALSE(server->getSession(desc, &again));
  EXPECT_EQ(first, again);  // cached: one dial

  first->Abort();  // dies: the next request dials a new one
  SessionRef second;
  ASSERT_FALSE(server->getSession(desc, &second));
  EXPECT_NE(first, second);
  server->discardSession("t1", first);  // no longer the cached one: nothing happens
  EXPECT_TRUE(second->Alive());
  SessionRef third;
  ASSERT_FALSE(server->getSession(desc, &third));
  EXPECT_EQ(third, second);

  server->discardSession("t1", second);  // the cached one: removed and aborted
  EXPECT_FALSE(second->Alive());
  EXPECT_EQ(Serve(*server, "GET", "/internal/agent/health").body.find("\"active_transfers\":0"),
            1u);

  // A failed re-dial keeps the dead session cached (still counted) and returns the
  // dial's error unchanged.
  ASSERT_FALSE(server->getSession(desc, &third));
  third->Abort();
  desc.NBDURI = "nbd+unix:///?socket=/nonexistent";
  SessionRef none;
  base::Error err = server->getSession(desc, &none);
  EXPECT_EQ(err.text().rfind("nbd_connect_uri failed uri=\"nbd+unix:///?socket=/nonexistent\"", 0),
            0u)
      << err.text();
  EXPECT_EQ(Serve(*server, "GET", "/internal/agent/health").body.find("\"active_transfers\":1"),
            1u);
}

}  // namespace
}  // namespace vexlin::server
