// A request body with a byte limit: reading past the limit fails with
// "http: request body too large" instead of handing out more bytes.
#pragma once

#include <cstdint>

#include "internal/http/message.h"

namespace vexlin::http {

// The one error of an exceeded limit; recognise it with Error::Is.
const base::Error& ErrBodyTooLarge();

class LimitedBody : public BodyReader {
 public:
  // `inner` must outlive this reader.
  LimitedBody(BodyReader& inner, int64_t limit) : inner_(inner), remaining_(limit) {}
  // Hands out at most the limit's worth of bytes. Once the limit is reached, the next
  // read reports the end of the body if there is no more, else ErrBodyTooLarge.
  BodyRead Read(char* buf, size_t n) override;

 private:
  BodyReader& inner_;
  int64_t remaining_;
};

}  // namespace vexlin::http
