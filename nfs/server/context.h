// A cancellation context: cancelled once, by its owner or by its parent; callbacks registered
// with onCancel run once on cancellation (at once when it already happened).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace lv::nfs {

class Context;
using CtxPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that is never cancelled unless cancel() is called on it.
  static CtxPtr background();
  // A child that is cancelled with its parent (parent may be null).
  static CtxPtr withCancel(const CtxPtr& parent);
  ~Context();

  void cancel();
  bool cancelled() const;
  Error err() const;  // "context canceled" once cancelled

  // Returns an id for removeCallback.
  int onCancel(std::function<void()> fn);
  void removeCallback(int id);

 private:
  Context() = default;
  mutable std::mutex mu_;  // guards cancelled_, callbacks_, next_
  bool cancelled_ = false;
  std::map<int, std::function<void()>> callbacks_;
  int next_ = 1;
  CtxPtr parent_;
  int parentCb_ = 0;
};

}  // namespace lv::nfs
