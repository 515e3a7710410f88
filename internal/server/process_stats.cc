/*
 * Reads CPU time, memory, descriptor and thread figures of the running process from getrusage,
 * getrlimit and Linux's /proc. Each source is read on its own, so one that fails leaves its
 * figures at 0 and the others still count. Nothing is cached between calls.
 */
#include "internal/server/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace vexlin::server {
namespace {

int64_t CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // With 0, 1 and 2 open, the listing shows four entries and the result is 3.
  return n - 1;  // the directory's own descriptor
}

int64_t CountThreads() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 0;
  char line[256];
  long long threads = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Threads: %lld", &threads) == 1) break;
  }
  std::fclose(f);
  return threads;
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    s.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  if (std::FILE* f = std::fopen("/proc/self/statm", "re")) {
    long long pagesTotal = 0, pagesResident = 0;
    if (std::fscanf(f, "%lld %lld", &pagesTotal, &pagesResident) == 2) {
      const int64_t page = ::sysconf(_SC_PAGESIZE);
      // The kernel gives this file in pages: 1000 pages of 4096 bytes are 4096000 bytes.
      s.virtualBytes = pagesTotal * page;
      s.residentBytes = pagesResident * page;
    }
    std::fclose(f);
  }
  s.openFds = CountOpenFds();
  rlimit limit{};
  // An unlimited soft limit has no meaningful number, so maxFds stays 0.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    s.maxFds = static_cast<int64_t>(limit.rlim_cur);
  }
  s.threads = CountThreads();
  return s;
}

}  // namespace vexlin::server
