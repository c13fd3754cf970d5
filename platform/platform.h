// What the NFS route needs from the operating system, behind one small interface: the owner of
// the client end of a loopback TCP connection, the commands that mount and unmount an NFS export
// and list NFS mounts, and the kernel's list of mounted file systems. native() is this system's;
// tests put their own runner, peer lookup or mount list in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace lv::platform {

enum peerState : int { peerUnknown = 0, peerListed = 1, peerUnlisted = 2 };
std::string peerStateText(int s);

// One scan of the kernel's connection list for one connection.
struct pcbScan {
  int state = peerUnknown;
  uint32_t uid = 0;      // owner of the client end when listed
  int64_t bytes = 0;     // length of the list read
  int endpoints = 0;     // connection records seen
  int owners = 0;        // socket (owner) records seen
  int serverSide = 0;    // records showing this connection from the server's side
  bool badFrame = false;
  Error err;             // the list could not be read
  std::string text() const;
};

struct cmdResult {
  Error err;           // failed to start, or a non-zero exit
  std::string output;  // standard output and error together
};

struct mountEntry {
  std::string on;      // mount point
  std::string fstype;  // "nfs", ...
};

struct nfsMountArgs {
  uint16_t port = 0;
  int64_t ttlSecs = 1;     // attribute cache time, whole seconds, at least 1
  std::string server;      // "127.0.0.1:" + export path
  std::string mountPoint;
};

struct hostOps {
  std::function<cmdResult(const std::vector<std::string>& argv)> run;
  std::function<pcbScan(uint16_t clientPort, uint16_t serverPort)> peer;
  // The kernel's list of mounted file systems.
  std::function<Result<std::vector<mountEntry>>()> mounts;
};

// This system's ops: real commands, the kernel's connection list and mount table.
hostOps native();

// The command lines of this system.
std::vector<std::string> mountCommand(const nfsMountArgs& a);
std::vector<std::string> umountCommand(const std::string& mountPoint);
// The option string of the system mount.
std::string mountOptions(uint16_t port, int64_t ttlSecs);
// The mount command's failure as the user should read it (with a hint where this system's NFS
// client is missing).
Error mountFailure(const cmdResult& r);

// The export is mounted at resolved (the path through resolvedMount) as this system lists it.
bool nfsMounted(const hostOps& h, const std::string& resolved);

// Runs argv without a shell, standard input empty, output collected.
cmdResult runCommand(const std::vector<std::string>& argv);

}  // namespace lv::platform
