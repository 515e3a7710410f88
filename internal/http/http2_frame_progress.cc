/*
 * Counts the client's bytes down through preface, frame header and payload in turn, carrying the
 * position between calls so that input may be split anywhere.
 */
#include "internal/http/http2_frame_progress.h"

#include <algorithm>

namespace vexlin::http {

void Http2FrameProgress::Consume(const uint8_t* data, size_t n) {
  started_ = started_ || n > 0;
  while (n > 0) {
    if (prefaceLeft_ > 0) {
      const size_t take = std::min(n, prefaceLeft_);
      prefaceLeft_ -= take;
      data += take;
      n -= take;
    } else if (payloadLeft_ > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, payloadLeft_));
      payloadLeft_ -= take;
      data += take;
      n -= take;
    } else {
      // A frame header: its first three bytes are the payload's length.
      if (headerHave_ < sizeof header_) header_[headerHave_] = *data;
      // Counts all nine header bytes, though only the first three are stored.
      ++headerHave_;
      ++data;
      --n;
      if (headerHave_ == kFrameHeaderSize) {
        // Big-endian: 00 01 02 gives 258. A zero length leaves no payload, so the next byte begins
        // another header.
        payloadLeft_ = (uint64_t{header_[0]} << 16) | (uint64_t{header_[1]} << 8) | header_[2];
        headerHave_ = 0;
      }
    }
  }
}

}  // namespace vexlin::http
