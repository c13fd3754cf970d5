#include "tools/localdrive/chunk_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "base/rand.h"

namespace lv::localdrive {

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error ChunkFiles::init(const std::string& dataDir) {
  root_ = dataDir + "/chunks";
  if (mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) return Error::sys(errno, "mkdir " + root_);
  return {};
}

std::string ChunkFiles::path(int64_t drive, std::string_view hex) const {
  std::string p = root_ + "/" + std::to_string(drive) + "/";
  p.append(hex.substr(0, 2));
  p += '/';
  p.append(hex);
  return p;
}

Error ChunkFiles::write(int64_t drive, std::string_view hex, std::string_view bytes) const {
  std::string dir = root_ + "/" + std::to_string(drive);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::sys(errno, "mkdir " + dir);
  dir += "/";
  dir.append(hex.substr(0, 2));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::sys(errno, "mkdir " + dir);
  std::string final = path(drive, hex);
  std::string tmp = final + "." + randHex(6) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::sys(errno, "create " + tmp);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return Error::sys(e, "write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Error::sys(e, "close " + tmp);
  }
  if (rename(tmp.c_str(), final.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Error::sys(e, "rename " + tmp);
  }
  return {};
}

Result<ChunkFiles::Staged> ChunkFiles::stageHashing(int64_t drive, std::string_view bytes) const {
  std::string dir = root_ + "/" + std::to_string(drive);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::sys(errno, "mkdir " + dir);
  Staged st;
  st.tmp = dir + "/in-" + randHex(8) + ".tmp";
  int fd = open(st.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::sys(errno, "create " + st.tmp);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    close(fd);
    unlink(st.tmp.c_str());
    return Error::msg("sha256: cannot start");
  }
  constexpr size_t kBlock = 128 << 10;
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(kBlock, bytes.size() - at);
    EVP_DigestUpdate(md.get(), bytes.data() + at, n);
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, bytes.data() + at + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        close(fd);
        unlink(st.tmp.c_str());
        return Error::sys(e, "write " + st.tmp);
      }
      done += static_cast<size_t>(w);
    }
    at += n;
  }
  if (close(fd) != 0) {
    int e = errno;
    unlink(st.tmp.c_str());
    return Error::sys(e, "close " + st.tmp);
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  EVP_DigestFinal_ex(md.get(), d, &dn);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < dn; i++) {
    st.hex += kHex[d[i] >> 4];
    st.hex += kHex[d[i] & 15];
  }
  return st;
}

Error ChunkFiles::commit(int64_t drive, const Staged& s) const {
  std::string dir = root_ + "/" + std::to_string(drive) + "/";
  dir.append(std::string_view(s.hex).substr(0, 2));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    int e = errno;
    discard(s);
    return Error::sys(e, "mkdir " + dir);
  }
  const std::string final = path(drive, s.hex);
  if (rename(s.tmp.c_str(), final.c_str()) != 0) {
    int e = errno;
    discard(s);
    return Error::sys(e, "rename " + s.tmp);
  }
  return {};
}

void ChunkFiles::discard(const Staged& s) const {
  if (!s.tmp.empty()) unlink(s.tmp.c_str());
}

int64_t ChunkFiles::size(int64_t drive, std::string_view hex) const {
  struct stat st;
  if (stat(path(drive, hex).c_str(), &st) != 0) return -1;
  return st.st_size;
}

Error ChunkFiles::read(int64_t drive, std::string_view hex, uint64_t off, uint64_t len,
                       std::string* out) const {
  std::string p = path(drive, hex);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::sys(errno, "open " + p);
  out->resize(len);
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, out->data() + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Error::sys(e, "read " + p);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  out->resize(done);
  return {};
}

}  // namespace lv::localdrive
