// The server's life: opening the address, accepting (and retrying when out of
// descriptors), and Close cutting everything at once.
#include "internal/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include <future>
#include <string>
#include <vector>

#include "internal/http/listener.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/net.h"
#include "testing/process.h"
#include "testing/raw_client.h"
#include "testing/wait.h"

namespace vexlin::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(ListenTest, BadAddressesGiveSocketLayerErrors) {
  int busyPort = FreePort();
  Listener busy;
  ASSERT_FALSE(Listen("127.0.0.1:" + std::to_string(busyPort), false, &busy));
  std::string p = std::to_string(busyPort);
  struct Case {
    std::string addr;
    std::string error;
  } cases[] = {
      {"foo", "listen tcp: address foo: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {":no-such-service", "listen tcp: address :no-such-service: unknown port"},
      {"no-such-host.invalid:80", "listen tcp: lookup no-such-host.invalid: no such host"},
      {"127.0.0.1:" + p, "listen tcp 127.0.0.1:" + p + ": bind: address already in use"},
      {"192.0.2.1:80", "listen tcp 192.0.2.1:80: bind: cannot assign requested address"},
  };
  for (const Case& tc : cases) {
    Listener ln;
    base::Error err = Listen(tc.addr, false, &ln);
    EXPECT_EQ(err ? err.Text() : "listening", tc.error) << tc.addr;
    if (!err) ::close(ln.fd);
  }
  ::close(busy.fd);

  // Serving returns the same error.
  ServerOptions options;
  options.addr = "foo";
  Server server(options);
  EXPECT_EQ(server.ListenAndServe().Text(), "listen tcp: address foo: missing port in address");
}

TEST(ListenTest, EmptyAddressMeansTheProtocolPort) {
  for (auto [tls, port] : {std::pair{false, 80}, std::pair{true, 443}}) {
    Listener ln;
    base::Error err = Listen("", tls, &ln);
    if (err) {
      // Taken or not allowed here; the error still names the standard port.
      EXPECT_NE(err.Text().find(" :" + std::to_string(port) + ": bind: "), std::string::npos)
          << err.Text();
    } else {
      EXPECT_EQ(ln.addr, "[::]:" + std::to_string(port));
      ::close(ln.fd);
    }
  }
  // Service names are looked up.
  Listener ln;
  base::Error err = Listen("127.0.0.1:http", false, &ln);
  if (err) {
    EXPECT_NE(err.Text().find("127.0.0.1:80: bind: "), std::string::npos) << err.Text();
  } else {
    EXPECT_EQ(ln.addr, "127.0.0.1:80");
    ::close(ln.fd);
  }
}

TEST(ServerTest, EmptyHostServesIPv4AndIPv6) {
  int port = FreePort();
  ServerSetup setup;
  setup.addr = ":" + std::to_string(port);
  TestServer server(TestHandler, setup);
  ASSERT_TRUE(server.Listening());
  for (const char* ip : {"127.0.0.1", "::1"}) {
    RawClient c(port, ip);
    c.Send("GET /info HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string body = c.ReadResponse().body();
    // The client's address as it really is, not as an IPv4-mapped IPv6 address.
    std::string want = std::string(ip) == "::1" ? "|[::1]:" : "|127.0.0.1:";
    EXPECT_NE(body.find(want), std::string::npos) << body;
  }
}

TEST(ServerTest, CloseEndsServingAndCutsRequestsInProgress) {
  std::promise<void> reading;
  std::promise<std::string> readResult;
  bool once = false;
  Handler handler = [&](Request& req, ResponseWriter& w) {
    if (req.path != "/block") return TestHandler(req, w);
    if (!once) {
      once = true;
      reading.set_value();
    }
    char buf[1024];
    BodyRead r;
    do {
      r = req.body->Read(buf, sizeof buf);
    } while (!r.err && !r.eof);
    readResult.set_value(r.err ? r.err.Text() : "eof");
  };
  TestServer server(handler);
  ASSERT_TRUE(server.Listening());

  RawClient idle(server.Port());  // a kept-alive connection between requests
  idle.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.ReadResponse().body(), "hello");
  RawClient busy(server.Port());  // a request whose body never finishes
  busy.Send("PUT /block HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\nabc");
  ASSERT_EQ(reading.get_future().wait_for(10s), std::future_status::ready);

  server.Server().Close();
  base::Error err = server.WaitResult();
  EXPECT_EQ(err.Text(), kServerClosedText);
  EXPECT_TRUE(err.Is(ErrServerClosed()));
  auto result = readResult.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "unexpected EOF");
  EXPECT_EQ(busy.ReadUntilClose(), "");
  EXPECT_EQ(idle.ReadUntilClose(), "");
  EXPECT_FALSE(Listening(server.Port()));

  // A closed server does not serve again.
  EXPECT_EQ(server.Server().ListenAndServe().Text(), kServerClosedText);
}

TEST(ServerTest, CloseBeforeServingMakesServingReturnAtOnce) {
  ServerOptions options;
  options.addr = "127.0.0.1:" + std::to_string(FreePort());
  Server server(options);
  server.Close();
  EXPECT_EQ(server.ListenAndServe().Text(), kServerClosedText);
  EXPECT_EQ(server.ListenAndServeTLS("a", "b").Text(), kServerClosedText);
}

TEST(DescriptorLimitTest, CapFollowsTheLimitAndTheLimitIsRaised) {
  struct Case {
    uint64_t soft;
    size_t cap;
  } cases[] = {{1024, 480}, {20000, 9968}, {64, 16},
               {0, 16},     {100, 18},     {~uint64_t{0}, (1u << 29) - 32}};
  for (const Case& tc : cases) EXPECT_EQ(MaxConnsFor(tc.soft), tc.cap) << tc.soft;

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 512) GTEST_SKIP() << "unusual hard limit";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(DefaultMaxConns(), 96u);
  EXPECT_EQ(RaiseDescriptorLimit(), static_cast<uint64_t>(saved.rlim_max));
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(RaiseDescriptorLimit(), static_cast<uint64_t>(saved.rlim_max));  // nothing to do
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Exhausts the process's descriptors, which the sanitizers' own bookkeeping and other
// busy threads of a loaded machine need too, so it stalls or aborts under a sanitizer or
// a parallel test run. Run it alone on an idle machine:
//   http_server_test --gtest_also_run_disabled_tests --gtest_filter='*OutOfDescriptors*'
TEST(ServerTest, DISABLED_AcceptRetriesWhenOutOfDescriptors) {
  TestServer server(TestHandler);
  ASSERT_TRUE(server.Listening());
  {
    // Run the serving path once first: with no descriptor to spare, the sanitizers'
    // first-time checks along it would fail for want of one.
    RawClient warm(server.Port());
    warm.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(warm.ReadResponse().body(), "hello");
  }
  LogCapture log;

  // Use up every descriptor below a lowered limit; the client sockets are made first
  // and connected afterwards. The accept already waiting holds a descriptor of its own
  // (the kernel reserves it), so the first client is taken and the next accept fails.
  RawClient first(server.Port(), "127.0.0.1", false);
  RawClient queued(server.Port(), "127.0.0.1", false);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = CountFds() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(first.Fd())) >= 0;) filler.push_back(fd);
  bool connected = first.Connect() && first.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  bool logged = connected && log.WaitFor("; retrying in 10ms");  // two failures in a row
  connected =
      connected && queued.Connect() && queued.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(logged) << log.Text();

  // The queued connection is served once descriptors are back.
  EXPECT_EQ(first.ReadResponse().body(), "hello");
  EXPECT_EQ(queued.ReadResponse().body(), "hello");
  std::string text = log.Text();
  EXPECT_NE(text.find("http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.Port()) +
                      ": accept4: too many open files; retrying in 5ms\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace vexlin::http
