/*
 * Answers the MOUNT calls: each procedure reads its arguments from the request body and writes its
 * result through the response. The mount decision and the root handle come from the Handler; no
 * mount list is kept here.
 */
#include "nfs/server/logger.h"
#include "nfs/server/procs_util.h"

namespace lv::nfs {

namespace {

Error mountNull(const CtxPtr&, response& w, Handler&) { return w.Write({}); }

Error mountMnt(const CtxPtr& ctx, response& w, Handler& h) {
  auto path = readOpaque(w.req->Body);
  if (!path) return path.err();  // a plain error: system-error reply
  MountRequest mr{w.req->Header, std::string(path->begin(), path->end())};
  MountResult res = h.Mount(ctx, *w.conn, mr);
  Writer out;
  // Success needs a file system, because the root handle below is made by dereferencing it.
  if (res.status == MNT3_OK && !res.fs) res.status = MNT3ERR_SERVERFAULT;
  out.u32(res.status);
  if (res.status == MNT3_OK) {
    // An empty component list stands for the root.
    out.opaque(h.ToHandle(*res.fs, {}));
    out.u32(uint32_t(res.flavors.size()));
    for (uint32_t f : res.flavors) out.u32(f);
  }
  return w.Write(out.bytes());
}

// The path is read only to reject malformed arguments; there is no mount state to drop.
Error mountUmnt(const CtxPtr&, response& w, Handler&) {
  auto path = readOpaque(w.req->Body);
  if (!path) return path.err();
  return w.Write({});
}

}  // namespace

void registerMountProcedures() {
  RegisterMessageHandler(kProgMount, 0, mountNull);
  RegisterMessageHandler(kProgMount, 1, mountMnt);
  RegisterMessageHandler(kProgMount, 3, mountUmnt);
}

}  // namespace lv::nfs
