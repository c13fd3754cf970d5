// Whole-file writes and reads through a libnfs context, for the tests of the route.
#pragma once

#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>
#include <nfsc/libnfs.h>

namespace lv::nfsfetest {

// Creates path with content; with commit, asks the server to make it durable before the close.
inline ::testing::AssertionResult nfsPut(nfs_context* nfs, const std::string& path,
                                         const std::string& content, bool commit) {
  nfsfh* fh = nullptr;
  if (nfs_creat(nfs, path.c_str(), 0644, &fh) != 0) {
    return ::testing::AssertionFailure() << "create " << path << ": " << nfs_get_error(nfs);
  }
  if (nfs_pwrite(nfs, fh, 0, content.size(), const_cast<char*>(content.data())) !=
      int(content.size())) {
    ::testing::AssertionResult r = ::testing::AssertionFailure()
                                   << "write " << path << ": " << nfs_get_error(nfs);
    nfs_close(nfs, fh);
    return r;
  }
  if (commit && nfs_fsync(nfs, fh) != 0) {
    ::testing::AssertionResult r = ::testing::AssertionFailure()
                                   << "commit " << path << ": " << nfs_get_error(nfs);
    nfs_close(nfs, fh);
    return r;
  }
  if (nfs_close(nfs, fh) != 0) {
    return ::testing::AssertionFailure() << "close " << path << ": " << nfs_get_error(nfs);
  }
  return ::testing::AssertionSuccess();
}

// The whole content of path, or "<open failed>".
inline std::string nfsGet(nfs_context* nfs, const std::string& path) {
  nfsfh* fh = nullptr;
  if (nfs_open(nfs, path.c_str(), O_RDONLY, &fh) != 0) return "<open failed>";
  std::string out;
  char buf[65536];
  for (;;) {
    int n = nfs_pread(nfs, fh, out.size(), sizeof buf, buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  nfs_close(nfs, fh);
  return out;
}

}  // namespace lv::nfsfetest
