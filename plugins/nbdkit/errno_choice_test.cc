/*
 * Runs ErrnoFor over a table of statuses and agent texts, each made into a client::Failure by
 * Answered, so that both the plain status mapping and the number quoted in a 5xx text are covered.
 */
#include "plugins/nbdkit/errno_choice.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vexlin::nbdkit {
namespace {

// Fills status and agentText, the two fields ErrnoFor reads; `text` is moved from last because the
// error message needs it first.
client::Failure Answered(long status, std::string text) {
  client::Failure f;
  f.error = base::Error::New("request: " + text);
  f.status = status;
  f.agentText = std::move(text);
  return f;
}

TEST(ErrnoChoice, SaysWhatAClientCanActOn) {
  struct Case {
    long status;
    std::string text;
    int want;
  };
  // The quoted numbers are Linux's: 122 (EDQUOT) and 27 (EFBIG) must fold to ENOSPC, 30 (EROFS) to
  // EPERM.
  const Case cases[] = {
      {0, "", EIO},  // no answer
      {403, "transfer descriptor is not for download", EPERM},
      {403, "transfer descriptor is not for upload", EPERM},
      {404, "transfer descriptor not found", EIO},
      {400, "invalid patch body: syntax error", EINVAL},
      {416, "range not satisfiable", EINVAL},
      {405, "405 method not allowed", ENOTSUP},
      {501, "", ENOTSUP},
      {502,
       "write failed offset=0 length=4096: pwrite: Input/output error (errno=5 input/output error)",
       EIO},
      {502, "write failed: pwrite: No space left on device (errno=28 no space left on device)",
       ENOSPC},
      {502, "zero failed: Disk quota exceeded (errno=122 disk quota exceeded)", ENOSPC},
      {502, "write failed: File too large (errno=27 file too large)", ENOSPC},
      {502, "write failed: Read-only file system (errno=30 read-only file system)", EPERM},
      {502, "read failed: request out of bounds (errno=22 invalid argument)", EINVAL},
      // Only the number of the agent's form counts; a description alone does not.
      {502, "no space left on device", EIO},
      {502, "(errno=x)", EIO},
      {503, "too many downloads", EIO},
      {500, "", EIO},
  };
  for (const Case& c : cases) {
    // Streams the row's status and text, since a failed EXPECT_EQ does not stop the loop.
    EXPECT_EQ(ErrnoFor(Answered(c.status, c.text)), c.want) << c.status << " " << c.text;
  }
}

}  // namespace
}  // namespace vexlin::nbdkit
