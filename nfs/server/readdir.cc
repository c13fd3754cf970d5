// READDIR and READDIRPLUS: listings read afresh per call, sorted by name, with cookies by
// position (the listing entry at i has cookie i + 2; "." and ".." have 0 and 1) and a verifier
// hashed from the path and the names.
#include <openssl/evp.h>

#include <algorithm>

#include "nfs/server/logger.h"
#include "nfs/server/procs_util.h"

namespace lv::nfs {

namespace {

struct Listing {
  std::vector<StatPtr> entries;
  uint64_t verifier = 0;
};

// The order of the names enters the hash, so the list must already be sorted. The verifier is the
// first eight bytes of the SHA-256 digest, most significant byte first.
uint64_t hashPathAndContents(const std::string& path, const std::vector<StatPtr>& entries) {
  std::string all = path;
  for (const auto& e : entries) all += e->Name();
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int dl = 0;
  EVP_Digest(all.data(), all.size(), d, &dl, EVP_sha256(), nullptr);
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | d[i];
  return v;
}

Result<Listing> getDirListingWithVerifier(Handler& h, const std::vector<uint8_t>& handle,
                                          Resolved& r) {
  auto again = resolve(h, handle);
  if (!again) return again.err();
  r = std::move(*again);
  auto list = r.fs->ReadDir(r.path);
  if (!list) {
    return statusError(isPermission(list.err()) ? NFS3ERR_ACCES : NFS3ERR_NOTDIR, list.err());
  }
  Listing l{std::move(*list), 0};
  // Cookies are positions, so the order has to repeat from call to call; in another order, the
  // same cookie would resume at a different entry.
  std::sort(l.entries.begin(), l.entries.end(),
            [](const StatPtr& a, const StatPtr& b) { return a->Name() < b->Name(); });
  l.verifier = hashPathAndContents(r.path, l.entries);
  return l;
}

struct Args {
  std::vector<uint8_t> handle;
  uint64_t cookie = 0;
  uint64_t verf = 0;
  uint32_t dircount = 0;  // READDIRPLUS only
  uint32_t maxcount = 0;
};

Result<Args> readArgs(Reader& in, bool plus) {
  Args a;
  auto fh = readOpaque(in);
  if (!fh) return fh.err();
  a.handle = std::move(*fh);
  auto c = in.u64();
  if (!c) return c.err();
  a.cookie = *c;
  auto v = in.u64();
  if (!v) return v.err();
  a.verf = *v;
  // READDIRPLUS sends dircount ahead of maxcount. Reading it for READDIR would consume maxcount in
  // its place.
  if (plus) {
    auto d = in.u32();
    if (!d) return d.err();
    a.dircount = *d;
  }
  auto m = in.u32();
  if (!m) return m.err();
  a.maxcount = *m;
  return a;
}

Error readDir(response& w, Handler& h, bool plus) {
  // Four zero bytes are an XDR false, meaning no directory attributes follow the error status. Set
  // before decoding, so that bad arguments get this body too.
  w.errorFmt = errFormatterWithBody(std::vector<uint8_t>(4, 0));
  auto a = readArgs(w.req->Body, plus);
  if (!a) return invalidArgs(a.err());
  if (plus ? (a->dircount < 512 || a->maxcount < 4096) : a->maxcount < 1024) {
    return statusError(NFS3ERR_TOOSMALL);
  }
  auto first = resolve(h, a->handle);
  if (!first) return first.err();
  Resolved r;
  auto l = getDirListingWithVerifier(h, a->handle, r);
  if (!l) return l.err();
  // A zero cookie starts afresh and a zero verifier skips the comparison; otherwise the listing
  // must still hash to the value the client sends back.
  if (a->cookie != 0 && a->verf != 0 && a->verf != l->verifier) {
    return statusError(NFS3ERR_BAD_COOKIE);
  }
  FileSystem& fs = *r.fs;
  auto dirAttr = tryStat(fs, r.path);

  Writer out;
  out.u32(NFS3_OK);
  WritePostOpAttrs(out, dirAttr);
  out.u64(l->verifier);

  int64_t limit = h.HandleLimit();
  int64_t held = 0;
  // With a limit of 100 this turns true at 51 entries. "." and ".." count as two, so a first call
  // returns at most 49 others. READDIR obeys it too.
  auto full = [&] { return held * 2 > limit; };
  size_t start = 0;
  if (a->cookie == 0) {
    out.boolean(true);
    out.u64(dirAttr ? dirAttr->Fileid : 0);
    out.string(".");
    out.u64(0);
    if (plus) {
      WritePostOpAttrs(out, dirAttr);
      out.boolean(false);
    }
    held++;
    std::optional<FileAttribute> parentAttr;
    // The root has no components, so end() - 1 would be invalid there; its ".." goes out with
    // fileid 0.
    if (!r.comps.empty()) {
      parentAttr = tryStat(fs, fs.Join({r.comps.begin(), r.comps.end() - 1}));
    }
    out.boolean(true);
    out.u64(parentAttr ? parentAttr->Fileid : 0);
    out.string("..");
    out.u64(1);
    if (plus) {
      out.boolean(false);
      out.boolean(false);
    }
    held++;
  } else if (a->cookie == 1) {
    start = 0;  // continuing after ".." starts the listing itself
  } else if (a->cookie - 2 < l->entries.size()) {
    // Cookie 5 belongs to index 3, which the client already has, so the listing resumes at index
    // 4.
    start = size_t(a->cookie - 2) + 1;
  } else {
    start = l->entries.size();
  }

  uint64_t estimate = 100, names = 0;
  size_t i = start;
  for (; i < l->entries.size(); i++) {
    const StatInfo& e = *l->entries[i];
    std::string name = e.Name();
    if (plus) {
      names += name.size() + 20;
      if (names > a->dircount) break;
    }
    // Each entry is charged a flat 512 bytes, whatever its real size: with maxcount 4096, seven
    // entries reach 3684 and the eighth stops the loop at 4196.
    estimate += 512;
    if (estimate > a->maxcount) break;
    if (full()) break;
    auto comps = childOf(r.comps, name);
    std::string path = fs.Join(comps);
    FileAttribute attr = ToFileAttribute(e, path);
    out.boolean(true);
    out.u64(attr.Fileid);
    out.string(name);
    out.u64(uint64_t(i) + 2);
    if (plus) {
      WritePostOpAttrs(out, attr);
      out.boolean(true);
      out.opaque(h.ToHandle(fs, comps));
    }
    held++;
  }
  out.boolean(false);  // no more entries
  // After a break i is short of the size, so the end flag is false and the client asks again with
  // its last cookie.
  out.boolean(i >= l->entries.size());
  return sendReply(w, out);
}

}  // namespace

Error nfsReadDir(const CtxPtr&, response& w, Handler& h) { return readDir(w, h, false); }
Error nfsReadDirPlus(const CtxPtr&, response& w, Handler& h) { return readDir(w, h, true); }

}  // namespace lv::nfs
