// A few lines to one transfer's image, shared by every NBD connection of the process:
// each request borrows one, uses its libcurl handle alone, and gives it back, so that
// connections to the agent are kept alive between requests and their number is bounded.
#pragma once

#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/client/image.h"

namespace vexlin::nbdkit {

class LinePool {
 public:
  // At most `size` lines to the image at `url`, made as requests need them. `options`
  // is copied; each line keeps its own copy.
  LinePool(std::string url, client::AgentOptions options, int size);
  LinePool(const LinePool&) = delete;
  LinePool& operator=(const LinePool&) = delete;

  // A borrowed line, given back when the lease ends.
  class Lease {
   public:
    Lease() = default;
    ~Lease();
    Lease(Lease&& other) noexcept : pool_(other.pool_), line_(std::move(other.line_)) {
      other.pool_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    client::ImageConnection* operator->() const { return line_.get(); }
    client::ImageConnection& operator*() const { return *line_; }

   private:
    friend class LinePool;
    LinePool* pool_ = nullptr;
    std::unique_ptr<client::ImageConnection> line_;
  };

  // A line for one request: an idle one, a new one while fewer than `size` exist, or
  // the first one given back. Fails only when libcurl cannot make a handle.
  client::Failure Borrow(Lease* lease);

 private:
  void GiveBack(std::unique_ptr<client::ImageConnection> line);

  const std::string url_;
  const client::AgentOptions options_;
  const int size_;
  base::Mutex mu_;
  std::condition_variable idleCv_;
  std::vector<std::unique_ptr<client::ImageConnection>> idle_ GUARDED_BY(mu_);
  int made_ GUARDED_BY(mu_) = 0;  // lines in existence: idle or lent
};

}  // namespace vexlin::nbdkit
