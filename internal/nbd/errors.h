// Error texts of the NBD layer. Every libnbd failure becomes one error value whose text
// names the call, the request it served, libnbd's message and the error number:
//   "<operation> failed[ <context>]: <message> (errno=<n> <description>)"
// HTTP clients receive these texts verbatim as response bodies, so they must not change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace vexlin::nbd {

// The error number libnbd reports for an interrupted call.
inline constexpr int kEINTR = 4;

// The description of an error number: the C library's message with a lower-case first
// letter, or "errno N" for numbers without one (0, 41, 58, negative, 133 and up).
std::string ErrnoDescription(int errnoValue);

// The error of a failed libnbd call, reading the number and then the message of the
// calling thread's last libnbd failure. Call it on the failing thread, before any other
// libnbd call, while the lock that guarded the failing call is still held.
base::Error LibnbdError(const char* operation);
base::Error libnbdErrorf(const char* operation, const char* contextFormat, ...)
    __attribute__((format(printf, 2, 3)));

// The same for a caller that has already read the error number (to decide on a retry).
base::Error libnbdErrorFromErrno(const char* operation, int errnoValue, const char* contextFormat,
                                 ...) __attribute__((format(printf, 3, 4)));

// The same with libnbd's message given by the caller (read earlier, or reworded), and
// a context that is never empty.
base::Error LibnbdErrorWithMessage(const char* operation, int errnoValue, const char* message,
                                   const std::string& context);

// libnbd's message of the calling thread's last failure, with the libnbd call it names
// first ("nbd_aio_pwrite: ...") renamed `call`: the asynchronous calls that do the work
// of one operation are reported under that operation's name, which clients have always
// seen. Nullopt when libnbd has no message.
std::optional<std::string> LibnbdMessageAs(const char* call);

// The mark of a flush the server did not answer with success: Is(ErrFlushFailed())
// holds for it, while its text stays the libnbd failure's own. Such a failure is final
// for its transfer (lost_writes.h), and its connection gets no second flush.
const base::Error& ErrFlushFailed();
// `err`, a failed flush's error, with that mark.
base::Error FlushFailure(const base::Error& err);

// "cannot allocate read buffer: offset=N length=N".
base::Error ErrNoReadBuffer(int64_t offset, int64_t length);

// "invalid read length: N".
base::Error ErrInvalidReadLength(int64_t length);

}  // namespace vexlin::nbd
