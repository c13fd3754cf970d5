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
  // Under c->mu: a stage keeps the file; the save landed for good while it did; the stage
  // took the file.
  bool staged = false, landed = false, taken = false;
  ~dataHold() {
    if (drop) c->remove(path);
  }
};

// A stage's claim on a save's data file. A landed save's file is read by nobody: it goes with
// the claim unless the stage took it.
struct stageClaim {
  std::shared_ptr<dataHold> h;
  ~stageClaim() {
    std::unique_lock g(h->c->mu);
    h->staged = false;
    const bool rm = h->landed && !h->taken;
    g.unlock();
    if (rm) h->c->remove(h->path);
  }
};

std::shared_ptr<dataHold> holdOf(const std::shared_ptr<dataHolds::ctx>& c, const jrecPtr& rec,
                                 const std::string& path) {
  auto h = std::static_pointer_cast<dataHold>(rec->hold.lock());
  if (!h) {
    h = std::make_shared<dataHold>();
    h->c = c;
    h->rec = rec;
    h->path = path;
    rec->hold = h;
  }
  return h;
}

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
  return jrecPtr(holdOf(ctx_, rec, path), rec.get());
}

std::shared_ptr<void> dataHolds::claim(const jrecPtr& rec, const std::string& path) {
  auto c = std::make_shared<stageClaim>();
  c->h = holdOf(ctx_, rec, path);
  std::lock_guard g(ctx_->mu);
  c->h->staged = true;
  return c;
}

bool dataHolds::landed(const jrec& rec) {
  auto h = std::static_pointer_cast<dataHold>(rec.hold.lock());
  if (!h) return false;
  std::lock_guard g(ctx_->mu);
  if (!h->staged) return false;
  h->landed = true;
  return true;
}

void dataHolds::dropped(const jrec& rec, const std::string& path) {
  if (auto h = std::static_pointer_cast<dataHold>(rec.hold.lock())) {
    h->drop = true;  // the last entry removes it, perhaps when h goes right here
    return;
  }
  ctx_->remove(path);
}

bool dataHolds::take(const jrec& rec) {
  auto h = std::static_pointer_cast<dataHold>(rec.hold.lock());
  if (!h) return false;
  std::lock_guard g(ctx_->mu);
  if (!h->staged || h->taken) return false;
  // A dropped save's file: while an entry other than the claim (h and the claim's) shows it.
  if (!h->landed && (!h->drop || h.use_count() != 2)) return false;
  h->taken = true;
  h->drop = false;
  return true;
}

}  // namespace lv
