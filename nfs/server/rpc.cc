/*
 * Decodes the start of an incoming RPC call and names calls for the log. The record mark is read
 * straight from the source; everything after it goes through a Reader limited to the fragment,
 * which the caller then uses for the procedure's arguments. Fields are consumed strictly in wire
 * order, and the first failure ends the decoding.
 */
#include "nfs/server/rpc.h"

#include "base/format.h"
#include "nfs/server/logger.h"

namespace lv::nfs {

namespace {

Error readAuth(Reader& r, OpaqueAuth& a) {
  auto f = r.u32();
  if (!f) return f.err();
  a.Flavor = *f;
  auto b = r.opaque(kMaxAuthBody);
  if (!b) return b.err();
  a.Body = std::move(*b);
  return {};
}

}  // namespace

Result<CallStart> readCallStart(ByteSource& src, Reader& fragment) {
  uint8_t mark[4];
  if (Error e = src.readFull(mark, 4)) return e;
  // The mark is big-endian: 80 00 00 28 has the last-fragment bit set and a length of 40.
  uint32_t m = (uint32_t(mark[0]) << 24) | (uint32_t(mark[1]) << 16) | (uint32_t(mark[2]) << 8) |
               mark[3];
  if (!(m & kLastFragment)) {
    Log().Warnf("Warning: haven't implemented fragment reconstruction.\n");
    return errInvalidInput();
  }
  uint32_t len = m & ~kLastFragment;
  // Forty bytes are ten words: xid, message type, four header fields, and a flavor and a length
  // for each of the two auth fields.
  if (len < kMinCallSize) return errInvalidInput();
  fragment = Reader(&src, len);

  CallStart cs;
  auto xid = fragment.u32();
  if (!xid) return xid.err();
  cs.xid = *xid;
  auto type = fragment.u32();
  if (!type) return type.err();
  // Message type 0 is a call; a reply arriving here is refused.
  if (*type != 0) return errInvalidInput();
  uint32_t* fields[] = {&cs.header.Rpcvers, &cs.header.Prog, &cs.header.Vers, &cs.header.Proc};
  for (uint32_t* f : fields) {
    auto v = fragment.u32();
    if (!v) return v.err();
    *f = *v;
  }
  if (Error e = readAuth(fragment, cs.header.Cred)) return e;
  if (Error e = readAuth(fragment, cs.header.Verf)) return e;
  cs.bodyLen = fragment.remaining();
  return cs;
}

std::string nfsProcName(uint32_t proc) {
  // Indexed by procedure number, so the order matters and the bound below must match the number of
  // names.
  static const char* kNames[] = {"Null",   "GetAttr",  "SetAttr", "Lookup",      "Access",
                                 "ReadLink", "Read",   "Write",   "Create",      "Mkdir",
                                 "Symlink", "Mknod",   "Remove",  "Rmdir",       "Rename",
                                 "Link",   "ReadDir",  "ReadDirPlus", "FSStat",  "FSInfo",
                                 "PathConf", "Commit"};
  return proc < 22 ? kNames[proc] : "Unknown";
}

std::string mountProcName(uint32_t proc) {
  static const char* kNames[] = {"Null", "Mount", "Dump", "Umnt", "UmntAll", "Export"};
  return proc < 6 ? kNames[proc] : "Unknown";
}

std::string describeCall(uint32_t xid, const CallHeader& h) {
  if (h.Prog == kProgNFS) return strf("RPC #%d (nfs.%s)", xid, nfsProcName(h.Proc));
  if (h.Prog == kProgMount) return strf("RPC #%d (mount.%s)", xid, mountProcName(h.Proc));
  return strf("RPC #%d (%d.%d)", xid, h.Prog, h.Proc);
}

}  // namespace lv::nfs
