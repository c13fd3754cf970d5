// A wide tree put on the local drive service in a few batches, and walked through a libnfs
// context as find would walk it: every directory listed (READDIRPLUS), every entry looked up and
// its attributes fetched. Shared by the route's tests and its memory benchmark.
#pragma once

extern "C" {
#include <nfsc/libnfs.h>
}

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tests/testing/localdrive_fixture.h"

namespace lv::nfsfetest {

inline constexpr uint32_t kNF3DIR = 2;  // ftype3 of a directory

// Under top (made here, with its parents): dirs directories "d0".. each with files one-byte files "f0"..; every
// batch is one request. Returns the entries made, top excluded.
inline Result<int> seedTree(const testing::LocalDrive& drive, const std::string& top, int dirs,
                            int files) {
  nlohmann::json items = nlohmann::json::array();
  std::string data;
  int made = 0;
  auto flush = [&]() -> Error {
    if (items.empty()) return {};
    auto a = drive.op("POST", "batch", {}, testing::LocalDrive::batchBody(items, data));
    if (a.status != 200) return Error::msg("batch: " + std::to_string(a.status) + " " + a.body);
    items = nlohmann::json::array();
    data.clear();
    return {};
  };
  for (size_t at = top.find('/', 1);; at = top.find('/', at + 1)) {
    items.push_back({{"op", "mkdir"}, {"path", top.substr(0, at)}, {"mode", 0755}});
    if (at == std::string::npos) break;
  }
  for (int d = 0; d < dirs; d++) {
    const std::string dir = top + "/d" + std::to_string(d);
    items.push_back({{"op", "mkdir"}, {"path", dir}, {"mode", 0755}});
    made++;
    for (int f = 0; f < files; f++) {
      items.push_back({{"op", "commit"},
                       {"path", dir + "/f" + std::to_string(f)},
                       {"mtime", 1000},
                       {"f", {{"len", 1}}}});
      data += "x";
      made++;
      if (items.size() >= 1000) {
        if (Error e = flush()) return e;
      }
    }
  }
  if (Error e = flush()) return e;
  return made;
}

// The names in dir, each with whether it is a directory; false when dir cannot be listed.
inline bool listNames(nfs_context* n, const std::string& dir,
                      std::vector<std::pair<std::string, bool>>* names) {
  struct nfsdir* d = nullptr;
  if (nfs_opendir(n, dir.c_str(), &d) != 0) return false;
  while (nfsdirent* e = nfs_readdir(n, d)) {
    const std::string name = e->name;
    if (name == "." || name == "..") continue;
    names->emplace_back(name, e->type == kNF3DIR);
  }
  nfs_closedir(n, d);
  return true;
}

// Entries below dir (recursively), each listed and then stat'ed by its path; -1 on a failure.
inline int walkTree(nfs_context* n, const std::string& dir) {
  std::vector<std::pair<std::string, bool>> names;
  if (!listNames(n, dir, &names)) return -1;
  int seen = 0;
  for (auto& [name, isDir] : names) {
    const std::string p = dir + "/" + name;
    nfs_stat_64 st{};
    if (nfs_lstat64(n, p.c_str(), &st) != 0) return -1;
    seen++;
    if (isDir) {
      int below = walkTree(n, p);
      if (below < 0) return -1;
      seen += below;
    }
  }
  return seen;
}

// Removes everything below dir and dir itself; false on the first failure.
inline bool removeTree(nfs_context* n, const std::string& dir) {
  std::vector<std::pair<std::string, bool>> names;
  if (!listNames(n, dir, &names)) return false;
  for (auto& [name, isDir] : names) {
    const std::string p = dir + "/" + name;
    if (isDir ? !removeTree(n, p) : nfs_unlink(n, p.c_str()) != 0) return false;
  }
  return nfs_rmdir(n, dir.c_str()) == 0;
}

}  // namespace lv::nfsfetest
