/*
 * Makes a uniquely named directory with mkdtemp and later removes the tree by its stored path.
 */
#include "testing/temp_dir.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vexlin::testing {

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X's in place.
  char name[] = "/tmp/vexlin-test-XXXXXX";
  if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace vexlin::testing
