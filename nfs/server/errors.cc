/*
 * Turns errors into what the NFS client receives and back into something callers can test. A local
 * error number is looked up in one table, wrapped with its cause in an NFSStatusError, and at
 * reply time a formatter picks the detail whose MarshalBinary() gives the reply bytes. The cause
 * chain is kept throughout, so errnoOf() and the tests built on it still work after a status has
 * been added. errFormatterWithBody() adds the bytes that a procedure's failure reply carries after
 * the status.
 */
#include "nfs/server/errors.h"

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "nfs/server/xdr.h"

namespace lv::nfs {

namespace {

struct ErrnoStatus {
  int errnum;
  uint32_t status;
};

// Keyed by symbolic names: the numbers are the host's.
constexpr ErrnoStatus kErrnoTable[] = {
    {EPERM, NFS3ERR_PERM},       {ENOENT, NFS3ERR_NOENT},   {EIO, NFS3ERR_IO},
    {ENXIO, NFS3ERR_NXIO},       {EACCES, NFS3ERR_ACCES},   {EEXIST, NFS3ERR_EXIST},
    {EXDEV, NFS3ERR_XDEV},       {ENODEV, NFS3ERR_NODEV},   {ENOTDIR, NFS3ERR_NOTDIR},
    {EISDIR, NFS3ERR_ISDIR},     {EINVAL, NFS3ERR_INVAL},   {EFBIG, NFS3ERR_FBIG},
    {ENOSPC, NFS3ERR_NOSPC},     {EROFS, NFS3ERR_ROFS},     {ENAMETOOLONG, NFS3ERR_NAMETOOLONG},
    {ENOTEMPTY, NFS3ERR_NOTEMPTY}, {EDQUOT, NFS3ERR_DQUOT}, {ESTALE, NFS3ERR_STALE},
    {ENOTSUP, NFS3ERR_NOTSUPP},
};

// Big-endian, as XDR requires whatever the host order: 10001 (0x2711) becomes 00 00 27 11.
std::vector<uint8_t> be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

}  // namespace

std::vector<uint8_t> AuthError::MarshalBinary() const { return be32(AuthStat); }

std::string AuthError::text() const {
  switch (AuthStat) {
    case AUTH_OK: return "rpc: auth ok";
    case AUTH_BADCRED: return "rpc: bad credential";
    case AUTH_REJECTEDCRED: return "rpc: credential rejected";
    case AUTH_BADVERF: return "rpc: bad verifier";
    case AUTH_REJECTEDVERF: return "rpc: verifier rejected";
    case AUTH_TOOWEAK: return "rpc: credential too weak";
    default: return strf("rpc: auth error %d", AuthStat);
  }
}

// Code() is Success for these errors: the RPC call itself worked, and the failure travels as the
// first word of the result.
std::vector<uint8_t> NFSStatusError::MarshalBinary() const { return be32(NFSStatus); }

std::string NFSStatusError::text() const {
  std::string s = statusText(NFSStatus);
  if (WrappedErr) s += ": " + WrappedErr.text();
  return s;
}

// The status comes first, then the body unchanged. With NFS3ERR_NOENT and eight zero bytes the
// result is 00 00 00 02 followed by the eight zeros, 12 bytes in all.
std::vector<uint8_t> StatusErrorWithBody::MarshalBinary() const {
  std::vector<uint8_t> out(4 + Body.size());
  auto st = be32(NFSStatus);
  std::copy(st.begin(), st.end(), out.begin());
  std::copy(Body.begin(), Body.end(), out.begin() + 4);
  return out;
}

std::string statusText(uint32_t s) {
  switch (s) {
    case NFS3_OK: return "NFS3_OK";
    case NFS3ERR_PERM: return "NFS3ERR_PERM";
    case NFS3ERR_NOENT: return "NFS3ERR_NOENT";
    case NFS3ERR_IO: return "NFS3ERR_IO";
    case NFS3ERR_NXIO: return "NFS3ERR_NXIO";
    case NFS3ERR_ACCES: return "NFS3ERR_ACCES";
    case NFS3ERR_EXIST: return "NFS3ERR_EXIST";
    case NFS3ERR_XDEV: return "NFS3ERR_XDEV";
    case NFS3ERR_NODEV: return "NFS3ERR_NODEV";
    case NFS3ERR_NOTDIR: return "NFS3ERR_NOTDIR";
    case NFS3ERR_ISDIR: return "NFS3ERR_ISDIR";
    case NFS3ERR_INVAL: return "NFS3ERR_INVAL";
    case NFS3ERR_FBIG: return "NFS3ERR_FBIG";
    case NFS3ERR_NOSPC: return "NFS3ERR_NOSPC";
    case NFS3ERR_ROFS: return "NFS3ERR_ROFS";
    case NFS3ERR_MLINK: return "NFS3ERR_MLINK";
    case NFS3ERR_NAMETOOLONG: return "NFS3ERR_NAMETOOLONG";
    case NFS3ERR_NOTEMPTY: return "NFS3ERR_NOTEMPTY";
    case NFS3ERR_DQUOT: return "NFS3ERR_DQUOT";
    case NFS3ERR_STALE: return "NFS3ERR_STALE";
    case NFS3ERR_REMOTE: return "NFS3ERR_REMOTE";
    case NFS3ERR_BADHANDLE: return "NFS3ERR_BADHANDLE";
    case NFS3ERR_NOT_SYNC: return "NFS3ERR_NOT_SYNC";
    case NFS3ERR_BAD_COOKIE: return "NFS3ERR_BAD_COOKIE";
    case NFS3ERR_NOTSUPP: return "NFS3ERR_NOTSUPP";
    case NFS3ERR_TOOSMALL: return "NFS3ERR_TOOSMALL";
    case NFS3ERR_SERVERFAULT: return "NFS3ERR_SERVERFAULT";
    case NFS3ERR_BADTYPE: return "NFS3ERR_BADTYPE";
    case NFS3ERR_JUKEBOX: return "NFS3ERR_JUKEBOX";
    default: return strf("NFS3ERR_%d", s);
  }
}

lv::Error statusError(uint32_t status, lv::Error cause) {
  return lv::Error::detail(std::make_shared<NFSStatusError>(status, std::move(cause)));
}

// The result is wider than a status so that -1 cannot collide with any uint32_t value.
int64_t statusOf(const lv::Error& e) {
  auto* s = e.find<NFSStatusError>();
  return s ? int64_t(s->NFSStatus) : -1;
}

// A number on the error itself wins; otherwise the search recurses into the cause of the
// NFSStatusError found, so nested statuses are followed until a number turns up or the chain ends.
int errnoOf(const lv::Error& e) {
  if (int n = e.errnum()) return n;
  if (auto* s = e.find<NFSStatusError>()) return errnoOf(s->WrappedErr);
  return 0;
}

bool isNotExist(const lv::Error& e) { return errnoOf(e) == ENOENT; }
bool isExist(const lv::Error& e) {
  int n = errnoOf(e);
  return n == EEXIST || n == ENOTEMPTY;
}
bool isPermission(const lv::Error& e) {
  int n = errnoOf(e);
  return n == EACCES || n == EPERM;
}

uint32_t statusForErrno(int errnum) {
  if (errnum == 0) return 0;
  for (const auto& m : kErrnoTable) {
    if (m.errnum == errnum) return m.status;
  }
  // Zero means "no mapping" here, not success; refineStatus() depends on that to leave an error
  // alone.
  return 0;
}

// Replaces a vague status by the one its errno implies: NFS3ERR_IO caused by ENOSPC becomes
// NFS3ERR_NOSPC. An error without an RPCError gains a status if its errno is in the table.
lv::Error refineStatus(const lv::Error& e) {
  if (!e) return e;
  uint32_t mapped = statusForErrno(errnoOf(e));
  if (mapped == 0) return e;
  const RPCError* r = e.find<RPCError>();
  if (r) {
    auto* s = dynamic_cast<const NFSStatusError*>(r);
    // Other RPC errors, such as AuthError, are answers at the RPC level and must not turn into an
    // NFS status.
    if (!s) return e;
    // Only these three general statuses give way. A specific one, such as NFS3ERR_NOTDIR, was
    // chosen deliberately and stays even when the cause maps elsewhere.
    if (s->NFSStatus != NFS3ERR_IO && s->NFSStatus != NFS3ERR_ACCES &&
        s->NFSStatus != NFS3ERR_SERVERFAULT) {
      return e;
    }
  }
  // The whole old error becomes the cause, so its text and errno stay reachable.
  return statusError(mapped, e);
}

// Only the space, quota and size errors keep their own status; EACCES, for example, or an error
// without a number gives NFS3ERR_IO.
uint32_t statusFromWriteError(const lv::Error& e) {
  if (!e) return NFS3_OK;
  int n = errnoOf(e);
  if (n == ENOSPC) return NFS3ERR_NOSPC;
  if (n == EDQUOT) return NFS3ERR_DQUOT;
  if (n == EFBIG) return NFS3ERR_FBIG;
  return NFS3ERR_IO;
}

std::shared_ptr<const RPCError> basicErrorFormatter(const lv::Error& e) {
  if (auto* r = e.find<RPCError>()) {
    // The detail lives as long as any copy of the error; keep the error alive with it.
    return std::shared_ptr<const RPCError>(std::make_shared<lv::Error>(e), r);
  }
  // An error that knows no reply of its own is answered as an RPC system error, with no result
  // bytes.
  return std::make_shared<ResponseCodeSystemError>();
}

// The formatter owns its copy of the body, so it may outlive the caller's vector. Errors without
// an NFS status go to basicErrorFormatter() and get no body.
ErrorFormatter errFormatterWithBody(std::vector<uint8_t> body) {
  return [body = std::move(body)](const lv::Error& e) -> std::shared_ptr<const RPCError> {
    if (auto* s = e.find<NFSStatusError>()) {
      return std::make_shared<StatusErrorWithBody>(s->NFSStatus, s->WrappedErr, body);
    }
    return basicErrorFormatter(e);
  };
}

}  // namespace lv::nfs
