// The process's own figures, as the metrics page reports them under the names every
// Prometheus client library uses (process_*). Read from the kernel when asked.
#pragma once

#include <cstdint>

namespace vexlin::server {

struct ProcessStats {
  double cpuSeconds = 0;  // user and system time
  int64_t residentBytes = 0;
  int64_t virtualBytes = 0;
  int64_t openFds = 0;
  int64_t maxFds = 0;  // the soft limit
  int64_t threads = 0;
};

// What can be read now; a figure the kernel does not give stays 0.
ProcessStats ReadProcessStats();

}  // namespace vexlin::server
