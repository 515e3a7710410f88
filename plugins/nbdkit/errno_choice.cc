/*
 * Turns a failed request into an errno: the HTTP status decides alone, except for a 5xx, where the
 * number quoted in the agent's text is looked up and folded.
 */
#include "plugins/nbdkit/errno_choice.h"

#include <cerrno>
#include <optional>
#include <string_view>

#include "internal/base/strings.h"

namespace vexlin::nbdkit {
namespace {

// How the agent's NBD errors quote the number: "... (errno=28 no space left on device)".
constexpr std::string_view kErrnoMark = "(errno=";

std::optional<int> QuotedErrno(std::string_view text) {
  // The last mark counts, so one earlier in the message is passed over.
  const size_t at = text.rfind(kErrnoMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kErrnoMark.size());
  // "28 no space left on device)" is cut to "28"; with neither character, npos keeps the whole
  // rest.
  rest = rest.substr(0, rest.find_first_of(" )"));
  const std::optional<int64_t> n = base::ParseDecimalInt64(rest);
  if (!n || *n <= 0 || *n > 4095) return std::nullopt;
  return static_cast<int>(*n);
}

int FromServer(std::string_view agentText) {
  // No number becomes 0, which matches no case and ends as EIO.
  switch (QuotedErrno(agentText).value_or(0)) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ENOSPC;
    case EROFS:
    case EPERM:
      return EPERM;
    case EINVAL:
      return EINVAL;
    default:
      return EIO;
  }
}

}  // namespace

int ErrnoFor(const client::Failure& failure) {
  const long status = failure.status;
  if (status == 403) return EPERM;
  if (status == 400 || status == 416) return EINVAL;
  if (status == 405 || status == 501) return ENOTSUP;
  if (status >= 500 && status < 600) return FromServer(failure.agentText);
  return EIO;
}

}  // namespace vexlin::nbdkit
