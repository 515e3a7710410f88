/*
 * Turns failed libnbd calls into error values. The functions for such failures differ in where the
 * number, context and message come from, and meet in BuildLibnbdError, which lays out the text.
 * What they read from libnbd goes through the Libnbd() table, so an installed test table supplies
 * it too. Flush failures get a mark by being wrapped around one shared error value.
 */
#include "internal/nbd/errors.h"

#include <cstdarg>
#include <cstdio>
#include <optional>

#include "internal/base/errno_text.h"
#include "internal/base/strings.h"
#include "internal/nbd/libnbd_calls.h"
#include "internal/nbd/session.h"

namespace vexlin::nbd {

namespace {

// `context` is the formatted context, or none for a call without one.
base::Error BuildLibnbdError(const char* operation, int errnoValue,
                             const std::optional<std::string>& context, const char* msg) {
  std::string errnoText = ErrnoDescription(errnoValue);
  // The space belongs to the context, so a call without one reads "nbd_flush failed: ...". A
  // context that is present but empty would leave a space before the colon.
  std::string spacedContext = context ? " " + *context : std::string();
  if (msg != nullptr) {
    return base::Error::New(base::Format("%s failed%s: %s (errno=%d %s)", operation,
                                         spacedContext.c_str(), msg, errnoValue,
                                         errnoText.c_str()));
  }
  return base::Error::New(base::Format("%s failed%s: unknown libnbd error (errno=%d %s)", operation,
                                       spacedContext.c_str(), errnoValue, errnoText.c_str()));
}

}  // namespace

std::string ErrnoDescription(int errnoValue) { return base::ErrnoDescription(errnoValue); }

base::Error LibnbdError(const char* operation) {
  // Kept in a local because C++ leaves the order of argument evaluation open: two reads inside the
  // call below could happen in either order.
  int errnoValue = Libnbd().get_errno();
  return BuildLibnbdError(operation, errnoValue, std::nullopt, Libnbd().get_error());
}

// The context part of an error text: none for an empty format.
__attribute__((format(printf, 1, 0))) static std::optional<std::string> FormatContext(
    const char* contextFormat, va_list args) {
  // Callers without a context pass "", not null: the first character is read unchecked.
  if (contextFormat[0] == '\0') return std::nullopt;
  return base::VFormat(contextFormat, args);
}

base::Error libnbdErrorf(const char* operation, const char* contextFormat, ...) {
  // The number is read first and the message second, right after the failed call.
  int errnoValue = Libnbd().get_errno();
  va_list args;
  va_start(args, contextFormat);
  std::optional<std::string> context = FormatContext(contextFormat, args);
  va_end(args);
  return BuildLibnbdError(operation, errnoValue, context, Libnbd().get_error());
}

base::Error libnbdErrorFromErrno(const char* operation, int errnoValue, const char* contextFormat,
                                 ...) {
  va_list args;
  va_start(args, contextFormat);
  std::optional<std::string> context = FormatContext(contextFormat, args);
  va_end(args);
  // The message is still read from libnbd here, so the thread must not have made another libnbd
  // call since it read errnoValue.
  return BuildLibnbdError(operation, errnoValue, context, Libnbd().get_error());
}

base::Error LibnbdErrorWithMessage(const char* operation, int errnoValue, const char* message,
                                   const std::string& context) {
  return BuildLibnbdError(operation, errnoValue, context, message);
}

std::optional<std::string> LibnbdMessageAs(const char* call) {
  const char* raw = Libnbd().get_error();
  if (raw == nullptr) return std::nullopt;
  // The view points into libnbd's own string; both returns below copy it.
  std::string_view msg = raw;
  const size_t colon = msg.find(": ");
  // Only a leading call name is replaced: for `call` "nbd_pwrite", "nbd_aio_pwrite: reason" is cut
  // at index 14 and becomes "nbd_pwrite: reason". A space before the first colon means that the
  // text there is no call name, and the message stays whole.
  if (msg.substr(0, 4) != "nbd_" || colon == std::string_view::npos ||
      msg.substr(0, colon).find(' ') != std::string_view::npos) {
    return std::string(msg);
  }
  return std::string(call) + std::string(msg.substr(colon));
}

base::Error ErrNoReadBuffer(int64_t offset, int64_t length) {
  return base::Error::New(base::Format("cannot allocate read buffer: offset=%lld length=%lld",
                                       static_cast<long long>(offset),
                                       static_cast<long long>(length)));
}

base::Error ErrInvalidReadLength(int64_t length) {
  return base::Error::New(
      base::Format("invalid read length: %lld", static_cast<long long>(length)));
}

const base::Error& ErrSessionClosed() {
  static const base::Error kClosed = base::Error::New("nbd session is closed");
  return kClosed;
}

const base::Error& ErrFlushFailed() {
  static const base::Error kFlushFailed = base::Error::New("nbd_flush failed");
  return kFlushFailed;
}

base::Error FlushFailure(const base::Error& err) {
  // No error stays no error, and a marked one is not wrapped twice.
  if (!err || err.Is(ErrFlushFailed())) return err;
  // Just the text of `err` is carried over; a mark it held before is not.
  return base::Error::Wrap(err.Text(), ErrFlushFailed());
}

}  // namespace vexlin::nbd
