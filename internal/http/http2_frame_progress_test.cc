#include "internal/http/http2_frame_progress.h"

#include <gtest/gtest.h>

#include <string>

namespace vexlin::http {
namespace {

// Fed byte by byte and in one piece, the tracker sees a frame boundary exactly at the
// end of the preface and of each frame.
TEST(Http2FrameProgress, FindsTheBoundaries) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  const std::string data = std::string("\x00\x01\x02\x00\x01\x00\x00\x00\x01", 9) +
                           std::string(258, 'x');  // a 258-byte payload
  const std::string stream = preface + settings + data;
  const size_t boundaries[] = {preface.size(), preface.size() + settings.size(), stream.size()};

  Http2FrameProgress whole;
  EXPECT_FALSE(whole.Started());
  whole.Consume(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  EXPECT_TRUE(whole.Started());
  EXPECT_FALSE(whole.MidFrame());

  Http2FrameProgress bytewise;
  for (size_t i = 0; i < stream.size(); ++i) {
    bytewise.Consume(reinterpret_cast<const uint8_t*>(stream.data()) + i, 1);
    bool boundary = false;
    for (size_t b : boundaries) boundary = boundary || i + 1 == b;
    EXPECT_EQ(bytewise.MidFrame(), !boundary) << "after byte " << i;
  }
}

}  // namespace
}  // namespace vexlin::http
