// ONC RPC (RFC 5531) call headers and record marking: what a call looks like on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "nfs/server/xdr.h"

namespace lv::nfs {

constexpr uint32_t kProgNFS = 100003;
constexpr uint32_t kProgMount = 100005;
constexpr uint32_t kLastFragment = 0x80000000u;
constexpr uint32_t kMinCallSize = 40;  // smallest call: xid .. verifier with empty auth bodies

struct OpaqueAuth {
  uint32_t Flavor = 0;
  std::vector<uint8_t> Body;
};

struct CallHeader {
  uint32_t Rpcvers = 0;
  uint32_t Prog = 0;
  uint32_t Vers = 0;
  uint32_t Proc = 0;
  OpaqueAuth Cred;
  OpaqueAuth Verf;
};

// Largest credential or verifier body RFC 5531 allows.
constexpr uint32_t kMaxAuthBody = 400;

// Reads the record mark and the call header. On success `body` is limited to the rest of the
// fragment. End of input at the record mark gives an isEndOfInput() error.
struct CallStart {
  uint32_t xid = 0;
  CallHeader header;
  uint64_t bodyLen = 0;  // bytes of the fragment after the header
};
Result<CallStart> readCallStart(ByteSource& src, Reader& fragment);

// "RPC #%d (nfs.%s)" and the like, for logs.
std::string describeCall(uint32_t xid, const CallHeader& h);
std::string nfsProcName(uint32_t proc);
std::string mountProcName(uint32_t proc);

}  // namespace lv::nfs
