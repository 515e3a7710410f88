// Fuzz target: settings resolution, the environment and the command line together.
// The input is NUL-separated: the first seven fields are the values of the seven
// VEXLIN_* variables ("\x01" leaves one unset), the rest are the arguments. Whatever
// the outcome, the admin token from the environment (field 1) never shows in what is
// printed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vexlin/settings.h"

namespace {

constexpr const char* kVariables[] = {
    "VEXLIN_LISTEN",    "VEXLIN_ADMIN_TOKEN",    "VEXLIN_TLS_CERT",   "VEXLIN_TLS_KEY",
    "VEXLIN_HOST_UUID", "VEXLIN_MAX_READ_BYTES", "VEXLIN_PLAIN_HTTP",
};
constexpr const char* kSecret = "s3cr3t-t0ken-never-printed";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexlin;
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      fields.emplace_back();
    } else {
      fields.back() += static_cast<char>(data[i]);
    }
  }
  size_t field = 0;
  for (const char* name : kVariables) {
    const std::string value = field < fields.size() ? fields[field++] : "\x01";
    if (value == "\x01") {
      ::unsetenv(name);
    } else {
      // A token "T" is replaced by a secret whose every printing is a fault.
      const bool secret = std::string_view(name) == "VEXLIN_ADMIN_TOKEN" && value == "T";
      ::setenv(name, secret ? kSecret : value.c_str(), 1);
    }
  }
  std::vector<std::string> args(fields.begin() + static_cast<std::ptrdiff_t>(field), fields.end());
  std::ostringstream out;
  flag::Outcome outcome;
  server::Config cfg = cmd::parseFlags("vexlin", args, out, &outcome);
  (void)cfg;
  // The secret may only be printed if the input spells it somewhere else itself.
  bool spelledElsewhere = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    spelledElsewhere = spelledElsewhere || (i != 1 && fields[i].find(kSecret) != std::string::npos);
  }
  if (!spelledElsewhere && out.str().find(kSecret) != std::string::npos) {
    std::fprintf(stderr, "the admin token was printed:\n%s\n", out.str().c_str());
    std::abort();
  }
  return 0;
}
