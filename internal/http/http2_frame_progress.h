// Where the client's HTTP/2 byte stream stands between frames. nghttp2 keeps a frame
// that has come only in part to itself; the connection needs to know, because a client
// that stops in the middle of a frame (a HEADERS frame cut short, say) holds up the
// whole connection, and no stream of it can end on its own: no deadline of a stream or
// of idleness would ever fall due.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexlin::http {

class Http2FrameProgress {
 public:
  // Follows `n` more bytes of the client's stream, the connection preface first.
  void Consume(const uint8_t* data, size_t n);
  // True while the bytes so far end inside the preface, a frame header or a payload.
  bool MidFrame() const { return prefaceLeft_ > 0 || headerHave_ > 0 || payloadLeft_ > 0; }
  // True once any byte has come (the preface is owed until then, but not yet late).
  bool Started() const { return started_; }

 private:
  static constexpr size_t kPrefaceSize = 24;
  static constexpr size_t kFrameHeaderSize = 9;

  bool started_ = false;
  size_t prefaceLeft_ = kPrefaceSize;
  uint8_t header_[3] = {};  // the length field of a frame header in progress
  size_t headerHave_ = 0;
  uint64_t payloadLeft_ = 0;
};

}  // namespace vexlin::http
