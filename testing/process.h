// Child processes for tests, and counts of what a process holds.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vexlin::testing {

// Starts `argv` (looked up in PATH) with standard input from /dev/null, standard output
// and error appended to `logPath` (or /dev/null when empty), no other descriptor of
// ours, the variables `unset` removed from its environment and `env` added, and death
// by SIGKILL when the test process dies. Throws when fork fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath,
            const std::map<std::string, std::string>& env = {},
            const std::vector<std::string>& unset = {});

// Runs `argv` to its end, at most `limit` (then kills it), with its standard output and
// error in *output when given. Returns its exit status as WaitExit does.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr,
        std::chrono::milliseconds limit = std::chrono::seconds(120));

// Reaps `pid` once it has ended. Returns its exit status (128+signal when killed), or
// -1 if it still runs after `limit`.
int WaitExit(pid_t pid, std::chrono::milliseconds limit);

// SIGTERM, and SIGKILL if that has not ended `pid` within 10 s; then reaps it.
void Stop(pid_t pid);

// The threads and the open descriptors of a process (this one by default).
int CountThreads(pid_t pid = ::getpid());
int CountFds(pid_t pid = ::getpid());

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace vexlin::testing
