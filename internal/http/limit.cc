#include "internal/http/limit.h"

#include <algorithm>

namespace vexlin::http {

const base::Error& ErrBodyTooLarge() {
  static const base::Error kErr = base::Error::New("http: request body too large");
  return kErr;
}

BodyRead LimitedBody::Read(char* buf, size_t n) {
  if (n == 0) return {};
  if (remaining_ <= 0) {
    // Look for one byte beyond the limit: its presence is the error.
    char probe;
    BodyRead r = inner_.Read(&probe, 1);
    if (r.err || (r.n == 0 && r.eof)) return r;
    if (r.n == 0) return r;
    return {0, false, ErrBodyTooLarge()};
  }
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  BodyRead r = inner_.Read(buf, want);
  remaining_ -= static_cast<int64_t>(r.n);
  return r;
}

}  // namespace vexlin::http
