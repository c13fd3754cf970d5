/*
 * Sorts incoming connections by who owns the client end, then limits which of the unprovable ones
 * may mount. Accept looks up the port pair, closes what it refuses and records the standing of
 * what it admits, which unlisted() reads back by descriptor. The gate works per attempt: begin()
 * opens it, admit() lets one key through after a hold, end() shuts it. A second key burns it for
 * the rest of its life.
 */
#include "nfs/frontend/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"

namespace lv::nfsfe {

namespace {

constexpr const char* kBurnReason =
    "a second unlisted connection asked to mount in one attempt: session burned";

bool tcpAddr(int fd, bool peer, sockaddr_storage* sa) {
  socklen_t l = sizeof *sa;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(sa), &l)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(sa), &l);
  if (rc != 0) return false;
  int type = 0;
  socklen_t tl = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) return false;
  return sa->ss_family == AF_INET || sa->ss_family == AF_INET6;
}

bool loopback(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&sa);
    return (ntohl(s->sin_addr.s_addr) >> 24) == 127;
  }
  auto* s = reinterpret_cast<const sockaddr_in6*>(&sa);
  if (IN6_IS_ADDR_LOOPBACK(&s->sin6_addr)) return true;
  return IN6_IS_ADDR_V4MAPPED(&s->sin6_addr) && s->sin6_addr.s6_addr[12] == 127;
}

uint16_t portOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
}

}  // namespace

Result<int> ownerListener::Accept() {
  for (;;) {
    auto fd = inner_.Accept();
    // Only a failure of the inner listener ends the loop without a connection; a refused peer is
    // closed and the next one awaited.
    if (!fd) return fd;
    sockaddr_storage remote{}, local{};
    if (!tcpAddr(*fd, true, &remote) || !tcpAddr(*fd, false, &local) || !loopback(remote)) {
      ::close(*fd);
      continue;
    }
    const uint16_t rport = portOf(remote), lport = portOf(local);
    // Looked up before mu_ is taken, so a slow scan does not hold up unlisted().
    platform::pcbScan s = lookup_(rport, lport);
    if (s.state == platform::peerListed && (s.uid == owner_ || s.uid == 0)) {
      std::lock_guard lk(mu_);
      // Assignment replaces the entry of an earlier connection that had the same descriptor
      // number, so its standing is not inherited.
      standing_[*fd] = peerConn{*fd, false};
      return fd;
    }
    if (s.state == platform::peerUnlisted) {
      logf("mount-diag: accepted unlisted peer client=%d server=%d (%s)", rport, lport, s.text());
      std::lock_guard lk(mu_);
      standing_[*fd] = peerConn{*fd, true};
      return fd;
    }
    logf("mount-diag: refused peer client=%d server=%d (%s)", rport, lport, s.text());
    logf("nfs: refused a connection from port %d (uid %d, known %v)", rport, s.uid,
         s.state == platform::peerListed);
    ::close(*fd);
  }
}

bool ownerListener::unlisted(int fd) const {
  std::lock_guard lk(mu_);
  auto it = standing_.find(fd);
  return it != standing_.end() && it->second.unlisted;
}

void mountGate::begin() {
  std::lock_guard lk(mu);
  open = true;
  // Each attempt chooses its first key anew, but burned is left alone.
  hasFirst = false;
  first = 0;
}

void mountGate::end() {
  std::lock_guard lk(mu);
  open = false;
}

bool mountGate::isBurned() const {
  std::lock_guard lk(mu);
  return burned;
}

mountGate::verdict mountGate::admit(uintptr_t key) {
  {
    std::lock_guard lk(mu);
    if (burned) return {false, "session burned"};
    if (!open) return {false, "no mount_nfs of ours is running"};
    if (!hasFirst) {
      hasFirst = true;
      first = key;
    } else if (first != key) {
      burned = true;
      return {false, kBurnReason};
    }
  }
  // The lock is not held during the wait, so a rival can get in. If key A asks at 0 ms and B at
  // 200 ms, B burns the session and is refused at once; A wakes at 500 ms, finds burned set and is
  // refused too.
  std::this_thread::sleep_for(hold);
  std::lock_guard lk(mu);
  if (burned) return {false, kBurnReason};
  return {true, "first unlisted mount request of this attempt"};
}

}  // namespace lv::nfsfe
