#include "cmd/vexlin-transfer/pipeline.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>

#include "cmd/vexlin-transfer/interrupt.h"
#include "internal/base/strings.h"
#include "internal/client/image.h"

namespace vexlin::transfer {
namespace {

// Bytes libcurl moves per callback: larger than its defaults, fewer calls per piece.
constexpr long kReceiveBuffer = 512 * 1024;
constexpr long kSendBuffer = 2 * 1024 * 1024;
// What an in-place download gathers for one store: libcurl hands over at most 16 KiB a
// call, and a write each would cost a system call per 16 KiB.
constexpr size_t kStoreRun = 1024 * 1024;
// How much of an error answer's body is kept for its message.
constexpr size_t kAnswerKeep = 4096;
// The longest Retry-After honoured before the one retry.
constexpr int64_t kMaxRetryAfterSeconds = 5;
// The longest wait for libcurl between two looks at the progress line and the retries.
constexpr int kPollMillis = 100;
// Pieces an upload reads beyond one per request in flight, so that a request that
// finishes finds the next piece read even while another is being read.
constexpr int64_t kReadAheadExtra = 2;

// "bytes START-END/": how a 206 answer for `piece` must start its Content-Range.
std::string ExpectedRange(const Piece& piece) {
  return base::Format("bytes %lld-%lld/", static_cast<long long>(piece.offset),
                      static_cast<long long>(piece.End() - 1));
}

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
  const char* body = nullptr;  // a PUT's body: a read-ahead buffer
  int bodyBuffer = -1;         // which one, given back when the PUT succeeds
  std::vector<char> buffer;    // a GET's answer, unless it goes to `store` as it comes
  const StoreRun* store = nullptr;
  std::vector<char> stage;  // bytes received for `store`, not yet handed over
  base::Error storeError;   // the store refused bytes; the request was ended
  bool rangeChecked = false;
  bool misplaced = false;  // answered another range: its bytes are counted, not stored
  size_t moved = 0;        // bytes of the piece sent or received so far
  bool overflow = false;   // a GET answered more than asked
  std::string patchBody;
  client::Answer answer;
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
    const size_t count = std::min(size * n, static_cast<size_t>(s->piece.length) - s->moved);
    std::memcpy(into, s->body + s->moved, count);
    s->moved += count;
    return count;
  }

  // libcurl rewinds a body when it sends it again on a fresh connection.
  static int SeekBody(void* user, curl_off_t offset, int origin) {
    auto* s = static_cast<Slot*>(user);
    if (origin != SEEK_SET || offset < 0 || offset > s->piece.length) {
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
      if (count > static_cast<size_t>(s->piece.length) - s->moved) {
        s->overflow = true;
        return 0;  // ends the request
      }
      if (s->store == nullptr) {
        std::memcpy(s->buffer.data() + s->moved, data, count);
      } else {
        // The headers are in before the first byte of the body: a wrong range is
        // known before anything is written where it does not belong.
        if (!s->rangeChecked) {
          s->rangeChecked = true;
          s->misplaced = !s->answer.contentRange.starts_with(ExpectedRange(s->piece));
        }
        if (!s->misplaced) {
          if (base::Error err = s->Stage(data, count)) {
            s->storeError = err;
            return 0;  // ends the request
          }
        }
      }
      s->moved += count;
      return count;
    }
    if (s->answer.body.size() < kAnswerKeep) {
      s->answer.body.append(data, std::min(count, kAnswerKeep - s->answer.body.size()));
    }
    return count;
  }

  // Gathers the `count` bytes that follow the `moved` received so far, handing them to
  // `store` in runs of kStoreRun and at the piece's end.
  base::Error Stage(const char* data, size_t count) {
    size_t at = moved;
    while (count > 0) {
      if (stage.capacity() < kStoreRun) stage.reserve(kStoreRun);
      const size_t n = std::min(count, kStoreRun - stage.size());
      stage.insert(stage.end(), data, data + n);
      data += n;
      count -= n;
      at += n;
      if (stage.size() == kStoreRun || at == static_cast<size_t>(piece.length)) {
        const int64_t where = piece.offset + static_cast<int64_t>(at - stage.size());
        base::Error err = (*store)(where, &stage);
        stage.clear();
        if (err) return err;
      }
    }
    return {};
  }

  static size_t TakeHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {  // a new answer (after a 100 Continue, say)
      s->answer.contentRange.clear();
      s->answer.retryAfter = 0;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    const std::string name = base::AsciiLower(line.substr(0, colon));
    const std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (name == "content-range") s->answer.contentRange = std::string(value);
    if (name == "retry-after") {
      s->answer.retryAfter =
          std::clamp<int64_t>(base::ParseDecimalInt64(value).value_or(0), 0, kMaxRetryAfterSeconds);
    }
    return size * n;
  }
};

Pipeline::Pipeline(const client::AgentOptions& agent, int64_t inFlight, ProgressMeter* meter)
    : agent_(agent), multi_(curl_multi_init()), meter_(meter) {
  for (int64_t i = 0; i < inFlight; ++i) {
    slots_.push_back(std::make_unique<Slot>());
    Slot& slot = *slots_.back();
    // Set once and kept: a reset per request would let libcurl free and remake its
    // send and receive buffers, and fresh pages cost a fault each.
    CURL* e = slot.easy;
    client::SetCommonOptions(e, agent_);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &slot);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot.errorText);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Slot::WriteBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &slot);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, Slot::TakeHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &slot);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, Slot::ReadBody);
    curl_easy_setopt(e, CURLOPT_READDATA, &slot);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, Slot::SeekBody);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &slot);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  }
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
  Drop();
  slots_.clear();  // the handles go before the multi handle that cached their connections
  curl_multi_cleanup(multi_);
}

void Pipeline::Drop() {
  for (auto& slot : slots_) {
    if (slot->busy) curl_multi_remove_handle(multi_, slot->easy);
    slot->busy = false;
    slot->waiting = false;
  }
}

base::Error Pipeline::Upload(const std::string& url, const std::vector<Piece>& pieces, int64_t size,
                             const ReadSource& read, const SourceReading& reading) {
  upload_ = true;
  inPlace_ = false;
  detectZeroes_ = reading.detectZeroes;
  runs_.clear();
  bufferRuns_.clear();
  ReadAhead source(
      pieces, static_cast<int64_t>(slots_.size()) + kReadAheadExtra, read,
      [this] { curl_multi_wakeup(multi_); }, reading);
  base::Error err = Run(url, pieces, size, &source, nullptr, nullptr, nullptr);
  Drop();  // requests still in flight after a failure send from the buffers going now
  return err;
}

base::Error Pipeline::Download(const std::string& url, const std::vector<Piece>& pieces,
                               const StoreData& store, const StoreHole& hole) {
  upload_ = false;
  inPlace_ = false;
  const int64_t size = pieces.empty() ? 0 : pieces.back().End();
  return Run(url, pieces, size, nullptr, &store, nullptr, &hole);
}

base::Error Pipeline::DownloadInPlace(const std::string& url, const std::vector<Piece>& pieces,
                                      const StoreRun& store, const StoreHole& hole) {
  upload_ = false;
  inPlace_ = true;
  const int64_t size = pieces.empty() ? 0 : pieces.back().End();
  return Run(url, pieces, size, nullptr, nullptr, &store, &hole);
}

void Pipeline::QueueRuns(const ReadAhead::Filled& filled, ReadAhead* source) {
  int puts = 0;
  int64_t zeros = 0;
  for (const Piece& run : filled.runs) {
    if (run.zero) {
      runs_.push_back(PieceRun{run, nullptr, -1});
      zeros += run.length;
      continue;
    }
    runs_.push_back(PieceRun{run, filled.data + (run.offset - filled.piece.offset), filled.buffer});
    ++puts;
  }
  zerosDetected_ += zeros;
  // The time left is that of the data still to move: found zeros move nothing.
  if (meter_ != nullptr && zeros > 0 && meter_->Counts().plannedData >= 0) {
    meter_->Plan(meter_->Counts().plannedData - zeros);
  }
  if (puts == 0) {
    source->Release(filled.buffer);
  } else {
    bufferRuns_[filled.buffer] = puts;
  }
}

void Pipeline::ReleaseRun(int buffer, ReadAhead* source) {
  auto it = bufferRuns_.find(buffer);
  if (it == bufferRuns_.end()) {
    source->Release(buffer);  // a piece that went whole
    return;
  }
  if (--it->second == 0) {
    bufferRuns_.erase(it);
    source->Release(buffer);
  }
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
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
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
      // The handle may have sent a PATCH last: its method and body go first.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(p.length));
      break;
    case Kind::kZero:
      slot.patchBody = base::Format("{\"op\":\"zero\",\"offset\":%lld,\"size\":%lld}", start,
                                    static_cast<long long>(p.length));
      slot.headers = curl_slist_append(slot.headers, "Content-Type: application/json");
      curl_easy_setopt(e, CURLOPT_UPLOAD, 0L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH");
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, slot.patchBody.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(slot.patchBody.size()));
      break;
    case Kind::kGet:
      slot.headers = curl_slist_append(slot.headers,
                                       base::Format("Range: bytes=%lld-%lld", start, end).c_str());
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, slot.headers);
  slot.moved = 0;
  slot.overflow = false;
  slot.storeError = base::Error();
  slot.stage.clear();
  slot.rangeChecked = false;
  slot.misplaced = false;
  slot.answer = client::Answer();
  slot.errorText[0] = 0;
  slot.busy = true;
  curl_multi_add_handle(multi_, e);
}

client::Failure Pipeline::Judge(Slot& slot, CURLcode result) {
  curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &slot.answer.status);
  // Failures of this side's own, which another attempt does not mend: an answer came.
  const auto settled = [&](base::Error err) {
    return client::Failure::Of(err, slot.answer.status);
  };
  if (slot.storeError) return settled(slot.storeError);
  if (slot.overflow) {
    return settled(
        base::Error::New(Describe(slot) + ": the answer is longer than the range asked for"));
  }
  if (result != CURLE_OK) {
    return client::TransportFailure(Describe(slot), result, slot.errorText, agent_);
  }
  const long want = slot.kind == Kind::kGet ? 206 : 200;
  if (slot.answer.status != want) return client::AnswerFailure(Describe(slot), slot.answer);
  if (slot.kind == Kind::kGet) {
    if (!slot.answer.contentRange.starts_with(ExpectedRange(slot.piece)) ||
        slot.moved != static_cast<size_t>(slot.piece.length)) {
      return settled(base::Error::New(base::Format("%s: answered %zu bytes as %s",
                                                   Describe(slot).c_str(), slot.moved,
                                                   base::Quote(slot.answer.contentRange).c_str())));
    }
  }
  return {};
}

base::Error Pipeline::Run(const std::string& url, const std::vector<Piece>& pieces, int64_t size,
                          ReadAhead* source, const StoreData* store, const StoreRun* storeRun,
                          const StoreHole* hole) {
  url_ = url;
  size_t next = 0;
  // Ranges the agent refused as too large, to be asked again before pieces[next].
  std::deque<Piece> again;
  while (true) {
    if (Interrupted() != 0) return InterruptedError();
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
    while (!runs_.empty() || !again.empty() || next < pieces.size()) {
      if (!runs_.empty()) {
        // The runs of a piece read come before any later piece.
        auto free = std::find_if(slots_.begin(), slots_.end(),
                                 [](const auto& s) { return !s->busy && !s->waiting; });
        if (free == slots_.end()) break;
        const PieceRun run = runs_.front();
        runs_.pop_front();
        Slot& slot = **free;
        slot.piece = run.piece;
        slot.attempt = 1;
        slot.kind = run.piece.zero ? Kind::kZero : Kind::kPut;
        slot.body = run.data;
        slot.bodyBuffer = run.buffer;
        slot.store = nullptr;
        Issue(slot, url, size);
        continue;
      }
      Piece piece = again.empty() ? pieces[next] : again.front();
      // Moves past `piece`, wherever it came from.
      const auto advance = [&] {
        if (again.empty()) {
          ++next;
        } else {
          again.pop_front();
        }
      };
      if (!upload_ && piece.zero) {
        (*hole)(piece);
        if (meter_ != nullptr) meter_->AddZero(piece.length);
        advance();
        continue;
      }
      auto free = std::find_if(slots_.begin(), slots_.end(),
                               [](const auto& s) { return !s->busy && !s->waiting; });
      if (free == slots_.end()) break;
      if (orderWindow_ > 0 && !upload_) {
        int64_t first = piece.offset;
        for (const auto& s : slots_) {
          if (s->busy || s->waiting) first = std::min(first, s->piece.offset);
        }
        if (piece.offset - first >= orderWindow_) break;  // a request that ends frees it
      }
      ReadAhead::Filled filled;
      if (upload_ && !piece.zero) {
        bool taken = false;
        if (base::Error err = source->Take(&filled, &taken)) return err;
        if (!taken) break;  // the reader wakes the poll below when it has read
        if (detectZeroes_) {
          advance();
          QueueRuns(filled, source);
          continue;
        }
      }
      Slot& slot = **free;
      advance();
      if (!upload_ && piece.length > maxGet_) {
        again.push_front(Piece{piece.offset + maxGet_, piece.length - maxGet_, false});
        piece.length = maxGet_;
      }
      slot.piece = piece;
      slot.attempt = 1;
      slot.kind = !upload_ ? Kind::kGet : piece.zero ? Kind::kZero : Kind::kPut;
      slot.body = filled.data;
      slot.bodyBuffer = filled.buffer;
      slot.store = slot.kind == Kind::kGet && inPlace_ ? storeRun : nullptr;
      if (slot.kind == Kind::kGet && !inPlace_) {
        slot.buffer.resize(static_cast<size_t>(piece.length));
      }
      Issue(slot, url, size);
    }
    const bool active = std::any_of(slots_.begin(), slots_.end(),
                                    [](const auto& s) { return s->busy || s->waiting; });
    if (!active && again.empty() && next == pieces.size()) break;

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    bool ended = false;  // a request ended: its slot is free for the next piece
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // A request a signal ended is no failure of its own.
      if (Interrupted() != 0) return InterruptedError();
      ended = true;
      Slot* slot = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &slot);
      const CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi_, slot->easy);
      slot->busy = false;
      client::Failure failure = Judge(*slot, result);
      if (slot->kind == Kind::kGet && client::RangeTooLarge(failure, slot->piece.length)) {
        // The range goes again, and every later one, in pieces the agent takes: half
        // this one, unless a refusal of another request made them shorter already.
        if (slot->piece.length <= maxGet_) {
          maxGet_ = client::HalvedRange(slot->piece.length);
        }
        // In order of offset among the others refused, all before pieces[next].
        const auto before = [](const Piece& a, const Piece& b) { return a.offset < b.offset; };
        again.insert(std::upper_bound(again.begin(), again.end(), slot->piece, before),
                     slot->piece);
        continue;
      }
      if (failure) {
        if (!client::WorthRetrying(failure) || slot->attempt > 1) return failure.error;
        slot->attempt++;
        slot->waiting = true;
        slot->retryAt = Clock::now() + std::chrono::seconds(slot->answer.retryAfter);
        continue;
      }
      if (slot->kind != Kind::kZero) bytesMoved_ += static_cast<int64_t>(slot->moved);
      if (slot->kind == Kind::kPut) {
        ReleaseRun(slot->bodyBuffer, source);
        slot->bodyBuffer = -1;
      }
      if (slot->kind == Kind::kGet && slot->store == nullptr) {
        if (base::Error err = (*store)(slot->piece.offset, slot->buffer.data(), slot->moved)) {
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
    if (meter_ != nullptr) {
      int64_t inFlight = 0;
      for (const auto& slot : slots_) {
        if (slot->busy) inFlight += static_cast<int64_t>(slot->moved);
      }
      meter_->InFlight(inFlight);
      meter_->Tick();
    }
    // A slot that came free takes its next piece at once: a poll now would wait for the
    // other requests' bytes, or its whole time-out with none in flight, while the slot idles.
    if (ended) continue;
    const auto waitMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<int64_t>(waitMillis, 0)),
                    nullptr);
  }
  return {};
}

}  // namespace vexlin::transfer
