// nbdkit-vexlin-plugin: an NBD export of one transfer's image on a vexlin agent, so
// that every NBD tool (qemu-img, nbdcopy, nbdinfo, nbdfuse, qemu-io) reaches it.
//
//   nbdkit vexlin url=https://host:16445/ovirt-engine/api/images/ID [ca-file=F]
//                 [pin-sha256=FP] [insecure=true] [connections=N] [timeout=S]
//
// One callback per NBD command; each failure sets the error number a client gets
// (errno_choice.h) and logs one line naming the request and the agent's answer.
#define NBDKIT_API_VERSION 2
#include <curl/curl.h>
#include <nbdkit-plugin.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "internal/client/image.h"
#include "internal/client/pin.h"
#include "plugins/nbdkit/bridge.h"
#include "plugins/nbdkit/errno_choice.h"

#ifndef VEXLIN_VERSION
#error "VEXLIN_VERSION must be defined by the build"
#endif

// Parallel: every request borrows a libcurl handle of its own from the pool, and an
// export's only mutable state, its extents map, has a lock; so requests of one
// connection and of all of them run at once, as many as the pool has lines.
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace vexlin::nbdkit {
namespace {

constexpr int kMaxConnections = 64;

Settings settings;
bool haveCurl = false;
// Made in get_ready, once the parameters are known; lives until unload.
std::unique_ptr<Bridge> bridge;

ImageExport& ExportOf(void* handle) { return *static_cast<ImageExport*>(handle); }

// The failed request's line, and its error number for the client.
int Fail(const client::Failure& failure) {
  nbdkit_set_error(ErrnoFor(failure));
  nbdkit_error("%s", failure.Text().c_str());
  return -1;
}

void Load() { haveCurl = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

void Unload() {
  bridge.reset();
  if (haveCurl) curl_global_cleanup();
}

int Config(const char* key, const char* value) {
  if (std::strcmp(key, "url") == 0) {
    settings.url = value;
  } else if (std::strcmp(key, "ca-file") == 0) {
    char* path = nbdkit_absolute_path(value);
    if (path == nullptr) return -1;
    settings.agent.caFile = path;
    free(path);
  } else if (std::strcmp(key, "pin-sha256") == 0) {
    std::optional<std::string> pin = client::ParsePin(value);
    if (!pin) {
      nbdkit_error("pin-sha256=%s: want 32 hex pairs such as AB:CD:...:EF", value);
      return -1;
    }
    settings.agent.pinSha256 = *pin;
  } else if (std::strcmp(key, "insecure") == 0) {
    const int on = nbdkit_parse_bool(value);
    if (on < 0) return -1;
    settings.agent.insecure = on == 1;
  } else if (std::strcmp(key, "connections") == 0) {
    int n = 0;
    if (nbdkit_parse_int("connections", value, &n) < 0) return -1;
    if (n < 1 || n > kMaxConnections) {
      nbdkit_error("connections=%s: want 1 to %d", value, kMaxConnections);
      return -1;
    }
    settings.connections = n;
  } else if (std::strcmp(key, "timeout") == 0) {
    int seconds = 0;
    if (nbdkit_parse_int("timeout", value, &seconds) < 0) return -1;
    if (seconds < 1) {
      nbdkit_error("timeout=%s: want a number of seconds, 1 or more", value);
      return -1;
    }
    settings.agent.stallSeconds = seconds;
  } else {
    nbdkit_error("unknown parameter %s (see nbdkit-vexlin-plugin(1))", key);
    return -1;
  }
  return 0;
}

int ConfigComplete() {
  const std::string url = settings.url;
  if (url.empty()) {
    nbdkit_error(
        "url= is required: the transfer's image URL, "
        "http(s)://HOST:PORT/ovirt-engine/api/images/TRANSFER-ID");
    return -1;
  }
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    nbdkit_error("url=%s: want an http:// or https:// URL", url.c_str());
    return -1;
  }
  if (!settings.agent.pinSha256.empty() &&
      (settings.agent.insecure || !settings.agent.caFile.empty())) {
    nbdkit_error(
        "pin-sha256= and %s= do not go together: the pin alone decides which "
        "certificate is trusted",
        settings.agent.insecure ? "insecure" : "ca-file");
    return -1;
  }
  settings.url = client::ImageUrlOf(url);
  if (!haveCurl) {
    nbdkit_error("cannot initialise libcurl");
    return -1;
  }
  return 0;
}

int GetReady() {
  settings.agent.userAgent = "nbdkit-vexlin-plugin/" VEXLIN_VERSION;
  settings.agent.trustHint = "ca-file=FILE or pin-sha256=FP";
  if (settings.agent.insecure) {
    nbdkit_error("insecure=true: the agent's certificate is not checked");
  }
  bridge = std::make_unique<Bridge>(settings);
  return 0;
}

void* Open(int readOnly) {
  std::unique_ptr<ImageExport> image;
  if (client::Failure f = ImageExport::Open(*bridge, readOnly != 0, &image)) {
    nbdkit_error("%s", f.Text().c_str());
    return nullptr;
  }
  return image.release();
}

void Close(void* handle) { delete static_cast<ImageExport*>(handle); }

int64_t GetSize(void* handle) { return ExportOf(handle).Size(); }

int CanWrite(void* handle) { return ExportOf(handle).Writable() ? 1 : 0; }

int Yes(void* /*handle*/) { return 1; }

// A zero may fall back to writing zeroes on the agent's NBD server: never promised fast.
int No(void* /*handle*/) { return 0; }

int CanFua(void* /*handle*/) { return NBDKIT_FUA_NATIVE; }

int Pread(void* handle, void* buf, uint32_t count, uint64_t offset, uint32_t /*flags*/) {
  if (client::Failure f =
          ExportOf(handle).Read(static_cast<int64_t>(offset), count, static_cast<char*>(buf))) {
    return Fail(f);
  }
  return 0;
}

int Pwrite(void* handle, const void* buf, uint32_t count, uint64_t offset, uint32_t flags) {
  if (client::Failure f =
          ExportOf(handle).Write(static_cast<int64_t>(offset), static_cast<const char*>(buf), count,
                                 (flags & NBDKIT_FLAG_FUA) != 0)) {
    return Fail(f);
  }
  return 0;
}

int Zero(void* handle, uint32_t count, uint64_t offset, uint32_t flags) {
  if (client::Failure f = ExportOf(handle).Zero(static_cast<int64_t>(offset), count,
                                                (flags & NBDKIT_FLAG_FUA) != 0)) {
    return Fail(f);
  }
  return 0;
}

int Trim(void* handle, uint32_t count, uint64_t offset, uint32_t flags) {
  if (client::Failure f = ExportOf(handle).Trim(static_cast<int64_t>(offset), count,
                                                (flags & NBDKIT_FLAG_FUA) != 0)) {
    return Fail(f);
  }
  return 0;
}

int Flush(void* handle, uint32_t /*flags*/) {
  if (client::Failure f = ExportOf(handle).Flush()) return Fail(f);
  return 0;
}

int Extents(void* handle, uint32_t count, uint64_t offset, uint32_t flags,
            struct nbdkit_extents* extents) {
  for (const client::Extent& run : ExportOf(handle).Extents(static_cast<int64_t>(offset), count,
                                                            (flags & NBDKIT_FLAG_REQ_ONE) != 0)) {
    const uint32_t type = run.zero ? NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO : 0;
    if (nbdkit_add_extent(extents, static_cast<uint64_t>(run.offset),
                          static_cast<uint64_t>(run.length), type) < 0) {
      return -1;
    }
  }
  return 0;
}

constexpr const char* kConfigHelp =
    "url=<URL>          (required) the transfer's image URL on the agent\n"
    "ca-file=<FILE>     trusted certificates (PEM) instead of the system's\n"
    "pin-sha256=<FP>    trust only the certificate of this SHA-256 fingerprint\n"
    "insecure=true      do not check the agent's certificate\n"
    "connections=<N>    HTTP connections to the agent, 1 to 64 (default 8)\n"
    "timeout=<SECONDS>  a request that moves no byte for this long fails (default 300)";

nbdkit_plugin MakePlugin() {
  nbdkit_plugin p = nbdkit_plugin();
  p.name = "vexlin";
  p.longname = "nbdkit vexlin plugin";
  p.version = VEXLIN_VERSION;
  p.description =
      "An NBD export of a transfer's image on a vexlin agent, reached over its image API.";
  p.load = Load;
  p.unload = Unload;
  p.config = Config;
  p.config_complete = ConfigComplete;
  p.config_help = kConfigHelp;
  p.magic_config_key = "url";
  p.get_ready = GetReady;
  p.open = Open;
  p.close = Close;
  p.get_size = GetSize;
  p.can_write = CanWrite;
  p.can_flush = Yes;
  p.can_trim = Yes;
  p.can_zero = Yes;
  p.can_fast_zero = No;
  p.can_extents = Yes;
  p.can_fua = CanFua;
  // Every connection's requests go through the transfer's one NBD session on the
  // agent, so a flush on any connection covers the writes of all of them.
  p.can_multi_conn = Yes;
  p.pread = Pread;
  p.pwrite = Pwrite;
  p.zero = Zero;
  p.trim = Trim;
  p.flush = Flush;
  p.extents = Extents;
  return p;
}

nbdkit_plugin plugin = MakePlugin();

}  // namespace
}  // namespace vexlin::nbdkit

// nbdkit finds the plugin by this one exported symbol.
using vexlin::nbdkit::plugin;
NBDKIT_REGISTER_PLUGIN(plugin)
