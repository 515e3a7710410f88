#include "plugins/nbdkit/bridge.h"

#include <algorithm>

namespace vexlin::nbdkit {

Bridge::Bridge(const Settings& settings)
    : lines_(settings.url, settings.agent, settings.connections) {}

client::Failure ImageExport::Open(Bridge& bridge, bool readOnly,
                                  std::unique_ptr<ImageExport>* out) {
  LinePool::Lease line;
  if (client::Failure f = bridge.Lines().Borrow(&line)) return f;
  // The extents route answers for both directions, and for a transfer registered
  // without extents lists one data extent over the whole image.
  std::vector<client::Extent> registered;
  if (client::Failure f = line->ReadExtents(client::ExtentsContext::kRegistered, &registered)) {
    return f;
  }
  bool writable = false;
  if (!readOnly) {
    client::Failure f = line->CanWrite(&writable);
    // 403: a transfer for download, served read-only.
    if (f && f.status != 403) return f;
  }
  // The registered extents end where the management plane's list ends, which need not
  // be the image's end: a download transfer's size is the total its ranges answer with.
  // A transfer for upload has no reads; opened read-only, its list is its size.
  int64_t size = client::ListedEnd(registered);
  if (!writable) {
    int64_t total = 0;
    client::Failure f = line->ReadSize(&total);
    if (!f) {
      size = total;
    } else if (f.status != 403) {
      return f;
    }
  }
  out->reset(new ImageExport(bridge, std::move(registered), size, writable));
  return {};
}

client::Failure ImageExport::Read(int64_t offset, uint32_t length, char* into) {
  LinePool::Lease line;
  if (client::Failure f = bridge_.Lines().Borrow(&line)) return f;
  // The line cuts a piece further when the agent refuses it as too large.
  for (uint32_t done = 0; done < length;) {
    const auto n = static_cast<uint32_t>(std::min<int64_t>(length - done, kFirstReadRange));
    if (client::Failure f = line->Read(offset + done, n, into + done)) return f;
    done += n;
  }
  return {};
}

client::Failure ImageExport::Write(int64_t offset, const char* data, uint32_t length, bool fua) {
  LinePool::Lease line;
  if (client::Failure f = bridge_.Lines().Borrow(&line)) return f;
  client::Failure f = line->Write(offset, data, length, size_);
  bridge_.NoteWrite();
  if (f || !fua) return f;
  return line->Flush();
}

client::Failure ImageExport::Zero(int64_t offset, uint32_t length, bool fua) {
  LinePool::Lease line;
  if (client::Failure f = bridge_.Lines().Borrow(&line)) return f;
  client::Failure f = line->Zero(offset, length);
  bridge_.NoteWrite();
  if (f || !fua) return f;
  return line->Flush();
}

client::Failure ImageExport::Trim(int64_t offset, uint32_t length, bool fua) {
  LinePool::Lease line;
  if (client::Failure f = bridge_.Lines().Borrow(&line)) return f;
  client::Failure f = line->Trim(offset, length);
  bridge_.NoteWrite();
  if (f || !fua) return f;
  return line->Flush();
}

client::Failure ImageExport::Flush() {
  // Nothing was written through a read-only export, and a download transfer refuses
  // a PATCH flush: there is nothing to make durable.
  if (!writable_) return {};
  LinePool::Lease line;
  if (client::Failure f = bridge_.Lines().Borrow(&line)) return f;
  return line->Flush();
}

ExtentMap ImageExport::MapNow() {
  std::vector<client::Extent> allocation;
  client::Failure f;
  {
    LinePool::Lease line;
    if (f = bridge_.Lines().Borrow(&line); !f) {
      f = line->ReadExtents(client::ExtentsContext::kAllocation, &allocation);
    }
  }
  // An agent without allocation answers passes the query over and lists the registered
  // extents again, or refuses it: then the registered list is all there is. Its zero
  // runs are the management plane's word on an image nobody writes through here; on a
  // writable export they may be stale after the first write, so they count for nothing.
  if (f || allocation == registered_) return ExtentMap(registered_, size_, !writable_);
  return ExtentMap(allocation, size_, true);
}

std::vector<client::Extent> ImageExport::Extents(int64_t offset, uint32_t length, bool one) {
  {
    base::MutexLock lock(mapMu_);
    if (haveMap_ && mapWrites_ == bridge_.Writes()) return map_.Covering(offset, length, one);
  }
  // Asked for without the lock held: the request waits on the agent.
  const uint64_t writes = bridge_.Writes();
  ExtentMap map = MapNow();
  std::vector<client::Extent> runs = map.Covering(offset, length, one);
  base::MutexLock lock(mapMu_);
  map_ = std::move(map);
  mapWrites_ = writes;
  haveMap_ = true;
  return runs;
}

}  // namespace vexlin::nbdkit
