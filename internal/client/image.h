// One program's line to the image of one transfer: the requests of the image API, each
// judged and retried alike, on one libcurl handle that keeps its connection between
// requests. One object per thread: several threads each take their own.
//
// Every operation returns a Failure (agent.h): empty on success, else the one line that
// says what failed, with the agent's status and text for a program to act on.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/agent.h"
#include "internal/client/dirty_extents.h"
#include "internal/client/extents.h"

namespace vexlin::client {

struct ImageChecksum;

// Which extents the agent is asked for: those the management plane registered (one
// data extent over the whole image when it registered none), or the allocation its NBD
// server reports ("?context=allocation").
enum class ExtentsContext { kRegistered, kAllocation };

// The image URL as the agent's routes take it: one "/" that ends the path is dropped
// (".../images/ID/?x=1" is ".../images/ID?x=1"), since the agent answers such a path
// with a redirect (301, or 307 for writes) that a request of the image API does not
// follow. Anything else stays as given.
std::string ImageUrlOf(std::string_view url);

// Where the agent lists the extents of the image at `url`: "/extents" added to the
// URL's path, before any query or fragment, which stay as they are
// (".../images/ID?x=1" gives ".../images/ID/extents?x=1"), and "context=allocation"
// added to the query for kAllocation.
std::string ExtentsUrl(const std::string& url,
                       ExtentsContext context = ExtentsContext::kRegistered);
// The same for any route under the image: `route` added to the path, `add` (when not
// empty) to the query.
std::string ImageRouteUrl(const std::string& url, std::string_view route, std::string_view add);

// An agent refuses a GET longer than its read limit with 416 "range too large"; ranges
// are then asked for in pieces half as long, down to this.
inline constexpr int64_t kMinHalvedRange = 65536;
// Whether `failure`, of a GET of `length` bytes, is that refusal, with room to halve.
bool RangeTooLarge(const Failure& failure, int64_t length);
// What GETs are cut to after a refusal of `refused` bytes: half of it, in whole 4 KiB.
int64_t HalvedRange(int64_t refused);

class ImageConnection {
 public:
  // A connection to the image at `url` (the transfer's image URL); no request is made
  // yet. Fails only when libcurl cannot make a handle.
  static Failure Open(const std::string& url, const AgentOptions& options,
                      std::unique_ptr<ImageConnection>* image);
  ~ImageConnection();
  ImageConnection(const ImageConnection&) = delete;
  ImageConnection& operator=(const ImageConnection&) = delete;

  const std::string& Url() const { return url_; }

  // The size of a download transfer's image, from a one-byte range read: the total of
  // the answer's "Content-Range" (an empty image answers 200 with no body). A missing
  // transfer (404) or one for upload (403) fails.
  Failure ReadSize(int64_t* size);
  // The extents the agent lists (extents.h); ListedEnd of the registered ones is the
  // size of an upload transfer's image.
  Failure ReadExtents(ExtentsContext context, std::vector<Extent>* listed);
  // Which runs of an image of `size` bytes changed since the transfer's dirty bitmap
  // began (GET .../extents?context=dirty, dirty_extents.h). A transfer without a bitmap
  // fails with the agent's 400 "transfer has no dirty bitmap". (dirty_extents.cc)
  Failure ReadDirtyExtents(int64_t size, std::vector<DirtyExtent>* runs);
  // Whether the transfer takes writes: a PATCH that zeroes nothing, which the agent
  // still checks against the transfer and its direction and for which it opens its NBD
  // connection. 200 sets true. 403 (a transfer for download) sets false and returns
  // the failure that says so, which a program that can serve reads only may pass over;
  // any other failure leaves it false too.
  Failure CanWrite(bool* writable);

  // `length` bytes of the image at `offset` into `into`, with ranged GETs: one, unless
  // the agent refuses it as too large (RangeTooLarge), then in pieces it takes; later
  // reads on this connection start at that length.
  Failure Read(int64_t offset, size_t length, char* into);
  // A PUT of `data` at `offset` with "Content-Range: bytes START-END/SIZE" (SIZE "*"
  // when `imageSize` is negative). An empty `data` sends nothing.
  Failure Write(int64_t offset, const char* data, size_t length, int64_t imageSize = -1);
  // PATCH zero and trim of `length` bytes at `offset` (nothing is sent for 0 bytes);
  // PATCH flush.
  Failure Zero(int64_t offset, int64_t length);
  Failure Trim(int64_t offset, int64_t length);
  Failure Flush();

  // The agent's checksum of the image in blocks of `blockSize` (checksum_route.h),
  // asked without a stall limit: the answer comes once the agent has read the image.
  // An agent that has no checksum route (its router answers 404, not "transfer
  // descriptor not found") fails with a line that says so.
  Failure ReadChecksum(int64_t blockSize, ImageChecksum* sum);

 private:
  ImageConnection(CURL* easy, std::string url, const AgentOptions& options)
      : easy_(easy), url_(std::move(url)), options_(options) {}
  Failure Patch(const char* op, int64_t offset, int64_t length, const std::string& describe);
  Failure ReadRange(int64_t offset, size_t length, char* into);

  CURL* easy_;
  std::string url_;
  AgentOptions options_;
  int64_t maxRange_ = INT64_MAX;  // the longest range a GET asks for
};

}  // namespace vexlin::client
