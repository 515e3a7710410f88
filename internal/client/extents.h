// The agent's answer to GET .../extents, read into extents. The agent answers what the
// management plane registered for the transfer, unchecked, or one data extent over
// the whole image when nothing was registered: so an extent counts only when it is an
// object with integral "start" and "length", and only one with "zero": true makes a
// hole. Every byte no such zero extent covers is data, whatever else the list says:
// a wrong or partial list can cost time, never bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vexlin::client {

// A run of an image's bytes: data, or bytes that read as zeros.
struct Extent {
  int64_t offset = 0;
  int64_t length = 0;
  bool zero = false;

  int64_t End() const { return offset + length; }
  bool operator==(const Extent&) const = default;
};

// The usable extents of the answer `body`, as listed, an extent that continues the one
// before with the same kind joined to it. An answer that is not a JSON array is an
// error; elements that are not usable extents are passed over.
base::Error ReadExtentsAnswer(std::string_view body, std::vector<Extent>* listed);

// ReadExtentsAnswer for an answer that arrives in pieces: each is read as it comes and
// then dropped, so what an answer costs is its extents (joined), never its text or a
// parsed copy of it, however fragmented the image.
class ExtentsReader {
 public:
  ExtentsReader();
  ~ExtentsReader();
  ExtentsReader(const ExtentsReader&) = delete;
  ExtentsReader& operator=(const ExtentsReader&) = delete;

  // Forgets what was read: the answer starts again (a retried request).
  void Restart();
  // The next bytes of the answer; an error once it cannot be a list.
  base::Error Take(std::string_view bytes);
  // The extents, once the whole answer was taken; an error when it ended early.
  base::Error Finish(std::vector<Extent>* listed);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// The end of the furthest listed extent: the image size the answer tells, 0 for none.
int64_t ListedEnd(const std::vector<Extent>& listed);

// [0, size) as ordered extents: zero where a listed zero extent (and no listed data
// extent) covers the bytes, data everywhere else.
std::vector<Extent> CoverImage(const std::vector<Extent>& listed, int64_t size);

}  // namespace vexlin::client
