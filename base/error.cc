/*
 * Builds error chains and reads them back. Each factory fills a fresh Rep and gives it up to an
 * Error, after which nothing here changes it. Wrapping puts a new Rep in front of the existing
 * chain, and the readers follow the cause pointers from the outermost context inward.
 */
#include "base/error.h"

#include <cstring>

namespace lv {

Error Error::msg(std::string text) {
  auto r = std::make_shared<Rep>();
  r->msg = std::move(text);
  return Error(std::move(r));
}

Error Error::sys(int errnum, std::string context) {
  auto r = std::make_shared<Rep>();
  r->msg = context.empty() ? std::string(std::strerror(errnum))
                           : std::move(context) + ": " + std::strerror(errnum);
  r->errnum = errnum;
  return Error(std::move(r));
}

Error Error::withErrno(int errnum, std::string text) {
  auto r = std::make_shared<Rep>();
  r->msg = std::move(text);
  r->errnum = errnum;
  return Error(std::move(r));
}

Error Error::detail(std::shared_ptr<const ErrorDetail> d) {
  auto r = std::make_shared<Rep>();
  // The text must be taken before d is moved from on the next line. A null d still yields a set
  // error, with an empty message.
  r->msg = d ? d->text() : std::string();
  r->detail = std::move(d);
  return Error(std::move(r));
}

Error Error::wrap(std::string context) const {
  // Wrapping "no error" stays "no error", so a caller can wrap a result without testing it first.
  if (!rep_) return Error();
  auto r = std::make_shared<Rep>();
  r->msg = std::move(context);
  r->cause = rep_;
  return Error(std::move(r));
}

std::string Error::text() const {
  std::string out;
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    // Empty messages add no separator: "open", "" and "denied" give "open: denied".
    if (!out.empty() && !r->msg.empty()) out += ": ";
    out += r->msg;
  }
  return out;
}

int Error::errnum() const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r->errnum) return r->errnum;
  }
  return 0;
}

}  // namespace lv
