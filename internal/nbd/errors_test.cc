/*
 * Pins the exact wording of the error texts and the identity of the shared closed-session error.
 * The text checks install a libnbd table whose error readers return file-level variables and note
 * the order of reading; the dial test uses the recording fake instead. Those variables keep their
 * values between checks, so they have to be set or cleared before a check relies on them.
 */
#include "internal/nbd/errors.h"

#include <gtest/gtest.h>

#include "internal/nbd/client.h"
#include "internal/nbd/fake_libnbd.h"
#include "internal/nbd/libnbd_calls.h"
#include "internal/nbd/session.h"

namespace vexlin::nbd {
namespace {

TEST(ErrnoDescription, TableAndFallback) {
  // 0, 41, 58, 133 and the negative numbers have no message of their own and fall back to the
  // number. The lowest int is written as a subtraction because 2147483648 does not fit an int.
  struct Case {
    int errnoValue;
    const char* want;
  } cases[] = {
      {1, "operation not permitted"},
      {4, "interrupted system call"},
      {5, "input/output error"},
      {73, "RFS specific error"},
      {111, "connection refused"},
      {121, "remote I/O error"},
      {132, "operation not possible due to RF-kill"},
      {0, "errno 0"},
      {41, "errno 41"},
      {58, "errno 58"},
      {133, "errno 133"},
      {-1, "errno -1"},
      {-2147483647 - 1, "errno -2147483648"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrnoDescription(c.errnoValue), c.want) << c.errnoValue;
  }
}

// A table whose error readers report what the test sets.
int fakeErrno = 0;
const char* fakeMessage = nullptr;
int errnoReads = 0;
int messageReads = 0;
int readOrder = 0;  // 1: number before message

LibnbdCalls ErrorReaders() {
  LibnbdCalls calls = RealLibnbdCalls();
  calls.get_errno = [] {
    errnoReads++;
    return fakeErrno;
  };
  calls.get_error = []() -> const char* {
    // Decided on the first message read only: 1 if the number had been read by then, 2 if not.
    if (messageReads++ == 0) readOrder = errnoReads > 0 ? 1 : 2;
    return fakeMessage;
  };
  return calls;
}

TEST(LibnbdError, Texts) {
  // Installed by address, so the table has to outlive the scope object; declared first, it is
  // destroyed last.
  const LibnbdCalls calls = ErrorReaders();
  ScopedLibnbdCalls scoped(&calls);

  fakeErrno = 0;
  fakeMessage = nullptr;
  EXPECT_EQ(LibnbdError("nbd_shutdown").Text(),
            "nbd_shutdown failed: unknown libnbd error (errno=0 errno 0)");

  fakeErrno = 5;
  fakeMessage = "flush: command failed: Input/output error";
  EXPECT_EQ(LibnbdError("nbd_flush").Text(),
            "nbd_flush failed: flush: command failed: Input/output error "
            "(errno=5 input/output error)");

  fakeErrno = 22;
  fakeMessage = "M";
  EXPECT_EQ(libnbdErrorf("nbd_aio_pread", "offset=%d length=%d", -3, 4096).Text(),
            "nbd_aio_pread failed offset=-3 length=4096: M (errno=22 invalid argument)");
  // A non-empty format keeps its space even when it formats to nothing.
  EXPECT_EQ(libnbdErrorf("op", "%s", "").Text(), "op failed : M (errno=22 invalid argument)");

  // The number given, not the thread's.
  EXPECT_EQ(libnbdErrorFromErrno("nbd_poll", 4, "attempt=%d", 1).Text(),
            "nbd_poll failed attempt=1: M (errno=4 interrupted system call)");
  EXPECT_EQ(libnbdErrorFromErrno("x", 73, "%s", "k").Text(),
            "x failed k: M (errno=73 RFS specific error)");

  // Earlier calls have raised the counters; with messageReads above 0 the order would not be noted
  // again.
  errnoReads = messageReads = readOrder = 0;
  libnbdErrorf("nbd_zero", "offset=%d", 0);
  EXPECT_EQ(readOrder, 1) << "the number must be read before the message";
}

TEST(LibnbdError, DialQuotesTheUri) {
  auto& fake = testing::FakeLibnbd::Get();
  // Clearing the shared fake makes the close count below belong to this dial alone.
  fake.Reset();
  ScopedLibnbdCalls scoped(fake.Table());
  fake.FailNext(testing::Call::kConnectUri, {22}, "bad uri");
  std::unique_ptr<Client> client;
  // The URI holds a quote, a backslash and a newline; the error text must show each of them
  // escaped.
  base::Error err = Client::dial("nbd+unix:///?socket=/tmp/a\"b\\c\n", &client);
  EXPECT_EQ(err.Text(),
            "nbd_connect_uri failed uri=\"nbd+unix:///?socket=/tmp/a\\\"b\\\\c\\n\": bad uri "
            "(errno=22 invalid argument)");
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(fake.Calls(testing::Call::kClose), 1) << "the handle of a failed dial is closed";
}

TEST(ErrSessionClosed, OneSharedValue) {
  EXPECT_EQ(ErrSessionClosed().Text(), "nbd session is closed");
  EXPECT_TRUE(ErrSessionClosed().SameAs(ErrSessionClosed()));
  base::Error copy = ErrSessionClosed();
  EXPECT_TRUE(copy.Is(ErrSessionClosed()));
  // Same text but a separate value: Is does not go by wording, so this one must not match, while
  // the copy above does.
  EXPECT_FALSE(base::Error::New("nbd session is closed").Is(ErrSessionClosed()));
  EXPECT_EQ(ErrInvalidReadLength(-1).Text(), "invalid read length: -1");
}

}  // namespace
}  // namespace vexlin::nbd
