// Admission of local peers. ownerListener admits, at accept, only loopback TCP connections whose
// client end belongs to the mount owner or to root, as the kernel's connection list shows; a
// connection the list shows only from the server's side is admitted as "unlisted" and may mount
// only through the mountGate, while our own mount command runs, one per attempt.
//
// The standing of each accepted connection is kept by descriptor until the next accept of that
// descriptor number (the server's Conn closes it only when the connection is done).
// Thread-safe: the gate's mu and the standing table's mutex are leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "nfs/server/server.h"
#include "platform/platform.h"

namespace lv::nfsfe {

// One accepted connection and its standing.
struct peerConn {
  int fd = -1;
  bool unlisted = false;
};

class ownerListener : public nfs::Listener {
 public:
  using lookupFn = std::function<platform::pcbScan(uint16_t client, uint16_t server)>;
  ownerListener(nfs::Listener& inner, uint32_t owner, lookupFn lookup)
      : inner_(inner), owner_(owner), lookup_(std::move(lookup)) {}
  Result<int> Accept() override;
  void Close() override { inner_.Close(); }
  // Whether the connection on fd was admitted as unlisted.
  bool unlisted(int fd) const;

 private:
  nfs::Listener& inner_;
  const uint32_t owner_;
  const lookupFn lookup_;
  mutable std::mutex mu_;  // guards standing_
  std::unordered_map<int, peerConn> standing_;
};

class mountGate {
 public:
  explicit mountGate(std::chrono::milliseconds hold = std::chrono::milliseconds(500))
      : hold(hold) {}
  void begin();
  void end();
  bool isBurned() const;
  struct verdict {
    bool admitted = false;
    std::string reason;
  };
  // key names the connection asking (any value unique while it lives).
  verdict admit(uintptr_t key);

 private:
  mutable std::mutex mu;  // guards open, first, hasFirst, burned
  bool open = false;
  bool hasFirst = false;
  uintptr_t first = 0;
  bool burned = false;
  const std::chrono::milliseconds hold;
};

inline bool isBurned(const mountGate* g) { return g && g->isBurned(); }

}  // namespace lv::nfsfe
