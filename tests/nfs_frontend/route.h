// The NFS route against the local drive service, with libnfs playing the system's NFS client:
// the injected mount command mounts the export with libnfs in this process and keeps a mount
// list of its own, which tests change to play an unmount from outside.
#pragma once

#include <gtest/gtest.h>

extern "C" {
#include <nfsc/libnfs.h>
}

#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/rand.h"
#include "nfs/frontend/serve.h"
#include "platform/platform.h"
#include "tests/fsops/stack.h"

namespace lv::nfsfetest {

inline std::string exportUrl(uint16_t port, const std::string& exp) {
  const std::string p = std::to_string(port);
  return "nfs://127.0.0.1" + exp + "?nfsport=" + p + "&mountport=" + p +
         "&version=3&auto-traverse-mounts=0&dircache=0";
}

// A mounted libnfs context, or null with the reason in err.
inline nfs_context* libnfsMount(uint16_t port, const std::string& exp, std::string* err) {
  nfs_context* n = nfs_init_context();
  nfs_set_autoreconnect(n, -1);
  nfs_url* u = nfs_parse_url_dir(n, exportUrl(port, exp).c_str());
  if (!u) {
    *err = nfs_get_error(n);
    nfs_destroy_context(n);
    return nullptr;
  }
  int rc = nfs_mount(n, u->server, u->path);
  nfs_destroy_url(u);
  if (rc != 0) {
    *err = nfs_get_error(n);
    nfs_destroy_context(n);
    return nullptr;
  }
  return n;
}

// The system's side of the route as tests play it.
struct fakeHost {
  std::mutex mu;  // guards everything below
  std::vector<platform::mountEntry> list{{"/", "ext4"}};
  std::map<std::string, nfs_context*> clients;  // by mount point
  std::function<platform::pcbScan(uint16_t, uint16_t)> peer = platform::native().peer;
  // Replaces the libnfs mount when set.
  std::function<platform::cmdResult(uint16_t port, const std::string& exp)> onMount;
  int mounts = 0, umounts = 0;

  ~fakeHost() {
    for (auto& [k, c] : clients) nfs_destroy_context(c);
  }
  nfs_context* client(const std::string& mp) {
    std::lock_guard lk(mu);
    auto it = clients.find(mp);
    return it == clients.end() ? nullptr : it->second;
  }
  // The kernel drops the mount without our command.
  void unmountedOutside(const std::string& mp) {
    std::lock_guard lk(mu);
    std::erase_if(list, [&](auto& e) { return e.on == nfsfe::resolvedMount(mp); });
    if (auto it = clients.find(mp); it != clients.end()) {
      nfs_destroy_context(it->second);
      clients.erase(it);
    }
  }
  platform::cmdResult run(const std::vector<std::string>& argv) {
    const std::string& cmd = argv.at(0);
    const std::string mp = argv.back();
    if (cmd.ends_with("umount")) {
      std::lock_guard lk(mu);
      umounts++;
      std::erase_if(list, [&](auto& e) { return e.on == nfsfe::resolvedMount(mp); });
      if (auto it = clients.find(mp); it != clients.end()) {
        nfs_destroy_context(it->second);
        clients.erase(it);
      }
      return {};
    }
    // mount ... -o OPTIONS 127.0.0.1:/EXPORT MOUNTPOINT
    const std::string& opts = argv.at(argv.size() - 3);
    const std::string& server = argv.at(argv.size() - 2);
    uint16_t port = static_cast<uint16_t>(std::stoi(opts.substr(opts.find("port=") + 5)));
    std::string exp = server.substr(server.find(':') + 1);
    {
      std::lock_guard lk(mu);
      mounts++;
    }
    if (onMount) return onMount(port, exp);
    std::string err;
    nfs_context* c = libnfsMount(port, exp, &err);
    if (!c) return {Error::msg("exit status 32"), "mount.nfs: " + err + "\n"};
    std::lock_guard lk(mu);
    clients[mp] = c;
    list.push_back({nfsfe::resolvedMount(mp), "nfs"});
    return {};
  }
  platform::hostOps ops() {
    platform::hostOps o;
    o.run = [this](const std::vector<std::string>& argv) { return run(argv); };
    o.peer = [this](uint16_t c, uint16_t s) {
      std::function<platform::pcbScan(uint16_t, uint16_t)> p;
      {
        std::lock_guard lk(mu);
        p = peer;
      }
      return p(c, s);
    };
    o.mounts = [this]() -> Result<std::vector<platform::mountEntry>> {
      std::lock_guard lk(mu);
      return list;
    };
    return o;
  }
};

// A peer lookup that finds every connection only from the server's side.
inline platform::pcbScan unlistedPeer(uint16_t, uint16_t) {
  platform::pcbScan s;
  s.state = platform::peerUnlisted;
  s.serverSide = 1;
  return s;
}

}  // namespace lv::nfsfetest
