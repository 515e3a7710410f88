/*
 * Runs libcurl requests for tests and keeps what came back. CurlPerform blocks on one handle and
 * returns a result by value, while a Transfer owns its handle and passes itself to the callbacks,
 * which fill its fields as data arrives. A Transfer is built, turned into a PUT if needed, then
 * run by Perform or PerformAll; both end in Finished, which stores the result code and status.
 */
#include "testing/curl.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "testing/bytes.h"

namespace vexlin::testing {
namespace {

// Returns the full count, since libcurl aborts a transfer whose callback reports fewer bytes
// taken.
size_t CurlAppend(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

CurlResult CurlPerform(CURL* curl) {
  CurlResult r;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlAppend);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CurlAppend);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

CurlResult CurlGet(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  CurlResult r = CurlPerform(curl);
  curl_easy_cleanup(curl);
  return r;
}

// Hands out the next bytes from `sent` on and moves it forward. Once `sent` reaches `size` it
// returns 0, which libcurl takes as the end of the body.
size_t PatternSource::Read(char* buf, size_t size, size_t n, void* self) {
  auto* s = static_cast<PatternSource*>(self);
  size_t k = std::min(size * n, s->size - s->sent);
  for (size_t i = 0; i < k; ++i) buf[i] = PatternByte(s->sent + i);
  s->sent += k;
  return k;
}

// The i / 4096 term makes neighbouring 4 KiB blocks differ, as i * 131 alone repeats every 256
// bytes: byte 0 is 0 and byte 4096 is 1.
char PatternSource::PatternByte(size_t i) { return static_cast<char>((i * 131 + i / 4096) & 0xff); }

uint64_t PatternDigest(size_t size) {
  uint64_t h = kDigestStart;
  char buf[4096];
  for (size_t at = 0; at < size;) {
    size_t k = std::min(sizeof buf, size - at);
    for (size_t i = 0; i < k; ++i) buf[i] = PatternSource::PatternByte(at + i);
    h = Digest(std::string_view(buf, k), h);
    at += k;
  }
  return h;
}

Transfer::Transfer(const std::string& url) {
  easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (url.rfind("https:", 0) == 0) {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  // Waits for a connection being set up to show whether it can multiplex, rather than opening
  // another beside it.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
}

Transfer::~Transfer() { curl_easy_cleanup(easy); }

void Transfer::Put(std::string data) {
  upload = std::move(data);
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(easy, CURLOPT_READDATA, this);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.size()));
}

void Transfer::Perform() { Finished(curl_easy_perform(easy)); }

void Transfer::Finished(CURLcode result) {
  code = result;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
}

size_t Transfer::OnBody(char* p, size_t size, size_t n, void* self) {
  static_cast<Transfer*>(self)->body.append(p, size * n);
  return size * n;
}

// Splits one header line at its first colon. The HTTP/2 status line and the closing blank line
// have none and are skipped; a repeated name keeps its last value.
size_t Transfer::OnHeader(char* p, size_t size, size_t n, void* self) {
  std::string line(p, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t start = line.find_first_not_of(' ', colon + 1);
    size_t end = line.find_last_not_of("\r\n");
    // A header with no value, "x:" before the line end, gives start 2 and end 1, so an empty
    // string is stored.
    static_cast<Transfer*>(self)->headers[name] =
        start == std::string::npos || end < start ? "" : line.substr(start, end - start + 1);
  }
  return size * n;
}

size_t Transfer::OnRead(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t k = std::min(size * n, t->upload.size() - t->uploaded);
  std::memcpy(p, t->upload.data() + t->uploaded, k);
  t->uploaded += k;
  return k;
}

void PerformAll(const std::vector<Transfer*>& transfers) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // With one connection per host, transfers to the same server have to share it as streams.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  for (Transfer* t : transfers) curl_multi_add_handle(multi, t->easy);
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int left = 0;
    // Results are read before `running` is tested again, because the pass that finishes the last
    // transfer also sets it to 0.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (Transfer* t : transfers) {
        if (t->easy == msg->easy_handle) t->Finished(msg->data.result);
      }
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Handles are detached before the multi handle is freed; each Transfer still owns its easy
  // handle and cleans it up later.
  for (Transfer* t : transfers) curl_multi_remove_handle(multi, t->easy);
  curl_multi_cleanup(multi);
}

}  // namespace vexlin::testing
