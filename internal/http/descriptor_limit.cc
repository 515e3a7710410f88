// The descriptor limit and the connection cap derived from it.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "internal/http/conn_util.h"
#include "internal/http/server.h"
#include "internal/log/log.h"

namespace vexlin::http {
namespace {

// Descriptors kept for the process's own files, beside the connections.
constexpr uint64_t kReservedDescriptors = 64;
// The fewest connections served at once, however low the limit.
constexpr size_t kMinMaxConns = 16;
// A limit beyond any that a machine can use ("unlimited" among them) counts as this.
constexpr uint64_t kLargestUsefulLimit = uint64_t{1} << 30;

// The most descriptors a process may have open (fs.nr_open).
rlim_t KernelDescriptorBound() {
  unsigned long long n = 1 << 20;  // the kernel's default
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    if (std::fscanf(f, "%llu", &n) != 1) n = 1 << 20;
    std::fclose(f);
  }
  return static_cast<rlim_t>(n);
}

}  // namespace

size_t MaxConnsFor(uint64_t softLimit) {
  softLimit = std::min(softLimit, kLargestUsefulLimit);
  uint64_t spare = softLimit > kReservedDescriptors ? softLimit - kReservedDescriptors : 0;
  return std::max<size_t>(static_cast<size_t>(spare / 2), kMinMaxConns);
}

size_t DefaultMaxConns() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return MaxConnsFor(1024);
  return MaxConnsFor(rl.rlim_cur == RLIM_INFINITY ? kLargestUsefulLimit : rl.rlim_cur);
}

uint64_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log::Printf("http: cannot read the descriptor limit: %s", ErrnoText(errno).c_str());
    return 1024;
  }
  auto asNumber = [](rlim_t v) {
    return v == RLIM_INFINITY ? kLargestUsefulLimit : static_cast<uint64_t>(v);
  };
  if (rl.rlim_cur == rl.rlim_max) return asNumber(rl.rlim_cur);
  rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max;
  // An unlimited hard limit still cannot be passed by the kernel's own bound.
  if (rl.rlim_max == RLIM_INFINITY) raised.rlim_cur = KernelDescriptorBound();
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    log::Printf("http: cannot raise the descriptor limit from %llu to %llu: %s",
                static_cast<unsigned long long>(asNumber(rl.rlim_cur)),
                static_cast<unsigned long long>(asNumber(rl.rlim_max)), ErrnoText(errno).c_str());
    return asNumber(rl.rlim_cur);
  }
  return asNumber(raised.rlim_cur);
}

}  // namespace vexlin::http
