// A temporary directory for one test.
#pragma once

#include <string>

namespace vexlin::testing {

// A fresh directory under /tmp, removed with everything in it on destruction. Throws
// when none can be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Writes `content` to the file `name` in the directory; returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace vexlin::testing
