// HTTP/1.x as clients meet it: a real Server on a loopback port, libcurl where it can
// say what matters, raw sockets for exact bytes and for what libcurl will not send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/write.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include <cstring>
#include <string>

#include "internal/http/http1.h"
#include "internal/http/tcp_conn.h"
#include "testing/bytes.h"
#include "testing/curl.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/raw_client.h"
#include "testing/wait.h"

namespace vexlin::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

class Http1Test : public ::testing::Test {
 protected:
  static TestServer::Setup WithTimeout(std::chrono::nanoseconds t) {
    TestServer::Setup s;
    s.readHeaderTimeout = t;
    return s;
  }
  std::string Request(const std::string& head) { return head + "\r\n"; }
  // `n` header lines "X-F<i>: v".
  static std::string Fields(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
    return out;
  }
  // The client's end of a connection as the server names it: "127.0.0.1:<port>".
  static std::string LocalAddr(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  static void ClearLastWriteError(const std::string& to) {
    std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
    TheHandlerLog().lastWriteError = to;
  }
  static std::string LastWriteError() {
    std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
    return TheHandlerLog().lastWriteError;
  }
};

TEST_F(Http1Test, KeepAliveCarriesRequestsOnOneConnection) {
  TestServer server(TestHandler);
  ASSERT_TRUE(server.Listening());
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, server.Url("/info").c_str());
  CurlResult first = CurlPerform(curl);
  CurlResult second = CurlPerform(curl);
  long connects = -1;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_cleanup(curl);
  ASSERT_EQ(first.code, CURLE_OK);
  ASSERT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(connects, 0);              // the second transfer reused the connection
  EXPECT_EQ(first.body, second.body);  // ... and the client's port with it
  EXPECT_EQ(first.body.rfind("GET|/info||HTTP/1.1|0|127.0.0.1:", 0), 0u) << first.body;
}

TEST_F(Http1Test, RequestFieldsAndPipelinedRequests) {
  TestServer server(TestHandler);
  RawClient c(server.Port());
  // Two requests in one send: answered in order on the same connection.
  c.Send(
      "GET /in%66o/a%20b?x=%41+1&y HTTP/1.1\r\nHost: h\r\nX-Test: one\r\n\r\n"
      "POST /info HTTP/1.0\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc");
  auto r1 = c.ReadResponse();
  auto r2 = c.ReadResponse();
  EXPECT_EQ(r1.body().rfind("GET|/info/a b|x=%41+1&y|HTTP/1.1|0|127.0.0.1:", 0), 0u) << r1.body();
  EXPECT_NE(r1.body().find("|one"), std::string::npos);
  EXPECT_EQ(r2.body().rfind("POST|/info||HTTP/1.0|3|", 0), 0u) << r2.body();
  EXPECT_EQ(r2[bhttp::field::connection], "keep-alive");
  EXPECT_EQ(r2.version(), 11u);
}

TEST_F(Http1Test, RequestBodiesReachTheHandlerWhole) {
  TestServer server(TestHandler);
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    const char* piece;  // the handler's read size
  } cases[] = {
      {"content-length", 300000, false, "65536"},
      {"chunked", 700000, true, "1000"},
      {"chunked, big reads", 3 << 20, true, "1048576"},
      {"expect 100-continue", 5 << 20, false, "1048576"},  // libcurl asks above 1 MiB
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CURL* curl = curl_easy_init();
    PatternSource src{tc.size};
    std::string url = server.Url("/echo?piece=") + tc.piece;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, PatternSource::Read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &src);
    // Without our "100 Continue" this transfer would outlast its time-out.
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 120000L);
    curl_slist* headers = nullptr;
    if (tc.chunked) {
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(tc.size));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    CurlResult r = CurlPerform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "n=" + std::to_string(tc.size) + " d=" + Hex(PatternDigest(tc.size)));
    if (tc.size > (1 << 20) && !tc.chunked) {
      EXPECT_NE(r.headers.find("HTTP/1.1 100 Continue"), std::string::npos);
    }
  }
}

TEST_F(Http1Test, ContinueIsSentOnlyWhenTheHandlerReads) {
  TestServer server(TestHandler);
  {
    RawClient c(server.Port());
    c.Send("PUT /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("body");
    auto r = c.ReadResponse();
    EXPECT_EQ(r.body(), "n=4 d=" + Hex(Digest("body")));
  }
  {
    // The handler answers without reading: no 100, and the connection ends after the
    // answer since the client still holds its body.
    RawClient c(server.Port());
    c.Send("PUT /noread HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    std::string all = c.ReadUntilClose();
    EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
  }
  {
    RawClient c(server.Port());
    c.Send("PUT /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: something\r\n\r\n");
    std::string all = c.ReadUntilClose();
    EXPECT_EQ(all.rfind("HTTP/1.1 417 Expectation Failed\r\n", 0), 0u) << all;
  }
}

TEST_F(Http1Test, ResponseFraming) {
  TestServer server(TestHandler);
  struct Case {
    std::string request;
    bool head;
    std::string status;            // expected status line
    std::vector<std::string> in;   // header lines that must be there
    std::vector<std::string> out;  // header names that must not
    std::string body;
  } cases[] = {
      {"GET /hello HTTP/1.1",
       false,
       "HTTP/1.1 200 OK",
       {"Content-Length: 5"},
       {"Transfer-Encoding"},
       "hello"},
      {"GET /empty HTTP/1.1", false, "HTTP/1.1 200 OK", {"Content-Length: 0"}, {}, ""},
      {"GET /stream HTTP/1.1",
       false,
       "HTTP/1.1 200 OK",
       {"Transfer-Encoding: chunked"},
       {"Content-Length"},
       std::string(15000, 's')},
      {"GET /declared?n=100000 HTTP/1.1",
       false,
       "HTTP/1.1 200 OK",
       {"Content-Length: 100000"},
       {"Transfer-Encoding"},
       ""},
      {"HEAD /hello HTTP/1.1", true, "HTTP/1.1 200 OK", {"Content-Length: 5"}, {}, ""},
      {"HEAD /declared?n=100000 HTTP/1.1",
       true,
       "HTTP/1.1 200 OK",
       {"Content-Length: 100000"},
       {},
       ""},
      {"HEAD /empty HTTP/1.1",
       true,
       "HTTP/1.1 200 OK",
       {},
       {"Content-Length", "Transfer-Encoding"},
       ""},
      {"HEAD /stream HTTP/1.1", true, "HTTP/1.1 200 OK", {}, {"Transfer-Encoding"}, ""},
      {"GET /status?code=204 HTTP/1.1",
       false,
       "HTTP/1.1 204 No Content",
       {},
       {"Content-Length"},
       ""},
      {"GET /status?code=404 HTTP/1.1",
       false,
       "HTTP/1.1 404 Not Found",
       {"Content-Length: 0"},
       {},
       ""},
      {"GET /status?code=299 HTTP/1.1", false, "HTTP/1.1 299 status code 299", {}, {}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    RawClient c(server.Port());
    c.Send(tc.request + "\r\nHost: h\r\n\r\n");
    auto r = c.ReadResponse(tc.head);
    std::ostringstream head;
    head << r.base();
    std::string h = head.str();
    EXPECT_EQ(h.rfind(tc.status + "\r\n", 0), 0u) << h;
    EXPECT_NE(h.find("\r\nDate: "), std::string::npos) << h;
    for (const auto& line : tc.in)
      EXPECT_NE(h.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << h;
    for (const auto& name : tc.out)
      EXPECT_EQ(h.find("\r\n" + name + ":"), std::string::npos) << name << "\n" << h;
    if (!tc.body.empty()) {
      EXPECT_EQ(r.body(), tc.body);
    }
    // Every one of these leaves the connection open for the next request.
    c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().body(), "hello");
  }

  // HTTP/1.0 without keep-alive: a streamed body ends with the connection.
  RawClient c(server.Port());
  c.Send("GET /stream HTTP/1.0\r\n\r\n");
  std::string all = c.ReadUntilClose();
  EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
  EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 15000), std::string(15000, 's'));
}

TEST_F(Http1Test, LargeDownloadArrivesWhole) {
  TestServer server(TestHandler);
  const size_t n = 8 << 20;
  CurlResult r = CurlGet(server.Url("/declared?n=" + std::to_string(n)));
  ASSERT_EQ(r.code, CURLE_OK);
  ASSERT_EQ(r.body.size(), n);
  EXPECT_EQ(Digest(r.body), PatternDigest(n));
}

TEST_F(Http1Test, BodyShorterThanDeclaredEndsTheConnection) {
  TestServer server(TestHandler);
  CurlResult r = CurlGet(server.Url("/short"));
  EXPECT_EQ(r.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(r.body, "0123456789");

  RawClient c(server.Port());
  c.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string all = c.ReadUntilClose();
  EXPECT_NE(all.find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 10), "0123456789");
}

TEST_F(Http1Test, WritingPastTheDeclaredLengthFails) {
  TestServer server(TestHandler);
  RawClient c(server.Port());
  c.Send("GET /overrun HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string all = c.ReadUntilClose();
  EXPECT_EQ(all.substr(all.size() - 5), "hello");
  std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
  EXPECT_EQ(TheHandlerLog().lastWriteError, "http: wrote more than the declared Content-Length");
}

TEST_F(Http1Test, HandlerConnectionCloseEndsTheConnection) {
  TestServer server(TestHandler);
  RawClient c(server.Port());
  c.Send("GET /close HTTP/1.1\r\nHost: h\r\n\r\nGET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string all = c.ReadUntilClose();
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(all.find("hello"), std::string::npos);  // the pipelined request was not served
}

TEST_F(Http1Test, OptionsAsteriskIsAnsweredByTheServer) {
  TestServer server(TestHandler);
  int before;
  {
    std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
    before = TheHandlerLog().calls;
  }
  RawClient c(server.Port());
  c.Send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.ReadResponse();
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r[bhttp::field::content_length], "0");
  EXPECT_TRUE(r.body().empty());
  std::lock_guard<std::mutex> lock(TheHandlerLog().mu);
  EXPECT_EQ(TheHandlerLog().calls, before);
}

TEST_F(Http1Test, UnreadRequestBodyIsDrainedOrTheConnectionEnds) {
  TestServer server(TestHandler);
  {
    // 100 KB nobody read: dropped, and the connection serves the next request.
    RawClient c(server.Port());
    c.Send("POST /noread HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" +
           std::string(100000, 'b') + "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().body(), "ok");
    EXPECT_EQ(c.ReadResponse().body(), "hello");
  }
  {
    // 2 MiB is too much to drop: the answer says close and the connection ends.
    RawClient c(server.Port());
    c.Send("POST /noread HTTP/1.1\r\nHost: h\r\nContent-Length: 2097152\r\n\r\n" +
           std::string(65536, 'b'));
    std::string all = c.ReadUntilClose();
    EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
  }
}

TEST_F(Http1Test, MalformedRequestsAreRefusedAndClosed) {
  TestServer server(TestHandler);
  const std::string k400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\n\r\n400 Bad Request";
  const std::string k431 =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"not HTTP", "\x01\x02garbage\r\n\r\n", k400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", k400},
      {"truncated escape", "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", k400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", k400},
      {"bad header line", "GET / HTTP/1.1\r\nHost h\r\n\r\n", k400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", k400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", k400 + ": missing required Host header"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       k400 + ": too many Host headers"},
      {"header over 1 MiB",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", k431},
      {"101 header fields", "GET / HTTP/1.1\r\nHost: h\r\n" + Fields(100) + "\r\n", k431},
      {"many tiny fields", "GET / HTTP/1.1\r\nHost: h\r\n" + Fields(50000) + "\r\n", k431},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", k400},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", k400},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(server.Port());
    c.Send(tc.request);
    EXPECT_EQ(c.ReadUntilClose(), tc.answer);
  }
  {
    // 100 fields, the most there may be, are served.
    RawClient c(server.Port());
    c.Send("GET /info HTTP/1.1\r\nHost: h\r\n" + Fields(98) + "X-Test: last\r\n\r\n");
    auto r = c.ReadResponse();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_NE(r.body().find("|last"), std::string::npos) << r.body();
  }
  // A chunked body with bad framing fails the handler's read and ends the connection.
  RawClient c(server.Port());
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  std::string all = c.ReadUntilClose();
  EXPECT_EQ(all.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << all;
  EXPECT_NE(all.find("read: http: malformed chunked encoding"), std::string::npos) << all;
}

TEST_F(Http1Test, SlowRequestHeaderIsCutWithoutAnswer) {
  TestServer server(TestHandler, WithTimeout(300ms));
  {
    // A new connection has the time-out from its start.
    RawClient c(server.Port());
    auto start = std::chrono::steady_clock::now();
    c.Send("GET /hello HTTP/1.1\r\nHo");
    EXPECT_EQ(c.ReadUntilClose(10s), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  }
  {
    // A kept-alive connection may idle past the time-out; the clock starts with the
    // next request's first byte.
    RawClient c(server.Port());
    c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().body(), "hello");
    std::this_thread::sleep_for(600ms);  // idle for twice the time-out
    c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().body(), "hello");
    std::this_thread::sleep_for(600ms);
    c.Send("GET /hello HTTP/1.1\r\n");
    EXPECT_EQ(c.ReadUntilClose(10s), "");
  }
  {
    // The time-out covers the header only, not a slow body.
    RawClient c(server.Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
    std::this_thread::sleep_for(600ms);
    c.Send("cd");
    EXPECT_EQ(c.ReadResponse().body(), "n=4 d=" + Hex(Digest("abcd")));
  }
}

TEST_F(Http1Test, AbusiveClientsDoNotHurtTheServer) {
  TestServer server(TestHandler);
  {
    std::string noise;
    for (int i = 0; i < 70000; ++i) noise.push_back(static_cast<char>((i * 7919) % 251));
    RawClient c(server.Port());
    c.Send(noise);
    c.ReadUntilClose();
  }
  {
    // Reset in the middle of a body the handler is reading.
    RawClient c(server.Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" +
           std::string(5000, 'x'));
    c.Reset();
  }
  {
    // Reset with a big response still being written.
    RawClient c(server.Port());
    c.Send("GET /declared?n=50000000 HTTP/1.1\r\nHost: h\r\n\r\n");
    c.ReadExactly(1000);
    c.Reset();
  }
  CurlResult r = CurlGet(server.Url("/hello"));
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "hello");
}

TEST_F(Http1Test, WriteThatMakesNoProgressEndsTheConnection) {
  TestServer::Setup setup;
  setup.writeTimeout = 1s;
  TestServer server(TestHandler, setup);
  LogCapture log;
  ClearLastWriteError("not written");
  // A client with a tiny receive buffer asks for 8 MiB and never reads.
  RawClient stalled(server.Port(), "127.0.0.1", false);
  stalled.SetReceiveBuffer(4096);
  ASSERT_TRUE(stalled.Connect());
  const std::string client = LocalAddr(stalled.Fd());
  auto start = std::chrono::steady_clock::now();
  stalled.Send("GET /declared?n=8388608 HTTP/1.1\r\nHost: h\r\n\r\n");

  // Meanwhile another connection is served as usual.
  CurlResult other = CurlGet(server.Url("/hello"));
  EXPECT_EQ(other.code, CURLE_OK);
  EXPECT_EQ(other.body, "hello");

  ASSERT_TRUE(log.WaitFor("http: write to " + client +
                          " made no progress for 1s; closing the connection\n"))
      << log.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  // The handler's write failed with the time-out (it records the error, then returns).
  EXPECT_TRUE(WaitFor([] { return LastWriteError() != "not written"; }));
  EXPECT_EQ(LastWriteError(), "write tcp 127.0.0.1:" + std::to_string(server.Port()) + "->" +
                                  client + ": i/o timeout");
  // The connection ends: what was sent before the stall, then the end.
  std::string got = stalled.ReadUntilClose(20s);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_LT(got.size(), size_t{8388608});
  EXPECT_EQ(log.Text().find("made no progress", log.Text().find("made no progress") + 1),
            std::string::npos)
      << "one log line only: " << log.Text();
}

TEST_F(Http1Test, SlowReaderThatKeepsReadingIsNeverCut) {
  // ServeHTTP1 on a socket of our own, so that the server's send buffer can be small
  // too: otherwise the kernel grows it to megabytes and the writes never wait.
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ln, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
  RawClient c(ntohs(a.sin_port), "127.0.0.1", false);
  c.SetReceiveBuffer(16384);
  ASSERT_TRUE(c.Connect());
  int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(ln);
  ASSERT_GE(fd, 0);
  int sendBuffer = 16384;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  TcpConn conn(fd, "server", "client");
  ConnOptions options;
  options.writeTimeout = 1s;
  conn.SetWriteTimeout(options.writeTimeout);
  ClearLastWriteError("not written");
  std::thread serving([&] {
    ServeHTTP1(conn, TestHandler, options);
    conn.CloseWrite();  // the end, after every byte sent
  });

  // 512 KiB read 32 KiB at a time every 100 ms: several seconds' worth of write time-outs
  // in all, but never more than a tenth of one without progress.
  const size_t size = 512 << 10;
  auto start = std::chrono::steady_clock::now();
  c.Send("GET /declared?n=" + std::to_string(size) +
         " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string got;
  for (;;) {
    std::this_thread::sleep_for(100ms);
    char buf[32768];
    ssize_t n = ::recv(c.Fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      ASSERT_LT(std::chrono::steady_clock::now() - start, 30s) << "got " << got.size();
      continue;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  auto took = std::chrono::steady_clock::now() - start;
  serving.join();
  EXPECT_GT(took, options.writeTimeout) << "the writes never waited; the test proves nothing";
  EXPECT_EQ(LastWriteError(), "");
  size_t bodyAt = got.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  std::string body = got.substr(bodyAt + 4);
  ASSERT_EQ(body.size(), size);
  for (size_t i = 0; i < size; ++i) {
    if (body[i] != PatternSource::PatternByte(i)) FAIL() << "byte " << i << " differs";
  }
}

TEST_F(Http1Test, StalledRequestBodyFailsTheReadAndEndsTheConnection) {
  TestServer::Setup setup;
  setup.bodyReadTimeout = 300ms;
  TestServer server(TestHandler, setup);
  const std::string serverAddr = "127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    const char* name;
    std::string request;  // the body stops short
    bool handlerReads;    // else the server drains the body after the handler
  } cases[] = {
      {"content-length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcd", true},
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", true},
      {"drain after the handler",
       "POST /noread HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcd", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    RawClient c(server.Port());
    const std::string client = LocalAddr(c.Fd());
    auto start = std::chrono::steady_clock::now();
    c.Send(tc.request);
    std::string all = c.ReadUntilClose();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    if (tc.handlerReads) {
      EXPECT_EQ(all.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << all;
      EXPECT_NE(all.find("read: read tcp " + serverAddr + "->" + client + ": i/o timeout"),
                std::string::npos)
          << all;
    } else {
      EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
      EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
    }
    EXPECT_TRUE(log.WaitFor("http: request body from " + client +
                            " made no progress for 300ms; closing the connection\n"))
        << log.Text();
  }
}

TEST_F(Http1Test, IdleKeptAliveConnectionIsClosedQuietly) {
  TestServer::Setup setup;
  setup.idleTimeout = 300ms;
  TestServer server(TestHandler, setup);
  LogCapture log;
  RawClient c(server.Port());
  c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body(), "hello");
  // A next request within the idle time is served; the time starts again after it.
  std::this_thread::sleep_for(100ms);
  c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body(), "hello");
  auto idleSince = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedWithin(10s));
  // The server's idle time starts when it has sent the answer, a moment before the
  // client has read it: allow for that, and still tell an idle close from an early one.
  EXPECT_GE(std::chrono::steady_clock::now() - idleSince, 250ms);
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace vexlin::http
