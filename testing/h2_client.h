// A raw HTTP/2 client for tests: an nghttp2 client session over plain TCP.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexlin::testing {

// Drives one HTTP/2 connection from the test's thread, frame by frame where a test needs
// it: what the session has to send goes out only when the test says so, and what comes
// back is recorded per stream.
class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    bool reset = false;  // RST_STREAM from the server
    uint32_t resetCode = 0;
    // The request body: sent as far as `upload` goes; it ends there when `uploadEnds`.
    std::string upload;
    size_t uploaded = 0;
    bool uploadEnds = true;
  };
  struct Options {
    std::vector<nghttp2_settings_entry> settings;
    bool manualWindow = false;  // the test sends every WINDOW_UPDATE itself
  };

  // Connects to 127.0.0.1:port and queues the client preface with `options.settings`.
  H2Client(int port, const Options& options);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Submits a request. With `body`, the request has one (of the given bytes so far) and
  // its headers do not end the stream; without, they do.
  int32_t Submit(const std::string& method, const std::string& path,
                 std::optional<std::string> body = std::nullopt, bool bodyEnds = true,
                 const std::vector<std::pair<std::string, std::string>>& extra = {});
  void Reset(int32_t id, uint32_t code);
  void WindowUpdate(int32_t id, int32_t n);

  // Serializes what the session has to send, without writing it yet: frames collected
  // in several calls leave in one write.
  void Collect();
  // Writes what the session has to send (with what Collect gathered).
  void Send();
  // Sends and receives until `done` holds (true) or `limit` passes (false). The server
  // ending the connection ends the wait too.
  bool Pump(const std::function<bool()>& done,
            std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the stream to close; returns its record.
  const Stream& Await(int32_t id, std::chrono::milliseconds limit = std::chrono::seconds(20));

  Stream& StreamOf(int32_t id) { return *streams_.at(id); }
  nghttp2_session* Session() { return session_; }
  bool Ended() const { return ended_; }  // the server closed the connection
  bool Goaway() const { return goaway_; }
  uint32_t GoawayCode() const { return goawayCode_; }

 private:
  Stream* Find(int32_t id);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* self);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* self);
  static ssize_t ReadUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*);

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::string out_;
  bool ended_ = false;
  bool goaway_ = false;
  uint32_t goawayCode_ = 0;
};

}  // namespace vexlin::testing
