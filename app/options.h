// Everything the command line sets, with the flag table in order of definition.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "app/flags.h"

namespace lv {

inline constexpr const char* kProgram = "larkvault-mount";
inline constexpr const char* kVersion = "0.2.6";
inline constexpr int64_t kCacheMin = 75497472;  // 72 MiB

struct Options {
  std::string mount;
  std::string cache;
  int64_t cacheMax = 0;
  int64_t cacheFloor = -1;
  std::string stats;
  std::string drive;
  std::chrono::nanoseconds ttl{};
  bool debug = false;
  bool allowOther = false;
  std::string symlinks;
  bool allowDevices = false;
  bool nfsOtherPerms = false;
  int batchInflight = 0;
  int prefetch = 0;
  int treeMax = 0;
  int64_t prefetchBase = 0;
  bool writeback = false;
  bool lockBarrier = false;
  bool exclAsync = false;
  bool closeFsync = false;
  std::chrono::nanoseconds drainTimeout{};
  bool status = false;
  bool sync = false;
  bool retryRefused = false;
  bool version = false;
  bool nfs = false;
  std::string log;
  bool nfsServe = false;
};

// Defines every flag on fs, bound to o, with its default.
void defineFlags(FlagSet& fs, Options& o);

}  // namespace lv
