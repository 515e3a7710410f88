/*
 * Tests the rules that decide whether a failed request is made again, and how an agent's text is
 * shortened for an error line. The functions are called directly with made-up failures and texts,
 * so no connection is opened. WorthRetrying is fed both hand-built failures and ones that
 * TransportFailure returns.
 */
#include "internal/client/agent.h"

#include <gtest/gtest.h>

#include <string>

namespace vexlin::client {
namespace {

TEST(Agent, OnlyFailuresAnotherAttemptMayMendAreRetried) {
  struct Case {
    long status;
    std::string text;
    bool cancelled;
    bool retry;
  };
  const Case cases[] = {
      {0, "", false, true},  // no answer: a connection lost, an answer cut short
      {0, "", true, false},  // cancelled
      {500, "", false, true},
      {502, "nbd_pread failed: server disconnected", false, true},
      {503, "too many requests", false, true},
      {501, "not implemented", false, false},
      {404, "transfer descriptor not found", false, false},
      {416, "range too large", false, false},
      {502, "nbd_pwrite failed offset=0 length=5: (errno=28 no space left on device)", false,
       false},
      {502, "zero failed: (errno=122 Disk quota exceeded)", false, false},
      {502, "nbd_pwrite failed: (errno=30 read-only file system)", false, false},
      {502, "nbd_pwrite failed: (errno=27 file too large)", false, false},
      {502, "nbd_pwrite failed: server does not support writes (errno=1 operation not permitted)",
       false, false},
      {502, "nbd_pread: request out of bounds", false, false},
  };
  for (const Case& c : cases) {
    // `final` keeps its default of false, so the outcome rests on the status, the text and the
    // cancel flag. The capital in "Disk quota exceeded" also checks that causes are matched
    // regardless of case.
    Failure f{base::Error::New("x"), c.status, c.text, c.cancelled};
    EXPECT_EQ(WorthRetrying(f), c.retry) << c.status << " " << c.text;
  }
}

TEST(Agent, AStallIsNotWaitedOutTwice) {
  // A peer that let the whole stall limit pass once is not given it again; a connection
  // lost is tried once more.
  const AgentOptions options;
  // A timeout has status 0, which alone would allow a retry; TransportFailure marks it final to
  // prevent that.
  const Failure stalled = TransportFailure(
      "GET u", CURLE_OPERATION_TIMEDOUT,
      "Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds", options);
  EXPECT_EQ(stalled.Text(),
            "GET u: Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds");
  EXPECT_FALSE(WorthRetrying(stalled));
  EXPECT_TRUE(WorthRetrying(TransportFailure("GET u", CURLE_RECV_ERROR, "", options)));
}

TEST(Agent, AnswerTextIsOneShortLine) {
  EXPECT_EQ(AnswerText("  range too large\n"), "range too large");
  // Each control character becomes its own space, so a carriage return followed by a tab leaves
  // two.
  EXPECT_EQ(AnswerText("a\nb\r\tc"), "a b  c");
  EXPECT_EQ(AnswerText(std::string(1000, 'x')), std::string(400, 'x') + "...");
  EXPECT_EQ(AnswerText(""), "");
}

}  // namespace
}  // namespace vexlin::client
