#include "cmd/vexlin-transfer/pipeline.h"

#include <algorithm>
#include <cstring>

#include "internal/base/strings.h"

namespace vexlin::transfer {
namespace {

// Bytes libcurl moves per callback: larger than its defaults, fewer calls per piece.
constexpr long kReceiveBuffer = 512 * 1024;
constexpr long kSendBuffer = 2 * 1024 * 1024;
// How much of an error answer's body is kept for its message.
constexpr size_t kAnswerKeep = 4096;
// The longest Retry-After honoured before the one retry.
constexpr int64_t kMaxRetryAfterSeconds = 5;
// The longest wait for libcurl between two looks at the progress line and the retries.
constexpr int kPollMillis = 100;

}  // namespace

struct Pipeline::Slot {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Kind kind = Kind::kGet;
  Piece piece;
  int attempt = 0;
  bool busy = false;     // handed to libcurl
  bool waiting = false;  // to be issued again at retryAt
  Clock::time_point retryAt;
  std::vector<char> buffer;  // a PUT's body, a GET's answer
  size_t moved = 0;          // bytes of `buffer` sent or received so far
  bool overflow = false;     // a GET answered more than asked
  std::string patchBody;
  Answer answer;
  int64_t retryAfter = 0;
  char errorText[CURL_ERROR_SIZE] = "";

  Slot() : easy(curl_easy_init()) {}
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  static size_t ReadBody(char* into, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    const size_t count = std::min(size * n, s->buffer.size() - s->moved);
    std::memcpy(into, s->buffer.data() + s->moved, count);
    s->moved += count;
    return count;
  }

  // libcurl rewinds a body when it sends it again on a fresh connection.
  static int SeekBody(void* user, curl_off_t offset, int origin) {
    auto* s = static_cast<Slot*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > s->buffer.size()) {
      return CURL_SEEKFUNC_FAIL;
    }
    s->moved = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static size_t WriteBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    const size_t count = size * n;
    long status = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    if (s->kind == Kind::kGet && status == 206) {
      if (count > s->buffer.size() - s->moved) {
        s->overflow = true;
        return 0;  // ends the request
      }
      std::memcpy(s->buffer.data() + s->moved, data, count);
      s->moved += count;
      return count;
    }
    if (s->answer.body.size() < kAnswerKeep) {
      s->answer.body.append(data, std::min(count, kAnswerKeep - s->answer.body.size()));
    }
    return count;
  }

  static size_t TakeHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {  // a new answer (after a 100 Continue, say)
      s->answer.contentRange.clear();
      s->retryAfter = 0;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    const std::string name = base::AsciiLower(line.substr(0, colon));
    const std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (name == "content-range") s->answer.contentRange = std::string(value);
    if (name == "retry-after") {
      s->retryAfter =
          std::clamp<int64_t>(base::ParseDecimalInt64(value).value_or(0), 0, kMaxRetryAfterSeconds);
    }
    return size * n;
  }
};

Pipeline::Pipeline(const AgentOptions& agent, int64_t inFlight, ProgressMeter* meter)
    : agent_(agent), multi_(curl_multi_init()), meter_(meter) {
  for (int64_t i = 0; i < inFlight; ++i) slots_.push_back(std::make_unique<Slot>());
  if (agent.http2) {
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(inFlight));
  } else {
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(inFlight));
  }
}

Pipeline::~Pipeline() {
  for (auto& slot : slots_) {
    if (slot->busy) curl_multi_remove_handle(multi_, slot->easy);
  }
  slots_.clear();  // the handles go before the multi handle that cached their connections
  curl_multi_cleanup(multi_);
}

base::Error Pipeline::Upload(const std::string& url, const std::vector<Piece>& pieces, int64_t size,
                             const ReadSource& read) {
  upload_ = true;
  return Run(url, pieces, size, read, nullptr, nullptr);
}

base::Error Pipeline::Download(const std::string& url, const std::vector<Piece>& pieces,
                               const StoreData& store, const StoreHole& hole) {
  upload_ = false;
  const int64_t size = pieces.empty() ? 0 : pieces.back().End();
  return Run(url, pieces, size, nullptr, store, hole);
}

std::string Pipeline::Describe(const Slot& slot) const {
  const Piece& p = slot.piece;
  const long long start = p.offset, end = p.End() - 1;
  switch (slot.kind) {
    case Kind::kPut:
      return base::Format("PUT %s bytes %lld-%lld", url_.c_str(), start, end);
    case Kind::kZero:
      return base::Format("PATCH %s zero bytes %lld-%lld", url_.c_str(), start, end);
    case Kind::kGet:
      return base::Format("GET %s bytes %lld-%lld", url_.c_str(), start, end);
  }
  return "";
}

void Pipeline::Issue(Slot& slot, const std::string& url, int64_t size) {
  CURL* e = slot.easy;
  curl_easy_reset(e);
  SetCommonOptions(e, agent_);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &slot);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot.errorText);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Slot::WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &slot);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, Slot::TakeHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &slot);
  curl_slist_free_all(slot.headers);
  slot.headers = nullptr;
  const Piece& p = slot.piece;
  const long long start = p.offset, end = p.End() - 1;
  switch (slot.kind) {
    case Kind::kPut:
      slot.headers =
          curl_slist_append(slot.headers, base::Format("Content-Range: bytes %lld-%lld/%lld", start,
                                                       end, static_cast<long long>(size))
                                              .c_str());
      slot.headers = curl_slist_append(slot.headers, "Content-Type: application/octet-stream");
      // The agent takes the body at once; waiting for a 100 Continue only costs a turn.
      slot.headers = curl_slist_append(slot.headers, "Expect:");
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, Slot::ReadBody);
      curl_easy_setopt(e, CURLOPT_READDATA, &slot);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, Slot::SeekBody);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &slot);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(p.length));
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
      break;
    case Kind::kZero:
      slot.patchBody = base::Format("{\"op\":\"zero\",\"offset\":%lld,\"size\":%lld}", start,
                                    static_cast<long long>(p.length));
      slot.headers = curl_slist_append(slot.headers, "Content-Type: application/json");
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH");
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, slot.patchBody.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(slot.patchBody.size()));
      break;
    case Kind::kGet:
      slot.headers = curl_slist_append(slot.headers,
                                       base::Format("Range: bytes=%lld-%lld", start, end).c_str());
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
      break;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, slot.headers);
  slot.moved = 0;
  slot.overflow = false;
  slot.answer = Answer();
  slot.retryAfter = 0;
  slot.errorText[0] = 0;
  slot.busy = true;
  curl_multi_add_handle(multi_, e);
}

base::Error Pipeline::Judge(Slot& slot, CURLcode result, bool* retry) {
  *retry = false;
  if (slot.overflow) {
    return base::Error::New(Describe(slot) + ": the answer is longer than the range asked for");
  }
  if (result != CURLE_OK) {
    *retry = true;
    return base::Error::New(Describe(slot) + ": " +
                            (slot.errorText[0] != 0 ? slot.errorText : curl_easy_strerror(result)));
  }
  curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &slot.answer.status);
  const long status = slot.answer.status;
  const long want = slot.kind == Kind::kGet ? 206 : 200;
  if (status != want) {
    *retry = Retryable(status);
    return AnswerError(Describe(slot), slot.answer);
  }
  if (slot.kind == Kind::kGet) {
    const std::string expected =
        base::Format("bytes %lld-%lld/", static_cast<long long>(slot.piece.offset),
                     static_cast<long long>(slot.piece.End() - 1));
    if (!slot.answer.contentRange.starts_with(expected) ||
        slot.moved != static_cast<size_t>(slot.piece.length)) {
      return base::Error::New(base::Format("%s: answered %zu bytes as %s", Describe(slot).c_str(),
                                           slot.moved,
                                           base::Quote(slot.answer.contentRange).c_str()));
    }
  }
  return {};
}

base::Error Pipeline::Run(const std::string& url, const std::vector<Piece>& pieces, int64_t size,
                          const ReadSource& read, const StoreData& store, const StoreHole& hole) {
  url_ = url;
  size_t next = 0;
  while (true) {
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = now + std::chrono::milliseconds(kPollMillis);
    for (auto& slot : slots_) {
      if (!slot->waiting) continue;
      if (now >= slot->retryAt) {
        slot->waiting = false;
        Issue(*slot, url, size);
      } else {
        wake = std::min(wake, slot->retryAt);
      }
    }
    while (next < pieces.size()) {
      const Piece& piece = pieces[next];
      if (!upload_ && piece.zero) {
        hole(piece);
        if (meter_ != nullptr) meter_->AddZero(piece.length);
        ++next;
        continue;
      }
      auto free = std::find_if(slots_.begin(), slots_.end(),
                               [](const auto& s) { return !s->busy && !s->waiting; });
      if (free == slots_.end()) break;
      Slot& slot = **free;
      ++next;
      slot.piece = piece;
      slot.attempt = 1;
      slot.kind = !upload_ ? Kind::kGet : piece.zero ? Kind::kZero : Kind::kPut;
      if (slot.kind != Kind::kZero) slot.buffer.resize(static_cast<size_t>(piece.length));
      if (slot.kind == Kind::kPut) {
        if (base::Error err = read(piece.offset, piece.length, slot.buffer.data())) return err;
      }
      Issue(slot, url, size);
    }
    const bool active = std::any_of(slots_.begin(), slots_.end(),
                                    [](const auto& s) { return s->busy || s->waiting; });
    if (!active && next == pieces.size()) break;

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Slot* slot = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &slot);
      const CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi_, slot->easy);
      slot->busy = false;
      bool retry = false;
      if (base::Error err = Judge(*slot, result, &retry)) {
        if (!retry || slot->attempt > 1) return err;
        slot->attempt++;
        slot->waiting = true;
        slot->retryAt = Clock::now() + std::chrono::seconds(slot->retryAfter);
        continue;
      }
      if (slot->kind != Kind::kZero) bytesMoved_ += static_cast<int64_t>(slot->moved);
      if (slot->kind == Kind::kGet) {
        if (base::Error err = store(slot->piece.offset, slot->buffer.data(), slot->moved)) {
          return err;
        }
      }
      if (meter_ != nullptr) {
        if (slot->kind == Kind::kZero) {
          meter_->AddZero(slot->piece.length);
        } else {
          meter_->AddData(slot->piece.length);
        }
      }
    }
    if (meter_ != nullptr) meter_->Tick();
    const auto waitMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<int64_t>(waitMillis, 0)),
                    nullptr);
  }
  return {};
}

}  // namespace vexlin::transfer
