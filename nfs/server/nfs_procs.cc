// The NFS version 3 procedures other than the directory listings (readdir.cc).
#include <fcntl.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "nfs/server/logger.h"
#include "nfs/server/procs_util.h"

namespace lv::nfs {

// ---- shared helpers ----

Result<std::vector<uint8_t>> readOpaque(Reader& r) { return r.opaque(kMaxOpaque); }

Result<DirOpArgs> readDirOpArgs(Reader& r) {
  DirOpArgs a;
  auto h = readOpaque(r);
  if (!h) return h.err();
  a.handle = std::move(*h);
  // The name is decoded with the 65,536-byte limit rather than kMaxName. A 300-byte name thus gets
  // through, and checkNewName or checkOldName can answer NFS3ERR_NAMETOOLONG instead of the
  // NFS3ERR_INVAL of a decoding failure.
  auto n = r.string(kMaxOpaque);
  if (!n) return n.err();
  a.name = std::move(*n);
  return a;
}

Result<Resolved> resolve(Handler& h, const std::vector<uint8_t>& handle) {
  auto t = h.FromHandle(handle);
  if (!t) return statusError(NFS3ERR_STALE, t.err());
  if (!t->fs) return statusError(NFS3ERR_STALE);
  // The components move out of the lookup result first and path is joined from them, so comps and
  // path describe the same object.
  Resolved r{t->fs, std::move(t->path), {}};
  r.path = r.fs->Join(r.comps);
  return r;
}

// Works on a copy, because callers still need comps for the directory itself. The name is appended
// unchecked, so it must have been tested before.
std::vector<std::string> childOf(const std::vector<std::string>& comps, const std::string& name) {
  auto c = comps;
  c.push_back(name);
  return c;
}

// Lstat gives a symbolic link's own attributes, not its target's. An empty result becomes the "no
// attributes" form in the reply, so a failed Lstat does not turn a finished operation into an
// error.
std::optional<FileAttribute> tryStat(FileSystem& fs, const std::string& path) {
  auto st = fs.Lstat(path);
  if (!st) {
    Log().Errorf("err loading attrs for %s: %v", path, st.err());
    return std::nullopt;
  }
  return ToFileAttribute(**st, path);
}

// Procedures collect their reply in a separate Writer and hand it over last. Until then the
// response is untouched, so an earlier failure can still become an error reply. nfsRead works
// differently.
Error sendReply(response& w, const Writer& out) {
  if (Error e = w.Write(out.bytes())) return statusError(NFS3ERR_SERVERFAULT, e);
  return {};
}

bool isDotName(const std::string& name) { return name == "." || name == ".."; }

// XDR strings are counted, so a name may hold a NUL byte, where a C path would end early. A slash
// would turn one component into several, as in "a/b".
bool isBadName(const std::string& name) {
  return name.empty() || name.find('/') != std::string::npos ||
         name.find('\0') != std::string::npos;
}

namespace {

// One XDR "attributes follow" flag set to false, which takes four zero bytes.
const std::vector<uint8_t> kPostOpBody(4, 0);
// Two such flags, for the attributes before and after a change: 4 + 4 = 8 zero bytes.
const std::vector<uint8_t> kWccBody(8, 0);

// Sets what follows the status in an error reply. It has to run before the first argument is
// decoded, so that even a malformed call gets a failure of the length the client expects.
void useBody(response& w, const std::vector<uint8_t>& body) {
  w.errorFmt = errFormatterWithBody(body);
}

// Procedures whose arguments begin with the object's handle.
Result<Resolved> resolveHandle(response& w, Handler& h) {
  // Takes just the handle from Body; a procedure with further arguments goes on reading from the
  // same place.
  auto fh = readOpaque(w.req->Body);
  if (!fh) return invalidArgs(fh.err());
  return resolve(h, *fh);
}

// Not-exist, then permission, then the fallback status.
Error mapFailure(const Error& e, uint32_t fallback) {
  if (isNotExist(e)) return statusError(NFS3ERR_NOENT, e);
  if (isPermission(e)) return statusError(NFS3ERR_ACCES, e);
  return statusError(fallback, e);
}

// The directory of a create-like call: its Stat fails (NFS3ERR_ACCES) or it is no directory.
Error checkDir(FileSystem& fs, const std::string& dir) {
  auto st = fs.Stat(dir);
  if (!st) return statusError(NFS3ERR_ACCES, st.err());
  if (!(*st)->IsDir()) return statusError(NFS3ERR_NOTDIR);
  return {};
}

// A name for a new entry: dot names exist already, malformed ones are refused.
Error checkNewName(const std::string& name) {
  if (name.size() > kMaxName) return statusError(NFS3ERR_NAMETOOLONG);
  if (isDotName(name)) return statusError(NFS3ERR_EXIST);
  if (isBadName(name)) return statusError(NFS3ERR_INVAL);
  return {};
}

// A name of an existing entry to remove or rename.
Error checkOldName(const std::string& name) {
  if (name.size() > kMaxName) return statusError(NFS3ERR_NAMETOOLONG);
  if (isDotName(name) || isBadName(name)) return statusError(NFS3ERR_INVAL);
  return {};
}

// A success reply that begins with the object's attributes after the call.
Writer okWithAttrs(const Resolved& r) {
  // Callers append the procedure's own results after this, in wire order. The attributes are read
  // at this moment, so call it once the operation is done.
  Writer out;
  out.u32(NFS3_OK);
  WritePostOpAttrs(out, tryStat(*r.fs, r.path));
  return out;
}

// The entry a create-like call makes: its directory resolved and its name checked.
struct NewEntry {
  Resolved dir;
  // comps and path name the new entry while dir stays its parent: for a directory {"a"} and the
  // name "b", comps is {"a", "b"}.
  std::vector<std::string> comps;
  std::string path;
};

Result<NewEntry> newEntry(Handler& h, const DirOpArgs& a) {
  // The handle is resolved before the name is checked, so a stale handle answers NFS3ERR_STALE
  // even if the name is bad too.
  auto r = resolve(h, a.handle);
  if (!r) return r.err();
  if (Error e = checkNewName(a.name)) return e;
  NewEntry n{std::move(*r), {}, {}};
  // r has been moved from by now, so the directory's components must be read through n.dir.
  n.comps = childOf(n.dir.comps, a.name);
  n.path = n.dir.fs->Join(n.comps);
  return n;
}

// For calls that never replace an entry, of whatever kind.
Error checkAbsent(const NewEntry& n) {
  // Lstat also finds a dangling symbolic link, which Stat would report as missing. If Lstat fails,
  // checkDir decides whether the parent can take an entry.
  if (n.dir.fs->Lstat(n.path)) return statusError(NFS3ERR_EXIST);
  return checkDir(*n.dir.fs, n.dir.path);
}

// ---- procedures ----

Error nfsNull(const CtxPtr&, response& w, Handler&) { return w.Write({}); }

// Sets no error body, because a failed GETATTR consists of the status alone in the protocol.
Error nfsGetAttr(const CtxPtr&, response& w, Handler& h) {
  auto r = resolveHandle(w, h);
  if (!r) return r.err();
  auto st = r->fs->Lstat(r->path);
  if (!st) {
    return statusError(isNotExist(st.err()) ? NFS3ERR_NOENT : NFS3ERR_IO, st.err());
  }
  Writer out;
  out.u32(NFS3_OK);
  // GETATTR's attributes are mandatory, so they go out without the presence flag that optional
  // ones carry.
  ToFileAttribute(**st, r->path).write(out);
  return sendReply(w, out);
}

Error nfsSetAttr(const CtxPtr&, response& w, Handler& h) {
  useBody(w, kWccBody);
  auto r = resolveHandle(w, h);
  if (!r) return r.err();
  auto attrs = ReadSetFileAttributes(w.req->Body);
  if (!attrs) return invalidArgs(attrs.err());
  // Read before anything changes: the result serves both the guard below and the "before" half of
  // the reply's wcc data.
  auto st = r->fs->Lstat(r->path);
  if (!st) {
    return statusError(isNotExist(st.err()) ? NFS3ERR_NOENT : NFS3ERR_ACCES, st.err());
  }
  FileAttribute cur = ToFileAttribute(**st, r->path);
  auto check = w.req->Body.boolean();
  if (!check) return invalidArgs(check.err());
  // The optional guard holds the ctime the client last saw. Seconds and nanoseconds must both
  // match: a guard of 100 s 5 ns against a ctime of 100 s 6 ns answers NFS3ERR_NOT_SYNC, with
  // nothing applied.
  if (*check) {
    auto s = w.req->Body.u32();
    if (!s) return invalidArgs(s.err());
    auto ns = w.req->Body.u32();
    if (!ns) return invalidArgs(ns.err());
    if (*s != cur.Ctime.Seconds || *ns != cur.Ctime.Nseconds) {
      return statusError(NFS3ERR_NOT_SYNC);
    }
  }
  // The error is passed on as Apply gives it, whereas nfsCreate and finishNewEntry turn theirs
  // into NFS3ERR_IO.
  if (Error e = attrs->Apply(h.Change(*r->fs), *r->fs, r->path, ModeSetID)) return e;
  Writer out;
  out.u32(NFS3_OK);
  WriteWcc(out, ToCacheAttribute(cur), tryStat(*r->fs, r->path));
  return sendReply(w, out);
}

Error nfsLookup(const CtxPtr&, response& w, Handler& h) {
  useBody(w, kPostOpBody);
  auto a = readDirOpArgs(w.req->Body);
  if (!a) return invalidArgs(a.err());
  auto r = resolve(h, a->handle);
  if (!r) return r.err();
  auto dst = r->fs->Lstat(r->path);
  if (!dst || !(*dst)->IsDir()) {
    return statusError(NFS3ERR_NOTDIR, dst ? Error() : dst.err());
  }
  FileAttribute dirAttr = ToFileAttribute(**dst, r->path);
  std::vector<uint8_t> handle;
  std::optional<FileAttribute> objAttr;
  // Needs no further file system call: the client's own handle and the attributes just read are
  // the answer.
  if (a->name == ".") {
    handle = a->handle;
    objAttr = dirAttr;
  } else if (a->name == "..") {
    // The root has no components and so no parent; without this test, end() - 1 would step before
    // begin(). For {"a", "b"} the parent is {"a"}, and for {"a"} it is the empty list, the root.
    if (r->comps.empty()) return statusError(NFS3ERR_ACCES);
    std::vector<std::string> parent(r->comps.begin(), r->comps.end() - 1);
    handle = h.ToHandle(*r->fs, parent);
    objAttr = tryStat(*r->fs, r->fs->Join(parent));
  } else {
    // No entry can have such a name, so a lookup answers "not found", where the calls that create
    // or remove answer NFS3ERR_INVAL.
    if (isBadName(a->name)) return statusError(NFS3ERR_NOENT);
    auto comps = childOf(r->comps, a->name);
    std::string path = r->fs->Join(comps);
    auto st = r->fs->Lstat(path);
    if (!st) return statusError(NFS3ERR_NOENT, st.err());
    handle = h.ToHandle(*r->fs, comps);
    objAttr = ToFileAttribute(**st, path);
  }
  Writer out;
  out.u32(NFS3_OK);
  out.opaque(handle);
  // The object's attributes come first and may be absent after a failed tryStat. The directory's
  // are always present, since the lookup stops early without them.
  WritePostOpAttrs(out, objAttr);
  WritePostOpAttrs(out, dirAttr);
  return sendReply(w, out);
}

Error nfsAccess(const CtxPtr&, response& w, Handler& h) {
  useBody(w, kPostOpBody);
  auto r = resolveHandle(w, h);
  if (!r) return r.err();
  auto mask = w.req->Body.u32();
  if (!mask) return invalidArgs(mask.err());
  Writer out = okWithAttrs(*r);
  // The rights asked for are echoed: a mask of 0x1F comes back as 0x1F. Calls treated as anonymous
  // do not arrive here, as anonymousCall in server.cc answers them with 0.
  out.u32(*mask);
  return sendReply(w, out);
}

Error nfsReadLink(const CtxPtr&, response& w, Handler& h) {
  useBody(w, kPostOpBody);
  auto r = resolveHandle(w, h);
  if (!r) return r.err();
  // The link is read first and the object examined only after a failure, so the usual case costs
  // one call.
  auto target = r->fs->Readlink(r->path);
  if (!target) {
    auto st = r->fs->Stat(r->path);
    if (st && !((*st)->Mode() & ModeSymlink)) return statusError(NFS3ERR_INVAL, target.err());
    return statusError(isNotExist(target.err()) ? NFS3ERR_NOENT : NFS3ERR_ACCES, target.err());
  }
  Writer out = okWithAttrs(*r);
  out.string(*target);
  return sendReply(w, out);
}

// 16 << 20 is 16 MiB, the most one READ reserves in its reply. A client asking for more gets a
// short answer and continues from where it ended.
constexpr uint32_t kMaxRead = 16 << 20;

// Overwrites four existing bytes in big-endian order, as XDR requires: 0x01020304 is stored as 1,
// 2, 3, 4. The caller must have made the room already.
void putU32At(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// Builds the reply in w.writer itself, which saves copying the data. After status and attributes
// come 12 bytes for count, eof and data length, then the data and its padding. The count and eof
// are settled only by the read, so those 12 bytes are reserved first and filled in last.
Error nfsRead(const CtxPtr&, response& w, Handler& h) {
  useBody(w, kPostOpBody);
  Reader& in = w.req->Body;
  auto fh = readOpaque(in);
  if (!fh) return invalidArgs(fh.err());
  auto off = in.u64();
  if (!off) return invalidArgs(off.err());
  auto cnt = in.u32();
  if (!cnt) return invalidArgs(cnt.err());
  auto r = resolve(h, *fh);
  if (!r) return r.err();
  auto f = r->fs->Open(r->path);
  if (!f) return statusError(isNotExist(f.err()) ? NFS3ERR_NOENT : NFS3ERR_ACCES, f.err());
  // Closes the file on each return below. It is declared after f and so destroyed before it, while
  // f still owns the File.
  struct Closer {
    File* f;
    ~Closer() { f->Close(); }
  } closer{f->get()};
  auto st = r->fs->Stat(r->path);
  if (!st) return statusError(NFS3ERR_ACCES, st.err());

  // A negative size counts as zero. Converted directly, -1 would become 2^64 - 1 and nearly any
  // offset would seem to lie inside the file.
  uint64_t size = uint64_t(std::max<int64_t>((*st)->Size(), 0));
  uint64_t offset = *off;
  uint64_t count = *cnt;
  bool eof;
  if (offset < size) {
    // size - offset cannot wrap here, while offset + count could. With size 100 and offset 90, a
    // count of 20 becomes 10 with eof true; a count of 5 stays 5 with eof false.
    if (count >= size - offset) {
      count = size - offset;
      eof = true;
    } else {
      eof = false;
    }
  } else {
    count = 0;
    eof = true;
  }
  if (count > kMaxRead) {
    // The reply no longer reaches the end of the file, so it cannot claim to.
    count = kMaxRead;
    eof = false;
  }

  // The data is read straight into the reply.
  if (Error e = w.writeHeader(ResponseCode::Success)) return statusError(NFS3ERR_SERVERFAULT, e);
  // The response now counts as started, and replyError adds nothing to a started one. A failure
  // after this point has to call w.reset() first.
  Writer& out = w.writer;
  out.u32(NFS3_OK);
  WritePostOpAttrs(out, ToFileAttribute(**st, r->path));
  // Both positions are kept as offsets, not pointers, because the second grow may move the buffer.
  size_t fixedAt = out.grow(12);  // count, eof, data length
  size_t dataAt = out.grow(size_t(count));
  size_t n = 0;
  if (count > 0) {
    if (offset > uint64_t(INT64_MAX)) {
      eof = true;
    } else {
      IOResult rr = (*f)->ReadAt({out.bytes().data() + dataAt, size_t(count)}, int64_t(offset));
      if (rr.err && !isEOF(rr.err)) {
        // Drops the header and the partial data so that an error reply can take their place. The
        // error body set at the top stays in force.
        w.reset();
        return statusError(NFS3ERR_IO, rr.err);
      }
      // Fewer bytes than asked for is no failure. An end-of-file error still delivers its n bytes,
      // for instance when the file shrank after Stat, and sets eof.
      n = std::min<size_t>(rr.n, size_t(count));
      if (rr.err) eof = true;
    }
  }
  auto& b = out.bytes();
  // Cuts off the unused reserve and pads to a multiple of four: n = 5 gives (4 - 1) & 3 = 3 bytes,
  // and n = 8 gives 4 & 3 = 0. The padding may lie in the area handed to ReadAt, so it is zeroed
  // explicitly.
  b.resize(dataAt + n + ((4 - (n & 3)) & 3));
  std::memset(b.data() + dataAt + n, 0, b.size() - dataAt - n);
  // The same length goes out twice, as the result's count and as the prefix of the opaque data,
  // with eof between them.
  putU32At(b, fixedAt, uint32_t(n));
  putU32At(b, fixedAt + 4, eof ? 1 : 0);
  putU32At(b, fixedAt + 8, uint32_t(n));
  return {};
}

Error nfsWrite(const CtxPtr&, response& w, Handler& h) {
  useBody(w, kWccBody);
  Reader& in = w.req->Body;
  auto fh = readOpaque(in);
  if (!fh) return invalidArgs(fh.err());
  auto off = in.u64();
  if (!off) return invalidArgs(off.err());
  auto cnt = in.u32();
  if (!cnt) return invalidArgs(cnt.err());
  auto stable = in.u32();
  if (!stable) return invalidArgs(stable.err());
  auto len = in.u32();
  if (!len) return invalidArgs(len.err());
  // Tested before the data is taken in, so an oversized length is refused without trying to read
  // that many bytes.
  if (*len > uint32_t(INT32_MAX)) return statusError(NFS3ERR_FBIG);
  auto data = in.fixed(*len);
  if (!data) return invalidArgs(data.err());
  auto r = resolve(h, *fh);
  if (!r) return r.err();
  if (*cnt >= (1u << 31)) return statusError(NFS3ERR_FBIG);
  if (*stable > 2) return statusError(NFS3ERR_INVAL);
  auto st = r->fs->Stat(r->path);
  if (!st) return statusError(isNotExist(st.err()) ? NFS3ERR_NOENT : NFS3ERR_ACCES, st.err());
  // A type bit marks something other than a regular file, such as a directory.
  if ((*st)->Mode() & ModeType) return statusError(NFS3ERR_INVAL);
  // Taken before the write, so the client can compare it with its cached attributes and notice
  // changes made by others.
  auto pre = ToCacheAttribute(ToFileAttribute(**st, r->path));
  // Writing is an optional interface: a file system without WriterAt can still be read, and
  // answers WRITE with NFS3ERR_NOTSUPP.
  auto* wa = dynamic_cast<WriterAt*>(r->fs.get());
  if (!wa) return statusError(NFS3ERR_NOTSUPP);
  // WriteAt takes a signed offset, and values from 2^63 up would turn negative in the cast.
  if (*off > uint64_t(INT64_MAX)) return statusError(NFS3ERR_FBIG);
  // Count and data length are separate fields on the wire and the smaller one wins: a count of 10
  // with 16 bytes of data writes 10.
  size_t n = std::min<size_t>(data->size(), *cnt);
  IOResult wr = wa->WriteAt(r->path, {data->data(), n}, int64_t(*off));
  if (wr.err) return statusError(statusFromWriteError(wr.err), wr.err);
  Writer out;
  out.u32(NFS3_OK);
  WriteWcc(out, pre, tryStat(*r->fs, r->path));
  out.u32(uint32_t(wr.n));
  out.u32(0);  // UNSTABLE: data is durable only after COMMIT
  // The write verifier. COMMIT must send the same value: a client that sees it change takes the
  // server as restarted and sends its uncommitted data again.
  out.fixed(w.server->ID);
  return sendReply(w, out);
}

// How CREATE treats an existing file: UNCHECKED opens it, GUARDED refuses it, and EXCLUSIVE leaves
// the refusal to the open itself. EXCLUSIVE calls carry an 8-byte verifier where the others carry
// attributes.
enum : uint32_t { UNCHECKED = 0, GUARDED = 1, EXCLUSIVE = 2 };

// The answer of a procedure that made an entry: its handle and attributes, then the
// directory's attributes after the change.
Error replyNewEntry(response& w, const std::vector<uint8_t>& handle, FileSystem& fs,
                    const std::string& entry, const std::string& dir) {
  Writer out;
  out.u32(NFS3_OK);
  // Says that a handle follows; the protocol makes it optional in these replies.
  out.boolean(true);
  out.opaque(handle);
  WritePostOpAttrs(out, tryStat(fs, entry));
  WriteWcc(out, std::nullopt, tryStat(fs, dir));
  return sendReply(w, out);
}

// The reply of MKDIR and SYMLINK, after applying the attributes the call gave.
Error finishNewEntry(response& w, Handler& h, const NewEntry& n, const SetFileAttributes& attrs) {
  FileSystem& fs = *n.dir.fs;
  auto handle = h.ToHandle(fs, n.comps);
  // Without a Changer the attributes are skipped and the call still succeeds. They are applied
  // before replyNewEntry reads the entry, so the reply shows the final values.
  if (Changer* c = h.Change(fs)) {
    if (Error e = attrs.Apply(c, fs, n.path)) return statusError(NFS3ERR_IO, e);
  }
  return replyNewEntry(w, handle, fs, n.path, n.dir.path);
}

Error nfsCreate(const CtxPtr&, response& w, Handler& h) {
  useBody(w, kWccBody);
  Reader& in = w.req->Body;
  auto a = readDirOpArgs(in);
  if (!a) return invalidArgs(a.err());
  auto how = in.u32();
  if (!how) return invalidArgs(how.err());
  // Stays empty for EXCLUSIVE, and the Apply step below is then skipped.
  std::optional<SetFileAttributes> attrs;
  if (*how == UNCHECKED || *how == GUARDED) {
    auto s = ReadSetFileAttributes(in);
    if (!s) return invalidArgs(s.err());
    attrs = *s;
  } else if (*how == EXCLUSIVE) {
    auto verf = in.fixed(8);
    if (!verf) return invalidArgs(verf.err());
  } else {
    return statusError(NFS3ERR_NOTSUPP);
  }
  auto n = newEntry(h, *a);
  if (!n) return n.err();
  FileSystem& fs = *n->dir.fs;
  const std::string& path = n->path;
  auto existing = fs.Stat(path);
  if (!existing) {
    // The directory is examined only when the entry was not found, to tell a missing file from an
    // unusable parent.
    if (Error e = checkDir(fs, n->dir.path)) return e;
  } else if ((*existing)->IsDir() || *how == GUARDED) {
    return statusError(NFS3ERR_EXIST);
  }

  Result<FilePtr> f = Error();
  if (*how == EXCLUSIVE) {
    // O_EXCL asks for test and creation in one step, so of two clients racing for a name one gets
    // NFS3ERR_EXIST. The Stat above cannot settle such a race.
    f = fs.OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (!f && isExist(f.err())) return statusError(NFS3ERR_EXIST, f.err());
  } else if (existing) {
    // An unchecked create of an existing file keeps its data; a size in the attributes
    // (O_TRUNC on the client) still truncates it below.
    f = fs.OpenFile(path, O_RDWR, 0);
  } else {
    f = fs.Create(path);
  }
  if (!f) {
    Log().Errorf("Error Creating: %v", f.err());
    return statusError(NFS3ERR_ACCES, f.err());
  }
  std::string name = (*f)->Name();
  // The file is closed before its attributes are set by path; no open file is kept between calls,
  // and nfsRead opens it anew.
  if (Error e = (*f)->Close()) {
    Log().Errorf("Error Creating: %v", e);
    return statusError(NFS3ERR_ACCES, e);
  }
  auto handle = h.ToHandle(fs, n->comps);
  if (attrs) {
    if (Error e = attrs->Apply(h.Change(fs), fs, path)) {
      Log().Errorf("Error applying attributes: %v\n", e);
      return statusError(NFS3ERR_IO, e);
    }
  }
  return replyNewEntry(w, handle, fs, name, n->dir.path);
}

Error nfsMkdir(const CtxPtr&, response& w, Handler& h) {
  useBody(w, kWccBody);
  auto a = readDirOpArgs(w.req->Body);
  if (!a) return invalidArgs(a.err());
  auto attrs = ReadSetFileAttributes(w.req->Body);
  if (!attrs) return invalidArgs(attrs.err());
  auto n = newEntry(h, *a);
  if (!n) return n.err();
  FileSystem& fs = *n->dir.fs;
  auto existing = fs.Stat(n->path);
  if (!existing) {
    // With the parent known to be a directory, MkdirAll has just the last component to make.
    if (Error e = checkDir(fs, n->dir.path)) return e;
  } else if ((*existing)->IsDir()) {
    return statusError(NFS3ERR_EXIST);
  }
  // The client's mode is cut to its permission bits, with 0755 if it gave none; finishNewEntry
  // then applies the whole attribute set.
  uint32_t mode = attrs->SetMode ? (*attrs->SetMode & ModePerm) : 0755;
  if (Error e = fs.MkdirAll(n->path, mode)) return statusError(NFS3ERR_ACCES, e);
  return finishNewEntry(w, h, *n, *attrs);
}

Error nfsSymlink(const CtxPtr&, response& w, Handler& h) {
  useBody(w, kWccBody);
  auto a = readDirOpArgs(w.req->Body);
  if (!a) return invalidArgs(a.err());
  auto attrs = ReadSetFileAttributes(w.req->Body);
  if (!attrs) return invalidArgs(attrs.err());
  // The target is taken as plain bytes and stored as sent, without being resolved or checked for
  // existence.
  auto target = readOpaque(w.req->Body);
  if (!target) return invalidArgs(target.err());
  auto n = newEntry(h, *a);
  if (!n) return n.err();
  if (Error e = checkAbsent(*n)) return e;
  if (Error e = n->dir.fs->Symlink(std::string(target->begin(), target->end()), n->path)) {
    return statusError(NFS3ERR_ACCES, e);
  }
  return finishNewEntry(w, h, *n, *attrs);
}

Error nfsMknod(const CtxPtr&, response& w, Handler& h) {
  useBody(w, kWccBody);
  auto a = readDirOpArgs(w.req->Body);
  if (!a) return invalidArgs(a.err());
  auto type = w.req->Body.u32();
  if (!type) return invalidArgs(type.err());
  // Resolved although the call is refused anyway, so that a stale handle is reported as stale.
  auto r = resolve(h, a->handle);
  if (!r) return r.err();
  // The served file systems cannot hold devices, sockets or pipes: refused as a server that
  // could would refuse a device to a user without the privilege.
  return statusError(NFS3ERR_PERM);
}

Error removeEntry(response& w, Handler& h, bool rmdir) {
  useBody(w, kWccBody);
  auto a = readDirOpArgs(w.req->Body);
  if (!a) return invalidArgs(a.err());
  auto r = resolve(h, a->handle);
  if (!r) return r.err();
  if (Error e = checkOldName(a->name)) return e;
  auto dst = r->fs->Stat(r->path);
  if (!dst) return mapFailure(dst.err(), NFS3ERR_IO);
  if (!(*dst)->IsDir()) return statusError(NFS3ERR_NOTDIR);
  auto pre = ToCacheAttribute(ToFileAttribute(**dst, r->path));
  auto comps = childOf(r->comps, a->name);
  // Used only after Remove has succeeded: a failed removal returns first, and the handle of an
  // entry that still exists is not invalidated.
  auto handle = h.ToHandle(*r->fs, comps);
  std::string path = r->fs->Join(comps);
  if (rmdir) {
    // Remove() takes files and directories alike; RMDIR must not take a file with it.
    if (auto st = r->fs->Lstat(path); st && !(*st)->IsDir()) return statusError(NFS3ERR_NOTDIR);
  }
  if (Error e = r->fs->Remove(path)) return mapFailure(e, NFS3ERR_IO);
  if (Error e = h.InvalidateHandle(*r->fs, handle)) return statusError(NFS3ERR_SERVERFAULT, e);
  Writer out;
  out.u32(NFS3_OK);
  WriteWcc(out, pre, tryStat(*r->fs, r->path));
  return sendReply(w, out);
}

Error nfsRemove(const CtxPtr&, response& w, Handler& h) { return removeEntry(w, h, false); }
Error nfsRmdir(const CtxPtr&, response& w, Handler& h) { return removeEntry(w, h, true); }

Error nfsRename(const CtxPtr&, response& w, Handler& h) {
  // Two sets of wcc data, for the source and the target directory: 2 * 8 = 16 zero bytes.
  w.errorFmt = errFormatterWithBody(std::vector<uint8_t>(16, 0));
  auto from = readDirOpArgs(w.req->Body);
  if (!from) return invalidArgs(from.err());
  auto rf = resolve(h, from->handle);
  if (!rf) return rf.err();
  auto to = readDirOpArgs(w.req->Body);
  if (!to) return invalidArgs(to.err());
  auto rt = resolve(h, to->handle);
  if (!rt) return rt.err();
  // A rename works within one file system; across two it would need a copy, which is refused.
  if (rf->fs != rt->fs) return statusError(NFS3ERR_NOTSUPP);
  if (Error e = checkOldName(from->name)) return e;
  if (Error e = checkOldName(to->name)) return e;
  FileSystem& fs = *rf->fs;
  // Filled for both directories before the rename, index 0 for the source and 1 for the target, in
  // the order the reply needs. If both are the same directory, it is reported twice.
  std::optional<FileCacheAttribute> pre[2];
  const Resolved* dirs[2] = {&*rf, &*rt};
  for (int i = 0; i < 2; i++) {
    auto st = fs.Stat(dirs[i]->path);
    if (!st) return statusError(isNotExist(st.err()) ? NFS3ERR_NOENT : NFS3ERR_IO, st.err());
    if (!(*st)->IsDir()) return statusError(NFS3ERR_NOTDIR);
    pre[i] = ToCacheAttribute(ToFileAttribute(**st, dirs[i]->path));
  }
  auto fromComps = childOf(rf->comps, from->name);
  auto handle = h.ToHandle(fs, fromComps);
  if (Error e = fs.Rename(fs.Join(fromComps), fs.Join(childOf(rt->comps, to->name)))) {
    return mapFailure(e, NFS3ERR_IO);
  }
  if (Error e = h.InvalidateHandle(fs, handle)) return statusError(NFS3ERR_SERVERFAULT, e);
  Writer out;
  out.u32(NFS3_OK);
  WriteWcc(out, pre[0], tryStat(fs, rf->path));
  WriteWcc(out, pre[1], tryStat(fs, rt->path));
  return sendReply(w, out);
}

Error nfsLink(const CtxPtr&, response& w, Handler& h) {
  // Post-operation attributes of the file and wcc data of the directory: 4 + 8 = 12 zero bytes.
  w.errorFmt = errFormatterWithBody(std::vector<uint8_t>(12, 0));
  auto file = readOpaque(w.req->Body);
  if (!file) return invalidArgs(file.err());
  auto a = readDirOpArgs(w.req->Body);
  if (!a) return invalidArgs(a.err());
  auto n = newEntry(h, *a);
  if (!n) return n.err();
  if (Error e = checkAbsent(*n)) return e;
  // The served file systems have no hard links: refused as a link the file system may not make.
  return statusError(NFS3ERR_PERM);
}

// 2^62 stands in for "no practical limit" in FSSTAT and as the largest file size in FSINFO. It
// still fits a signed 64-bit integer.
constexpr uint64_t kPreset = uint64_t(1) << 62;

Error nfsFSStat(const CtxPtr& ctx, response& w, Handler& h) {
  useBody(w, kPostOpBody);
  auto r = resolveHandle(w, h);
  if (!r) return r.err();
  // Each figure starts at the preset, so one that the handler leaves alone is reported as 2^62.
  FSStatRecord s{kPreset, kPreset, kPreset, kPreset, kPreset, kPreset};
  if (Error e = h.FSStat(ctx, *r->fs, s)) {
    // An error that already carries an NFS status keeps it; others become NFS3ERR_SERVERFAULT.
    if (e.find<NFSStatusError>()) return e;
    return statusError(NFS3ERR_SERVERFAULT, e);
  }
  Writer out = okWithAttrs(*r);
  for (uint64_t v : {s.TotalSize, s.FreeSize, s.AvailableSize, s.TotalFiles, s.FreeFiles,
                     s.AvailableFiles}) {
    out.u64(v);
  }
  out.u32(0);  // invarsec
  return sendReply(w, out);
}

Error nfsFSInfo(const CtxPtr&, response& w, Handler& h) {
  useBody(w, kPostOpBody);
  auto r = resolveHandle(w, h);
  if (!r) return r.err();
  Writer out = okWithAttrs(*r);
  constexpr uint32_t kMax = 1u << 30;
  out.u32(kMax);   // rtmax
  out.u32(kMax);   // rtpref
  out.u32(4096);   // rtmult
  out.u32(kMax);   // wtmax
  out.u32(kMax);   // wtpref
  out.u32(4096);   // wtmult
  out.u32(8192);   // dtpref
  out.u64(kPreset);  // maxfilesize
  out.u32(0);      // time_delta
  out.u32(1);
  out.u32(0x1B);   // FSF3_LINK | FSF3_SYMLINK | FSF3_HOMOGENEOUS | FSF3_CANSETTIME
  return sendReply(w, out);
}

Error nfsPathConf(const CtxPtr&, response& w, Handler& h) {
  useBody(w, kPostOpBody);
  auto r = resolveHandle(w, h);
  if (!r) return r.err();
  Writer out = okWithAttrs(*r);
  out.u32(1);    // linkmax
  // Matches kMaxName, which checkNewName enforces by refusing longer names, as no_trunc promises.
  // Change them together.
  out.u32(255);  // name_max
  out.boolean(true);   // no_trunc
  out.boolean(false);  // chown_restricted
  out.boolean(false);  // case_insensitive
  out.boolean(true);   // case_preserving
  return sendReply(w, out);
}

Error nfsCommit(const CtxPtr&, response& w, Handler& h) {
  useBody(w, kWccBody);
  auto r = resolveHandle(w, h);
  if (!r) return r.err();
  auto* c = dynamic_cast<Committer*>(r->fs.get());
  if (!c) return statusError(NFS3ERR_NOTSUPP);
  // Commits the file as a whole. The offset and count of the call are left unread, and
  // Server::handle drains them.
  if (Error e = c->Commit(r->path)) return statusError(NFS3ERR_IO, e);
  Writer out;
  out.u32(NFS3_OK);
  WriteWcc(out, std::nullopt, tryStat(*r->fs, r->path));
  out.fixed(w.server->ID);
  return sendReply(w, out);
}

}  // namespace

// Declared outside the unnamed namespace because they are defined in another source file; inside
// it, these would be different functions.
Error nfsReadDir(const CtxPtr&, response& w, Handler& h);
Error nfsReadDirPlus(const CtxPtr&, response& w, Handler& h);

void registerNFSProcedures() {
  // The index is the procedure number of the protocol, so the order is fixed: nfsRead must stay at
  // 6 and nfsCommit at 21.
  const HandleFunc procs[22] = {
      nfsNull,   nfsGetAttr, nfsSetAttr, nfsLookup,  nfsAccess,      nfsReadLink,
      nfsRead,   nfsWrite,   nfsCreate,  nfsMkdir,   nfsSymlink,     nfsMknod,
      nfsRemove, nfsRmdir,   nfsRename,  nfsLink,    nfsReadDir,     nfsReadDirPlus,
      nfsFSStat, nfsFSInfo,  nfsPathConf, nfsCommit};
  for (uint32_t i = 0; i < 22; i++) RegisterMessageHandler(kProgNFS, i, procs[i]);
}

void registerProcedures() {
  // Each Server constructor calls this, but the table refuses duplicates and has no lock.
  // call_once fills it a single time and makes concurrent constructors wait until it is complete.
  static std::once_flag once;
  std::call_once(once, [] {
    registerMountProcedures();
    registerNFSProcedures();
  });
}

}  // namespace lv::nfs
