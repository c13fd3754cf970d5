#include "journal/datahold.h"

#include <atomic>
#include <mutex>

namespace lv {

struct dataHolds::ctx {
  std::mutex mu;  // guards files, later
  fileLayer* files;
  std::function<void(const std::string&)> later;
  void remove(const std::string& path) {
    std::lock_guard g(mu);
    if (later) {
      later(path);
    } else if (files) {
      files->remove(path);
    }
  }
};

namespace {

struct dataHold {
  std::shared_ptr<dataHolds::ctx> c;
  jrecPtr rec;  // what Meta::pr points at
  std::string path;
  std::atomic<bool> drop{false};
  ~dataHold() {
    if (drop) c->remove(path);
  }
};

}  // namespace

dataHolds::dataHolds(fileLayer& files, std::function<void(const std::string&)> later)
    : ctx_(std::make_shared<ctx>()) {
  ctx_->files = &files;
  ctx_->later = std::move(later);
}

dataHolds::~dataHolds() {
  std::lock_guard g(ctx_->mu);
  ctx_->files = nullptr;
  ctx_->later = nullptr;
}

void dataHolds::removeNow() {
  std::lock_guard g(ctx_->mu);
  ctx_->later = nullptr;
}

jrecPtr dataHolds::shown(const jrecPtr& rec, const std::string& path) {
  auto h = std::static_pointer_cast<dataHold>(rec->hold.lock());
  if (!h) {
    h = std::make_shared<dataHold>();
    h->c = ctx_;
    h->rec = rec;
    h->path = path;
    rec->hold = h;
  }
  return jrecPtr(h, rec.get());
}

void dataHolds::dropped(const jrec& rec, const std::string& path) {
  if (auto h = std::static_pointer_cast<dataHold>(rec.hold.lock())) {
    h->drop = true;  // the last entry removes it, perhaps when h goes right here
    return;
  }
  ctx_->remove(path);
}

}  // namespace lv
