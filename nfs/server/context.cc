/*
 * Passes cancellation down from parent to child: each child registers a callback with its parent,
 * holds the parent alive and takes the callback back when destroyed.
 */
#include "nfs/server/context.h"

#include <vector>

namespace lv::nfs {

CtxPtr Context::background() { return CtxPtr(new Context()); }

CtxPtr Context::withCancel(const CtxPtr& parent) {
  CtxPtr c(new Context());
  if (parent) {
    // The child owns its parent, so an owning pointer in the parent's callback would form a cycle
    // and neither would be freed.
    std::weak_ptr<Context> weak = c;
    c->parent_ = parent;
    c->parentCb_ = parent->onCancel([weak] {
      if (auto child = weak.lock()) child->cancel();
    });
  }
  return c;
}

Context::~Context() {
  if (parent_) parent_->removeCallback(parentCb_);
}

void Context::cancel() {
  std::map<int, std::function<void()>> cbs;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Taken out under the lock but run without it, so a callback may use this context without
    // deadlock.
    cbs.swap(callbacks_);
  }
  for (auto& [id, fn] : cbs) fn();
}

bool Context::cancelled() const {
  std::lock_guard<std::mutex> l(mu_);
  return cancelled_;
}

Error Context::err() const {
  return cancelled() ? Error::msg("context canceled") : Error();
}

int Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!cancelled_) {
      int id = next_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so removeCallback(0) finds nothing.
  return 0;
}

void Context::removeCallback(int id) {
  std::lock_guard<std::mutex> l(mu_);
  callbacks_.erase(id);
}

}  // namespace lv::nfs
