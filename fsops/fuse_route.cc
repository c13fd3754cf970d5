/*
 * Connects a nodeFS to the kernel. mount() wraps its inode tree in a raw interface, starts a
 * server on that and returns both as one route, while kernelTree answers lookups and passes
 * invalidations on through the same tree.
 */
#include "fsops/fuse_route.h"

#include "fsops/node.h"

namespace lv {

uint64_t kernelTree::child(uint64_t parent, const std::string& name) {
  auto p = f_->tree().find(parent);
  if (!p) return 0;
  auto c = p->child(name);
  return c ? c->ino() : 0;
}

void kernelTree::markChanged(uint64_t ino) {
  // An unknown number and a node of another type both end as null here, so neither is marked.
  auto n = std::dynamic_pointer_cast<node>(f_->tree().find(ino));
  if (!n) return;
  std::lock_guard lk(n->mu);
  n->changedAt = std::chrono::steady_clock::now();
}

bool kernelTree::hasChannel() { return f_->tree().hasKernel(); }

void kernelTree::invalEntry(uint64_t parent, const std::string& name) {
  f_->tree().notifyEntry(parent, name);
}

void kernelTree::invalInode(uint64_t ino) { f_->tree().notifyInode(ino, 0, 0); }

fusebridge::RawOptions rawOptions(const nodeFS& f) {
  fusebridge::RawOptions o;
  const double ttl = std::chrono::duration<double>(f.opt.ttl).count();
  // Seconds with a fraction: a ttl of 1500 ms becomes 1.5.
  o.entryTimeout = o.attrTimeout = o.negativeTimeout = ttl;
  o.uid = f.opt.uid;
  o.gid = f.opt.gid;
  return o;
}

Result<std::unique_ptr<fuseRoute>> fuseRoute::mount(nodeFS& f, const std::string& dir,
                                                    const fuseSettings& s) {
  std::unique_ptr<fuseRoute> r(new fuseRoute());
  r->raw_ = std::make_unique<fusebridge::RawFS>(f.tree(), rawOptions(f));
  auto srv = fusebridge::FuseServer::mount(
      *r->raw_, dir, fusebridge::routeOptions(s.drive, s.allowOther, s.debug));
  if (!srv.ok()) return srv.err();
  r->srv_ = std::move(*srv);
  return r;
}

// The server was given *raw_ by reference, so it has to go first.
fuseRoute::~fuseRoute() { srv_.reset(); }

}  // namespace lv
