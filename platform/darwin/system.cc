// The macOS side: connection owners from the kernel's TCP list, the system NFS client's commands
// and the kernel's mount table without waiting for busy file systems.
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/sysctl.h>
#include <sys/ucred.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "base/format.h"
#include "platform/darwin/pcblist.h"
#include "platform/platform.h"

namespace lv::platform {

namespace {

// Asks for the size first, then fetches the list. Either failure is returned in err, with no scan
// made.
pcbScan peerLookup(uint16_t client, uint16_t server) {
  size_t len = 0;
  if (::sysctlbyname("net.inet.tcp.pcblist_n", nullptr, &len, nullptr, 0) != 0) {
    pcbScan s;
    s.err = Error::sys(errno, "sysctl net.inet.tcp.pcblist_n");
    return s;
  }
  // The list can grow between the two calls, hence the slack: a reported 40000 bytes gives a
  // buffer of 40000 + 10000 + 4096 = 54096.
  std::vector<uint8_t> buf(len + len / 4 + 4096);
  len = buf.size();
  if (::sysctlbyname("net.inet.tcp.pcblist_n", buf.data(), &len, nullptr, 0) != 0) {
    pcbScan s;
    s.err = Error::sys(errno, "sysctl net.inet.tcp.pcblist_n");
    return s;
  }
  // len now holds the bytes actually written, so the unused tail of the buffer is not parsed as
  // records.
  return darwin::scanPCBList({buf.data(), len}, client, server);
}

Result<std::vector<mountEntry>> mountTable() {
  int n = ::getfsstat(nullptr, 0, MNT_NOWAIT);
  if (n < 0) return Error::sys(errno, "getfsstat");
  // Eight spare entries leave room for file systems mounted between the two calls; the second
  // call's count bounds the loop below.
  std::vector<struct statfs> st(static_cast<size_t>(n) + 8);
  n = ::getfsstat(st.data(), static_cast<int>(st.size() * sizeof(struct statfs)), MNT_NOWAIT);
  if (n < 0) return Error::sys(errno, "getfsstat");
  std::vector<mountEntry> out;
  for (int i = 0; i < n; i++) out.push_back({st[i].f_mntonname, st[i].f_fstypename});
  return out;
}

}  // namespace

hostOps native() { return {runCommand, peerLookup, mountTable}; }

// One port serves both protocols, so port and mountport are equal. Minimum and maximum attribute
// cache times are also equal, which fixes the lifetime: ttl = 5 gives acregmin=5,acregmax=5 and
// the same for directories.
std::string mountOptions(uint16_t port, int64_t ttl) {
  const std::string p = std::to_string(port), t = std::to_string(ttl);
  return "vers=3,tcp,port=" + p + ",mountport=" + p +
         ",noresvport,nodev,nosuid,locallocks,hard,intr,rsize=262144,wsize=1048576,readahead=2,"
         "dsize=65536" +
         ",acregmin=" + t + ",acregmax=" + t + ",acdirmin=" + t + ",acdirmax=" + t;
}

// Each element is one argument of the program, so a mount point with spaces needs no quoting.
std::vector<std::string> mountCommand(const nfsMountArgs& a) {
  return {"/sbin/mount_nfs", "-o", mountOptions(a.port, a.ttlSecs), a.server, a.mountPoint};
}

std::vector<std::string> umountCommand(const std::string& mountPoint) {
  return {"/sbin/umount", mountPoint};
}

Error mountFailure(const cmdResult& r) {
  std::string out(r.output);
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.front()))) out.erase(0, 1);
  return Error::msg(strf("mount_nfs: %v: %s", r.err, out));
}

// False also covers a mount command that failed, so it does not prove that nothing is mounted.
// resolved has to be spelled as the mount listing prints it.
bool nfsMounted(const hostOps& h, const std::string& resolved) {
  auto r = h.run({"/sbin/mount", "-t", "nfs"});
  if (r.err) return false;
  return darwin::mountListShows(r.output, resolved);
}

}  // namespace lv::platform
