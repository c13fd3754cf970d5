/*
 * Keeps one two-line text file per mount point: the mount point's path, then the cache directory,
 * each ended by a newline. Writing, lookup and removal all take the file name from recordPath,
 * which hashes the normalised path, so "/mnt/a" and "/mnt/a/" lead to the same record. Lookup
 * accepts a record when its first line matches the path asked for, and removal goes through that
 * lookup first.
 */
#include "app/mount_registry.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/control.h"
#include "base/fileio.h"
#include "base/format.h"

namespace lv {

namespace {

// Works on the text of the path, so symbolic links stay unresolved. "/mnt/x/" becomes "/mnt/x",
// while the size test keeps "/" from becoming empty.
std::string absolute(const std::string& p) {
  std::error_code ec;
  std::string a = std::filesystem::absolute(p, ec).lexically_normal().string();
  if (ec) a = p;
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  return a;
}

Result<std::string> recordPath(const std::string& mountPoint) {
  auto dir = privateDir(strf("/tmp/larkvault-%d-mounts", ::getuid()));
  if (!dir) return dir.err();
  const std::string key = mountKey(mountPoint);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sum);
  std::string hex;
  // Twelve bytes of the hash give a file name of 24 hex digits.
  for (int i = 0; i < 12; i++) hex += strf("%02x", sum[i]);
  return *dir + "/" + hex;
}

}  // namespace

std::string mountKey(const std::string& mountPoint) { return absolute(mountPoint); }

// Records of mounts whose cache directory is gone (a mount that failed or was killed, and whose
// directories were removed since) name nothing any more.
void pruneRecords(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(e.path());
    std::string point, cache;
    // A record with no second line, or an empty one, is left in place.
    if (std::getline(in, point) && std::getline(in, cache) && !cache.empty() &&
        !std::filesystem::exists(cache, ec)) {
      std::filesystem::remove(e.path(), ec);
    }
  }
}

Error recordMount(const std::string& mountPoint, const std::string& cacheDir) {
  auto path = recordPath(mountPoint);
  if (!path) return path.err();
  pruneRecords(std::filesystem::path(*path).parent_path().string());
  // The mount point's path comes first so that a reader can tell a hash collision from a match.
  const std::string text = mountKey(mountPoint) + "\n" + absolute(cacheDir) + "\n";
  if (Error e = writeFile(*path, text, {.way = fileWrite::replace})) {
    return e.wrap("cannot record the mount in " + *path);
  }
  return Error();
}

Result<std::string> cacheOfMount(const std::string& mountPoint) {
  auto path = recordPath(mountPoint);
  if (!path) return path.err();
  auto head = readHead(*path, 8192);
  if (!head) return Error::msg("no mount of this user was ever started at " + mountKey(mountPoint));
  const std::string& text = *head;
  size_t nl = text.find('\n');
  // Without a first newline nl2 becomes npos as well, so the single test below covers both cases.
  size_t nl2 = nl == std::string::npos ? nl : text.find('\n', nl + 1);
  if (nl2 == std::string::npos || text.substr(0, nl) != mountKey(mountPoint)) {
    return Error::msg("no mount of this user was ever started at " + mountKey(mountPoint));
  }
  // For "/mnt/a\n/var/c\n", nl is 6 and nl2 is 13: six characters from position 7, "/var/c".
  return text.substr(nl + 1, nl2 - nl - 1);
}

void forgetMount(const std::string& mountPoint, const std::string& cacheDir) {
  auto c = cacheOfMount(mountPoint);
  auto path = recordPath(mountPoint);
  // A later mount at the same point with another cache has replaced the record, which then must
  // stay.
  if (c && path && *c == absolute(cacheDir)) ::unlink(path->c_str());
}

}  // namespace lv
