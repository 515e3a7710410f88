// vexlin-transfer info: what a transfer is, as the agent tells it, without moving data:
// its direction, its image's size and how much of it is data and zeros by the extents
// the management plane registered, and by the allocation its NBD server reports.
#include <cstdio>
#include <optional>
#include <vector>

#include "cmd/vexlin-transfer/agent.h"
#include "cmd/vexlin-transfer/commands.h"
#include "cmd/vexlin-transfer/pieces.h"
#include "cmd/vexlin-transfer/progress.h"
#include "internal/base/strings.h"
#include "internal/client/image.h"

namespace vexlin::transfer {

base::Error RunInfo(const Options& o, json::Object* summary) {
  std::unique_ptr<client::ImageConnection> image;
  if (client::Failure f = client::ImageConnection::Open(o.imageUrl, AgentFor(o), &image)) {
    return LineOf(f);
  }
  // A download transfer answers a read; an upload transfer refuses it with 403 and
  // takes a write of nothing instead.
  std::string direction = "download";
  int64_t size = 0;
  client::Failure read = image->ReadSize(&size);
  if (read.status == 403) {
    bool writable = false;
    if (client::Failure f = image->CanWrite(&writable)) return LineOf(f);
    direction = "upload";
  } else if (read) {
    return LineOf(read);
  }
  std::vector<Piece> listed;
  if (client::Failure f = image->ReadExtents(client::ExtentsContext::kRegistered, &listed)) {
    return LineOf(f);
  }
  // An upload transfer's size is where its extents end, as the upload takes it.
  if (direction == "upload") size = client::ListedEnd(listed);
  const PieceTotals totals = Totals(client::CoverImage(listed, size));
  *summary = json::Object{{"command", "info"},
                          {"url", o.imageUrl},
                          {"direction", direction},
                          {"size", size},
                          {"data_bytes", totals.data},
                          {"zero_bytes", totals.zero},
                          {"extents", static_cast<int64_t>(listed.size())}};
  // What the image holds now, as its NBD server tells: an agent that cannot ask it (or
  // an older one, which does not know the question) leaves the registered figures alone.
  std::vector<Piece> allocation;
  client::Failure asked = image->ReadExtents(client::ExtentsContext::kAllocation, &allocation);
  if (asked.cancelled) return LineOf(asked);
  std::optional<PieceTotals> allocated;
  if (!asked) {
    allocated = Totals(client::CoverImage(allocation, size));
    (*summary)["allocated_data_bytes"] = allocated->data;
    (*summary)["allocated_zero_bytes"] = allocated->zero;
  }
  // What changed since the transfer's dirty bitmap began, when it names one (a transfer
  // without one is refused with 400, an upload transfer with 403: nothing to show).
  std::vector<client::DirtyExtent> changed;
  client::Failure dirty = image->ReadDirtyExtents(size, &changed);
  if (dirty.cancelled) return LineOf(dirty);
  std::optional<client::DirtyTotals> changes;
  if (!dirty) {
    changes = client::TotalsOf(changed);
    (*summary)["dirty_bytes"] = changes->data + changes->zero;
    (*summary)["dirty_zero_bytes"] = changes->zero;
  }
  if (o.json) return {};
  // What was registered and what the image holds are two figures, each named for what
  // it is: a transfer registered without extents lists all of its image as data.
  const auto bytes = [](const char* label, int64_t n) {
    std::printf("%-17s %lld bytes (%s)\n", label, static_cast<long long>(n),
                FormatBytes(n).c_str());
  };
  std::printf("%-17s %s\n", "direction:", direction.c_str());
  bytes("size:", size);
  bytes("registered data:", totals.data);
  bytes("registered zero:", totals.zero);
  std::printf("%-17s %zu\n", "registered runs:", listed.size());
  if (allocated) {
    bytes("allocated data:", allocated->data);
    bytes("allocated zero:", allocated->zero);
  } else {
    std::printf("%-17s not known: the agent does not report its NBD server's allocation\n",
                "allocated:");
  }
  if (changes) {
    const int64_t changedBytes = changes->data + changes->zero;
    std::printf("dirty:     %lld bytes (%s), %lld of them zeros, changed since the bitmap began\n",
                static_cast<long long>(changedBytes), FormatBytes(changedBytes).c_str(),
                static_cast<long long>(changes->zero));
  }
  return {};
}

}  // namespace vexlin::transfer
