// libcurl transfers for tests: one request at a time over HTTP/1.1, and HTTP/2 streams
// run together on one connection.
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <vector>

namespace vexlin::testing {

// One libcurl transfer's outcome.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;
  std::string body;
};

// Runs the transfer set up on `curl`, collecting the headers and body; certificates
// are not verified and the transfer may take 60 s at most.
CurlResult CurlPerform(CURL* curl);

// A GET of `url` on a connection of its own.
CurlResult CurlGet(const std::string& url);

// A body source for uploads (CURLOPT_READFUNCTION Read, CURLOPT_READDATA the object):
// `size` bytes of a fixed pattern.
struct PatternSource {
  size_t size;
  size_t sent = 0;
  static size_t Read(char* buf, size_t size, size_t n, void* self);
  // The pattern's byte at offset `i`.
  static char PatternByte(size_t i);
};

// The digest (Digest in testing/bytes.h) of the pattern's first `size` bytes.
uint64_t PatternDigest(size_t size);

// One HTTP/2 transfer as curl sees it: prior knowledge over plain TCP, ALPN over TLS
// (certificates not verified), at most 60 s.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string upload;                          // what a PUT sends
  size_t uploaded = 0;
  CURLcode code = CURLE_OK;
  long status = 0;

  explicit Transfer(const std::string& url);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Makes the transfer a PUT of `data`.
  void Put(std::string data);
  // Runs the transfer alone, to the end.
  void Perform();
  // Records the outcome of a transfer run elsewhere (PerformAll).
  void Finished(CURLcode result);

  // The libcurl callbacks the transfer is set up with (`self` is the Transfer), for a
  // test's own callbacks to wrap: OnBody appends to body, OnHeader records a header
  // line, OnRead hands out `upload` from `uploaded` on.
  static size_t OnBody(char* p, size_t size, size_t n, void* self);
  static size_t OnHeader(char* p, size_t size, size_t n, void* self);
  static size_t OnRead(char* p, size_t size, size_t n, void* self);
};

// Runs every transfer at once on one multi handle with multiplexing, to the end.
void PerformAll(const std::vector<Transfer*>& transfers);

}  // namespace vexlin::testing
