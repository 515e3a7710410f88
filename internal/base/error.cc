/*
 * Builds immutable error records and follows their cause links; copies share one record, so
 * comparing addresses is enough to recognise it.
 */
#include "internal/base/error.h"

namespace vexlin::base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::move(cause.rep_)}));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  // Success matches only success; a failure is not taken for success just because its chain ends
  // in null.
  return !rep_ && !target.rep_;
}

}  // namespace vexlin::base
