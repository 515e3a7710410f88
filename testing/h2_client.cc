/*
 * Speaks HTTP/2 to a local server through an nghttp2 session that does no socket I/O itself.
 * Submit, Reset and WindowUpdate only queue frames; Collect turns them into bytes in `out_`, and
 * Send writes those to the socket. Pump alternates sending with receiving and feeds what arrives
 * to the session, whose callbacks update the Stream records and the GOAWAY state. All of it runs
 * on the caller's thread without locks, so nothing moves unless the test calls Send, Pump or
 * Await.
 */
#include "testing/h2_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace vexlin::testing {

using Clock = std::chrono::steady_clock;

H2Client::H2Client(int port, const Options& options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Every request goes out at once, whatever the server advertises.
  nghttp2_option_set_peer_max_concurrent_streams(opt, 1000);
  // Header blocks of any size go out: the server is the one to bound them.
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  // With automatic updates off, received data uses up the flow-control window until the test calls
  // WindowUpdate.
  if (options.manualWindow) nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  // This only queues the SETTINGS frame; the first Collect or Send serializes it after the client
  // preface.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, options.settings.data(),
                          options.settings.size());
}
H2Client::~H2Client() {
  nghttp2_session_del(session_);
  ::close(fd_);
}

int32_t H2Client::Submit(const std::string& method, const std::string& path,
                         std::optional<std::string> body, bool bodyEnds,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  auto stream = std::make_unique<Stream>();
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                   n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  if (body) {
    stream->upload = std::move(*body);
    stream->uploadEnds = bodyEnds;
    // The pointer stays valid when the record goes into streams_ below: moving the unique_ptr does
    // not move the Stream it owns.
    provider.source.ptr = stream.get();
    provider.read_callback = ReadUpload;
  }
  // nghttp2 copies the names and values here, as no NO_COPY flag is set, so `fields` may be
  // destroyed on return. A null provider makes the headers end the stream.
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      body ? &provider : nullptr, nullptr);
  EXPECT_GT(id, 0) << nghttp2_strerror(id);
  streams_[id] = std::move(stream);
  return id;
}
void H2Client::Reset(int32_t id, uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
}
void H2Client::WindowUpdate(int32_t id, int32_t n) {
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, n);
}

void H2Client::Collect() {
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    // The buffer nghttp2 hands back is good only until the next send call, so its bytes are copied
    // out.
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}
void H2Client::Send() {
  Collect();
  size_t off = 0;
  while (off < out_.size()) {
    ssize_t w = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      break;  // the server has gone; what it sent is still read
    }
    off += static_cast<size_t>(w);
  }
  // Cleared even after a failed write, so unsent bytes are dropped and not tried again by the next
  // Send.
  out_.clear();
}
// Each round sends first, since input handled in the last round may have queued acknowledgements
// or window updates. `done` is tested before `ended_`, so a condition met by the server's last
// bytes still counts when the connection closes right after them.
bool H2Client::Pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    Send();
    if (done()) return true;
    if (ended_ || Clock::now() > end) return false;
    pollfd p{fd_, POLLIN, 0};
    // The short wait brings the loop back at least about every 20 ms to test `done` and the limit
    // on a silent connection.
    if (::poll(&p, 1, 20) != 1) continue;
    char buf[64 << 10];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) {
      ended_ = true;
      continue;
    }
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf),
                                 static_cast<size_t>(r)) < 0) {
      ended_ = true;
    }
  }
}
// The id must come from Submit, as the record is dereferenced without a check. A timeout fails the
// test but still returns the record as far as it got.
const H2Client::Stream& H2Client::Await(int32_t id, std::chrono::milliseconds limit) {
  EXPECT_TRUE(Pump([&] { return streams_[id]->closed; }, limit)) << "stream " << id;
  return *streams_[id];
}

// Returns null for an id with no record, such as stream 0, which carries connection-level frames;
// the callbacks then ignore the event.
H2Client::Stream* H2Client::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}
int H2Client::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  Stream* s = static_cast<H2Client*>(self)->Find(frame->hd.stream_id);
  if (s != nullptr && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
    // An interim 1xx status is overwritten by the final one.
    s->status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
  }
  return 0;
}
int H2Client::OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                     void* self) {
  if (Stream* s = static_cast<H2Client*>(self)->Find(id)) {
    s->body.append(reinterpret_cast<const char*>(data), len);
  }
  return 0;
}
// GOAWAY is only recorded: Pump goes on, because streams already accepted may still finish. A
// reset is noted with its code, which tells it apart from a normal close.
int H2Client::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<H2Client*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    c->goaway_ = true;
    c->goawayCode_ = frame->goaway.error_code;
  } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
    if (Stream* s = c->Find(frame->hd.stream_id)) {
      s->reset = true;
      s->resetCode = frame->rst_stream.error_code;
    }
  }
  return 0;
}
// Called for streams that ended normally and for reset ones alike, so `closed` alone does not mean
// success.
int H2Client::OnClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
  if (Stream* s = static_cast<H2Client*>(self)->Find(id)) s->closed = true;
  return 0;
}
// Feeds the request body to nghttp2. With 5 bytes and `uploadEnds` false, the first call returns 5
// without the end flag and the next returns DEFERRED, which parks the stream until
// nghttp2_session_resume_data is called on Session(). With `uploadEnds` true, the flag goes out
// with the last bytes, or with 0 bytes for an empty body.
ssize_t H2Client::ReadUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  size_t n = std::min(length, s->upload.size() - s->uploaded);
  std::memcpy(buf, s->upload.data() + s->uploaded, n);
  s->uploaded += n;
  if (s->uploaded == s->upload.size()) {
    if (s->uploadEnds) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace vexlin::testing
