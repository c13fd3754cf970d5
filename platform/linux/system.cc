// The Linux side: connection owners from the kernel's socket diagnostics (netlink inet_diag,
// which reports the owning uid), /proc/net/tcp when netlink is refused; the mount through
// mount(8) with the route's options in the Linux NFS client's terms; the mount table from
// /proc/self/mountinfo.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/fileio.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/linux/tables.h"
#include "platform/platform.h"

namespace lv::platform {

namespace {

// Every IPv4 TCP socket through inet_diag; an error when netlink refuses.
Result<std::vector<linuxos::tcpRow>> diagRows(int64_t* bytes) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Error::sys(errno, "netlink socket");
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 r;
  } req{};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // NLM_F_DUMP asks for the whole socket table, so the answer is a run of messages spread over as
  // many datagrams as it takes, closed by NLMSG_DONE.
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  // All state bits set, so sockets are listed whatever their TCP state, listening and closing ones
  // included.
  req.r.idiag_states = ~0u;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return Error::sys(e, "netlink send");
  }
  std::vector<linuxos::tcpRow> rows;
  // Aligned because the received bytes are read in place through nlmsghdr pointers. Each recv
  // overwrites the previous datagram, so rows are copied out before the next one.
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::sys(e, "netlink recv");
    }
    *bytes += n;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return rows;
      }
      // The kernel's refusal arrives as a message, not as a failed recv. It carries a negative
      // errno, hence the sign change below.
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        ::close(fd);
        return Error::sys(-e->error, "inet_diag");
      }
      // A message too short to hold an inet_diag_msg is skipped before its fields are read.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      linuxos::tcpRow r;
      // Addresses and ports arrive in network byte order and tcpRow keeps host order. An IPv4
      // address fills only the first of the four address words. The uid is already in host order.
      r.localAddr = ntohl(m->id.idiag_src[0]);
      r.remoteAddr = ntohl(m->id.idiag_dst[0]);
      r.localPort = ntohs(m->id.idiag_sport);
      r.remotePort = ntohs(m->id.idiag_dport);
      r.uid = m->idiag_uid;
      rows.push_back(r);
    }
    if (n == 0) break;
  }
  ::close(fd);
  return rows;
}

// Asks netlink first and drops its error, since the text table can still answer. Only when both
// sources fail does the result carry err, with state left at peerUnknown.
pcbScan peerLookup(uint16_t client, uint16_t server) {
  int64_t bytes = 0;
  auto rows = diagRows(&bytes);
  if (rows) {
    pcbScan s = linuxos::scanRows(*rows, client, server);
    s.bytes = bytes;
    return s;
  }
  auto read = readFile("/proc/net/tcp");
  pcbScan s;
  if (!read) {
    s.err = read.err();
    return s;
  }
  const std::string& text = *read;
  bool anomaly = false;
  s = linuxos::scanRows(linuxos::parseProcTcp(text, &anomaly), client, server);
  s.bytes = static_cast<int64_t>(text.size());
  // Set after the scan, because assigning the result of scanRows replaces the whole of s.
  s.badFrame = anomaly;
  return s;
}

Result<std::vector<mountEntry>> mountTable() {
  auto text = readFile("/proc/self/mountinfo");
  if (!text) return text.err();
  return linuxos::parseMountinfo(*text);
}

}  // namespace

hostOps native() { return {runCommand, peerLookup, mountTable}; }

// Port 2049 and ttl 1 give "port=2049,mountport=2049" and "actimeo=1". Naming both ports spares
// the client a portmapper query, and one number serves both because MOUNT and NFS share a
// listener.
std::string mountOptions(uint16_t port, int64_t ttl) {
  const std::string p = std::to_string(port), t = std::to_string(ttl);
  return "vers=3,tcp,port=" + p + ",mountport=" + p + ",mountproto=tcp,nolock,hard,nodev,nosuid" +
         ",rsize=262144,wsize=1048576,actimeo=" + t;
}

std::vector<std::string> mountCommand(const nfsMountArgs& a) {
  return {"/bin/mount", "-t", "nfs", "-o", mountOptions(a.port, a.ttlSecs), a.server,
          a.mountPoint};
}

std::vector<std::string> umountCommand(const std::string& mountPoint) {
  return {"/bin/umount", mountPoint};
}

Error mountFailure(const cmdResult& r) {
  const std::string out(trimSpace(r.output));
  Error e = Error::msg(strf("mount_nfs: %v: %s", r.err, out));
  bool noClient = false;
  if (auto fss = readFile("/proc/filesystems")) {
    bool seen = false;
    std::string_view rest = *fss;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      // Matches the whole name: "nodev\tnfs" has a tab at size - 4 and counts, while "nodev\tnfsd"
      // does not end in "nfs". The size test comes first so that a bare "nfs" is not indexed
      // before its start.
      if (endsWith(line, "nfs") && (line.size() == 3 || line[line.size() - 4] == '\t')) seen = true;
    }
    noClient = !seen;
  }
  // If /proc/filesystems cannot be read, noClient stays false and the mount command's own words
  // decide.
  if (noClient || out.find("unknown filesystem type") != std::string::npos ||
      out.find("No such device") != std::string::npos) {
    return Error::msg(e.text() +
                      " (this kernel has no NFS client; mount through FUSE with -nfs=false)");
  }
  return e;
}

// An unreadable mount table counts as not mounted. The paths are compared as exact strings, so
// resolved must be spelled as the kernel lists it.
bool nfsMounted(const hostOps& h, const std::string& resolved) {
  auto m = h.mounts();
  if (!m) return false;
  for (auto& e : *m) {
    if (e.on == resolved && (e.fstype == "nfs" || e.fstype == "nfs4")) return true;
  }
  return false;
}

}  // namespace lv::platform
