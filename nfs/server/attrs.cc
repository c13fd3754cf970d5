/*
 * Converts between the file system's view of an entry and the attribute records of NFS version 3,
 * in both directions. Outgoing, a StatInfo becomes a FileAttribute, which is written whole as
 * post-operation attributes or cut down to size and times for the "before" half of a wcc reply.
 * Incoming, ReadSetFileAttributes decodes the optional settings from the request, and Apply
 * compares them with a fresh Lstat and calls the file system or its Changer for what differs. The
 * code keeps no state between calls.
 */
#include "nfs/server/attrs.h"

#include <fcntl.h>

#include "nfs/server/errors.h"

namespace lv::nfs {

// Rounds toward negative infinity so that the nanoseconds stay in 0..999999999. For -1.5 s the
// division gives sec -1 and rem -500000000, which the adjustment turns into sec -2 and rem
// 500000000.
NFSTime ToNFSTime(Time t) {
  auto ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    sec--;
  }
  return {uint32_t(sec), uint32_t(rem)};
}

Time FromNFSTime(NFSTime t) {
  // Seconds is widened before the multiplication, as the product would overflow 32 bits from 5
  // seconds on.
  return Time(std::chrono::nanoseconds(int64_t(t.Seconds) * 1000000000 + t.Nseconds));
}

// The order and width of these writes are the wire layout, which carries no field tags, so a
// change here shifts everything the client reads after it.
void FileAttribute::write(Writer& w) const {
  w.u32(Type);
  w.u32(FileMode);
  w.u32(Nlink);
  w.u32(UID);
  w.u32(GID);
  w.u64(Filesize);
  w.u64(Used);
  w.u32(SpecData1);
  w.u32(SpecData2);
  w.u64(FSID);
  w.u64(Fileid);
  for (const NFSTime* t : {&Atime, &Mtime, &Ctime}) {
    w.u32(t->Seconds);
    w.u32(t->Nseconds);
  }
}

// Multiplies before the xor; the other order is FNV-1a and would change the file ids made from
// paths.
uint64_t fnv1(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h *= 1099511628211ull;
    h ^= c;
  }
  return h;
}

FileAttribute ToFileAttribute(const StatInfo& info, const std::string& path) {
  FileAttribute a;
  uint32_t m = info.Mode();
  if (info.IsDir()) {
    a.Type = NF3DIR;
  } else if (m & ModeSymlink) {
    // Character devices carry ModeDevice too, so this test must come before the one for block
    // devices.
    a.Type = NF3LNK;
  } else if (m & ModeCharDevice) {
    a.Type = NF3CHR;
  } else if (m & ModeDevice) {
    a.Type = NF3BLK;
  } else if (m & ModeSocket) {
    a.Type = NF3SOCK;
  } else if (m & ModeNamedPipe) {
    a.Type = NF3FIFO;
  } else {
    a.Type = NF3REG;
  }
  // The type travels in Type; the mode word's type flags have no place in mode3.
  a.FileMode = m & 07777;
  a.Filesize = a.Used = uint64_t(info.Size());
  // The modification time stands in for all three; access and change times are replaced below only
  // when FileInfo gives them.
  a.Atime = a.Mtime = a.Ctime = ToNFSTime(info.ModTime());
  if (const FileInfo* fi = info.Sys()) {
    a.Nlink = fi->Nlink;
    a.UID = fi->UID;
    a.GID = fi->GID;
    a.SpecData1 = fi->Major;
    a.SpecData2 = fi->Minor;
    a.Fileid = fi->Fileid;
    if (fi->Atime != Time{}) a.Atime = ToNFSTime(fi->Atime);
    if (fi->Ctime != Time{}) a.Ctime = ToNFSTime(fi->Ctime);
  } else {
    // Without a FileInfo the id depends on the path alone: it is stable across calls but changes
    // with a rename.
    a.Fileid = fnv1(path);
  }
  return a;
}

FileCacheAttribute ToCacheAttribute(const FileAttribute& a) {
  return {a.Filesize, a.Mtime, a.Ctime};
}

void WritePostOpAttrs(Writer& w, const std::optional<FileAttribute>& a) {
  w.boolean(a.has_value());
  if (a) a->write(w);
}

void WriteWcc(Writer& w, const std::optional<FileCacheAttribute>& pre,
              const std::optional<FileAttribute>& post) {
  w.boolean(pre.has_value());
  if (pre) {
    w.u64(pre->Filesize);
    w.u32(pre->Mtime.Seconds);
    w.u32(pre->Mtime.Nseconds);
    w.u32(pre->Ctime.Seconds);
    w.u32(pre->Ctime.Nseconds);
  }
  WritePostOpAttrs(w, post);
}

namespace {

// A false flag leaves out empty and reads no value, so the reader stands at the next field.
template <class T, class F>
Error readOptional(Reader& r, std::optional<T>& out, F readValue) {
  auto set = r.boolean();
  if (!set) return set.err();
  if (!*set) return {};
  auto v = readValue();
  if (!v) return v.err();
  out = *v;
  return {};
}

Error readTime(Reader& r, std::optional<Time>& out) {
  auto how = r.u32();
  if (!how) return how.err();
  if (*how == 1) {  // SET_TO_SERVER_TIME
    out = Time(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()));
  } else if (*how == 2) {  // SET_TO_CLIENT_TIME
    auto s = r.u32();
    if (!s) return s.err();
    auto ns = r.u32();
    if (!ns) return ns.err();
    out = FromNFSTime({*s, *ns});
  }
  return {};
}

}  // namespace

// The fields are read in the order they are sent; each read starts where the last one ended.
Result<SetFileAttributes> ReadSetFileAttributes(Reader& r) {
  SetFileAttributes s;
  if (Error e = readOptional(r, s.SetMode, [&] { return r.u32(); })) return e;
  if (Error e = readOptional(r, s.SetUID, [&] { return r.u32(); })) return e;
  if (Error e = readOptional(r, s.SetGID, [&] { return r.u32(); })) return e;
  if (Error e = readOptional(r, s.SetSize, [&] { return r.u64(); })) return e;
  if (Error e = readTime(r, s.SetAtime)) return e;
  if (Error e = readTime(r, s.SetMtime)) return e;
  return s;
}

namespace {

// EPERM is tested first because isPermission matches it as well. Other errors pass through
// unchanged.
Error changeFailure(const Error& e) {
  if (e.errnum() == EPERM) return statusError(NFS3ERR_PERM, e);
  if (isPermission(e)) return statusError(NFS3ERR_ACCES, e);
  return e;
}

}  // namespace

// Changes are made in the order mode, owner, size, times, and the first failure returns at once,
// leaving the earlier ones in place.
Error SetFileAttributes::Apply(Changer* changer, FileSystem& fs, const std::string& path,
                               uint32_t setID) const {
  auto st = fs.Lstat(path);
  if (!st) {
    if (isNotExist(st.err())) return statusError(NFS3ERR_NOENT, st.err());
    if (isPermission(st.err())) return statusError(NFS3ERR_ACCES, st.err());
    return {};
  }
  FileAttribute cur = ToFileAttribute(**st, path);

  // Set-id bits asked for always go to Chmod: a file system may hold them without showing them.
  const uint32_t bits = ModePerm | (setID & ModeSetID);
  // With setID 07000, a request for 04755 on a file showing 0755 compares 04755 with 0755 and
  // calls Chmod; with setID 0 it compares 0755 with 0755 and skips it.
  if (SetMode && (*SetMode & bits) != (cur.FileMode & ModePerm)) {
    if (!changer) return statusError(NFS3ERR_NOTSUPP);
    if (Error e = changer->Chmod(path, *SetMode & bits)) return changeFailure(e);
  }
  if (SetUID || SetGID) {
    // Lchown takes both ids, so one that was not sent keeps its current value.
    uint32_t uid = SetUID.value_or(cur.UID), gid = SetGID.value_or(cur.GID);
    if (uid != cur.UID || gid != cur.GID) {
      if (!changer) return statusError(NFS3ERR_NOTSUPP);
      if (Error e = changer->Lchown(path, uid, gid)) return changeFailure(e);
    }
  }
  if (SetSize) {
    if (cur.Type == NF3LNK) return statusError(NFS3ERR_NOTSUPP);
    auto f = fs.OpenFile(path, O_WRONLY | O_EXCL, 0);
    if (!f) {
      if (isPermission(f.err())) return statusError(NFS3ERR_ACCES, f.err());
      return f.err();
    }
    // A size of 2^63 or more turns negative as int64_t and is refused before Truncate sees it.
    if (int64_t(*SetSize) < 0) {
      (*f)->Close();
      return statusError(NFS3ERR_INVAL);
    }
    if (Error e = (*f)->Truncate(int64_t(*SetSize))) {
      (*f)->Close();
      return e;
    }
    if (Error e = (*f)->Close()) return e;
  }
  if (SetAtime || SetMtime) {
    Time at = SetAtime.value_or(FromNFSTime(cur.Atime));
    Time mt = SetMtime.value_or(FromNFSTime(cur.Mtime));
    // Compared in wire form, the same form cur holds its times in.
    if (ToNFSTime(at) != cur.Atime || ToNFSTime(mt) != cur.Mtime) {
      if (!changer) return statusError(NFS3ERR_NOTSUPP);
      if (Error e = changer->Chtimes(path, at, mt)) return changeFailure(e);
    }
  }
  return {};
}

}  // namespace lv::nfs
