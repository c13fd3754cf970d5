// Errors that know their RPC reply, the NFS status codes, and the mapping of local error numbers
// to NFS statuses (one table). An NFSStatusError keeps its cause: errnoOf() and the not-exist /
// exists / permission tests look through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace lv::nfs {

// nfsstat3 (RFC 1813).
enum : uint32_t {
  NFS3_OK = 0,
  NFS3ERR_PERM = 1,
  NFS3ERR_NOENT = 2,
  NFS3ERR_IO = 5,
  NFS3ERR_NXIO = 6,
  NFS3ERR_ACCES = 13,
  NFS3ERR_EXIST = 17,
  NFS3ERR_XDEV = 18,
  NFS3ERR_NODEV = 19,
  NFS3ERR_NOTDIR = 20,
  NFS3ERR_ISDIR = 21,
  NFS3ERR_INVAL = 22,
  NFS3ERR_FBIG = 27,
  NFS3ERR_NOSPC = 28,
  NFS3ERR_ROFS = 30,
  NFS3ERR_MLINK = 31,
  NFS3ERR_NAMETOOLONG = 63,
  NFS3ERR_NOTEMPTY = 66,
  NFS3ERR_DQUOT = 69,
  NFS3ERR_STALE = 70,
  NFS3ERR_REMOTE = 71,
  NFS3ERR_BADHANDLE = 10001,
  NFS3ERR_NOT_SYNC = 10002,
  NFS3ERR_BAD_COOKIE = 10003,
  NFS3ERR_NOTSUPP = 10004,
  NFS3ERR_TOOSMALL = 10005,
  NFS3ERR_SERVERFAULT = 10006,
  NFS3ERR_BADTYPE = 10007,
  NFS3ERR_JUKEBOX = 10008,
};

// The server's internal reply codes.
enum class ResponseCode {
  Success,
  ProgUnavailable,
  ProcUnavailable,
  GarbageArgs,
  SystemError,
  RPCMismatch,
  AuthError,
};

// auth_stat (RFC 5531).
enum : uint32_t { AUTH_OK = 0, AUTH_BADCRED = 1, AUTH_REJECTEDCRED = 2, AUTH_BADVERF = 3,
                  AUTH_REJECTEDVERF = 4, AUTH_TOOWEAK = 5 };

// An error that knows its reply. Found in an lv::Error with find<RPCError>().
struct RPCError : ErrorDetail {
  virtual ResponseCode Code() const = 0;
  virtual std::vector<uint8_t> MarshalBinary() const = 0;
  std::string Error() const { return text(); }
};

struct AuthError : RPCError {
  explicit AuthError(uint32_t s) : AuthStat(s) {}
  uint32_t AuthStat;
  ResponseCode Code() const override { return ResponseCode::AuthError; }
  std::vector<uint8_t> MarshalBinary() const override;
  std::string text() const override;
};

struct ResponseCodeProcUnavailableError : RPCError {
  ResponseCode Code() const override { return ResponseCode::ProcUnavailable; }
  std::vector<uint8_t> MarshalBinary() const override { return {}; }
  std::string text() const override { return "The requested procedure is unexported"; }
};

struct ResponseCodeSystemError : RPCError {
  ResponseCode Code() const override { return ResponseCode::SystemError; }
  std::vector<uint8_t> MarshalBinary() const override { return {}; }
  std::string text() const override { return "memory allocation failure"; }
};

struct NFSStatusError : RPCError {
  NFSStatusError(uint32_t s, lv::Error cause) : NFSStatus(s), WrappedErr(std::move(cause)) {}
  uint32_t NFSStatus;
  lv::Error WrappedErr;  // may be empty
  ResponseCode Code() const override { return ResponseCode::Success; }
  std::vector<uint8_t> MarshalBinary() const override;
  std::string text() const override;
};

struct StatusErrorWithBody : NFSStatusError {
  StatusErrorWithBody(uint32_t s, lv::Error cause, std::vector<uint8_t> body)
      : NFSStatusError(s, std::move(cause)), Body(std::move(body)) {}
  std::vector<uint8_t> Body;
  std::vector<uint8_t> MarshalBinary() const override;
};

// Short name of an NFS status ("NFS3ERR_NOENT"); "NFS3ERR_<n>" for an unknown one.
std::string statusText(uint32_t status);

// An lv::Error holding an NFSStatusError with the given status and cause.
lv::Error statusError(uint32_t status, lv::Error cause = {});
// The NFS status an error answers with, or -1 when it holds no NFSStatusError.
int64_t statusOf(const lv::Error& e);

// First error number down the chain, looking through NFSStatusError causes; 0 when none.
int errnoOf(const lv::Error& e);
bool isNotExist(const lv::Error& e);    // ENOENT
bool isExist(const lv::Error& e);       // EEXIST, ENOTEMPTY
bool isPermission(const lv::Error& e);  // EACCES, EPERM

// The NFS status for a local error number, or 0 when the table has none.
uint32_t statusForErrno(int errnum);

lv::Error refineStatus(const lv::Error& e);
uint32_t statusFromWriteError(const lv::Error& e);

using ErrorFormatter = std::function<std::shared_ptr<const RPCError>(const lv::Error&)>;
std::shared_ptr<const RPCError> basicErrorFormatter(const lv::Error& e);
ErrorFormatter errFormatterWithBody(std::vector<uint8_t> body);

}  // namespace lv::nfs
