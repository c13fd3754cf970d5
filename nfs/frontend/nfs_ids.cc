/*
 * Makes, saves and checks the NFS session, and keeps the table that leads from an inode number to
 * a path. A session's check signs the body again and compares the result with the handle it was
 * given. The table is kept as a log: note, alias and forget change the maps in memory and append a
 * line, load replays the lines in order, and rewrite puts out a new file with only what the maps
 * still need. A caller that resumes must load before it opens, since open replaces the file with
 * the table as it is at that moment.
 */
#include "nfs/frontend/nfs_ids.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include "base/fileio.h"
#include "base/log.h"
#include "base/rand.h"
#include "base/strings.h"
#include "nfs/frontend/name_quote.h"
#include "nfs/frontend/paths.h"

namespace lv::nfsfe {

namespace {

constexpr size_t kMaxIdLine = 1 << 20;
constexpr size_t kCompactSlack = 1024;
constexpr int kMaxDepth = 4097;

std::string hexOf(std::span<const uint8_t> b) {
  static const char h[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += h[c >> 4];
    s += h[c & 15];
  }
  return s;
}

bool parseU64(std::string_view s, uint64_t* v) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::string nfsExportName(const std::string& mountPoint) {
  std::string c = cleanPath(mountPoint);
  std::string name(trimSpace(baseOf(c)));
  // The explicit length 4 keeps the NUL in the set of refused characters; without it the literal
  // would end there.
  if (name.empty() || name == "." || name == ".." || name == "/" ||
      name.find_first_of(std::string_view("/\r\n\0", 4)) != std::string::npos) {
    return "larkVault";
  }
  return name;
}

nfsSession newNFSSession(uint32_t owner, const std::string& mountPoint) {
  nfsSession s;
  randFill(s.secret.data(), s.secret.size());
  s.exportPath = "/" + randHex(12) + "/" + nfsExportName(mountPoint);
  s.owner = owner;
  return s;
}

std::optional<nfsSession> loadNFSSession(const std::string& file, uint32_t owner) {
  auto all = readFile(file);
  if (!all) return std::nullopt;
  std::string_view t = trimSpace(*all);
  size_t sp = t.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  // Only the first space separates the fields, so an export name with spaces inside survives.
  std::string_view hex = t.substr(0, sp), exp = t.substr(sp + 1);
  if (hex.size() != 64 || exp.empty() || exp[0] != '/') return std::nullopt;
  nfsSession s;
  for (size_t i = 0; i < 32; i++) {
    unsigned v = 0;
    auto r = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    // Both digits must be consumed: "4g" parses as 4 but stops at the g, so the whole file is
    // refused.
    if (r.ec != std::errc() || r.ptr != hex.data() + 2 * i + 2) return std::nullopt;
    s.secret[i] = static_cast<uint8_t>(v);
  }
  s.exportPath = std::string(exp);
  s.owner = owner;
  return s;
}

std::vector<uint8_t> nfsSession::sign(std::span<const uint8_t> body) const {
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), body.data(), body.size(),
       mac, &len);
  std::vector<uint8_t> out(body.begin(), body.end());
  // Half of the 32-byte MAC is kept, so the handler's 12-byte body makes a 28-byte handle.
  out.insert(out.end(), mac, mac + 16);
  return out;
}

std::optional<std::vector<uint8_t>> nfsSession::check(std::span<const uint8_t> handle) const {
  // Shorter input holds no body byte, and below 16 the subtraction in the next line would wrap.
  if (handle.size() < 17) return std::nullopt;
  auto body = handle.first(handle.size() - 16);
  auto want = sign(body);
  // want is the body plus 16 bytes, thus as long as handle, so the compare stays inside both
  // buffers.
  if (CRYPTO_memcmp(want.data(), handle.data(), handle.size()) != 0) return std::nullopt;
  return std::vector<uint8_t>(body.begin(), body.end());
}

Error nfsSession::save(const std::string& file) const {
  ::unlink(file.c_str());
  return writeFile(file, hexOf(secret) + " " + exportPath + "\n");
}

namespace {

// The uid of a well-formed AUTH_SYS credential.
std::optional<uint32_t> sysUid(const nfs::CallHeader& h) {
  if (h.Cred.Flavor != 1) return std::nullopt;
  const auto& b = h.Cred.Body;
  auto word = [&](size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
           uint32_t(b[at + 3]);
  };
  if (b.size() < 8) return std::nullopt;
  uint32_t nameLen = word(4);
  if (nameLen > 255) return std::nullopt;
  // The name is padded to a multiple of 4 and the uid follows it: a 5-byte name takes 8 bytes,
  // which puts the uid at offset 16 and asks for a body of at least 24 bytes, room for the gid
  // included.
  size_t l = (size_t(nameLen) + 3) & ~size_t(3);
  if (b.size() < l + 16) return std::nullopt;
  return word(8 + l);
}

}  // namespace

bool nfsSession::authorize(const nfs::CallHeader& h) const {
  if (h.Proc == 0 || h.Prog == nfs::kProgMount) return true;
  auto uid = sysUid(h);
  return uid && (*uid == owner || *uid == 0);
}

// Looks at the credential alone, not at the procedure or program, so it can also hold for a NULL
// or MOUNT call that authorize lets through. A credential that does not parse is not anonymous.
bool nfsSession::anonymous(const nfs::CallHeader& h) const {
  auto uid = sysUid(h);
  return uid && *uid != owner && *uid != 0;
}

// ---- the id table ----

std::string idLine(uint64_t ino, uint64_t parent, const std::string& name) {
  return std::to_string(ino) + " " + std::to_string(parent) + " " + quoteName(name) + "\n";
}

// Splits at the first two spaces and leaves the rest to unquoteName. An alias line such as "42 =
// 7" fails here because "=" is no number, which is how load tells the two kinds apart.
std::optional<idRecord> parseIdLine(std::string_view line) {
  size_t a = line.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(a + 1);
  size_t b = rest.find(' ');
  if (b == std::string_view::npos) return std::nullopt;
  idRecord r;
  if (!parseU64(line.substr(0, a), &r.ino) || !parseU64(rest.substr(0, b), &r.parent)) {
    return std::nullopt;
  }
  auto name = unquoteName(rest.substr(b + 1));
  if (!name) return std::nullopt;
  r.name = std::move(*name);
  return r;
}

std::string aliasLine(uint64_t ino, int64_t id) {
  return std::to_string(ino) + " = " + std::to_string(id) + "\n";
}

std::optional<std::pair<uint64_t, int64_t>> parseAliasLine(std::string_view line) {
  const size_t a = line.find(" = ");
  if (a == std::string_view::npos) return std::nullopt;
  uint64_t ino = 0, id = 0;
  if (!parseU64(line.substr(0, a), &ino) || !parseU64(line.substr(a + 3), &id)) return std::nullopt;
  // The id was read as unsigned; the upper bound keeps the cast from making it negative.
  if (ino < 2 || id == 0 || id > uint64_t(INT64_MAX)) return std::nullopt;
  return std::pair{ino, static_cast<int64_t>(id)};
}

nfsIDs::~nfsIDs() {
  if (log >= 0) ::close(log);
}

void nfsIDs::append(const std::string& line) {
  if (log < 0) return;
  (void)writeAll(log, line);  // the table in memory stays right either way
  lines++;
  // With 100 locations and no aliases the limit is 1224, so the append that brings the file to
  // 1225 lines sets off the rewrite.
  if (lines > 2 * (loc.size() + aka.size()) + kCompactSlack) {
    // The appended lines stay valid where the rewrite fails; it is tried again after as many
    // appends as the table has entries.
    if (Error e = rewrite()) {
      logf("nfs: compacting %s: %v", file_, e);
      lines = loc.size() + aka.size();
    }
  }
}

void nfsIDs::note(uint64_t ino, uint64_t parent, const std::string& name) {
  if (ino == 0 || ino == 1) return;
  std::lock_guard lk(mu);
  auto it = loc.find(ino);
  // An unchanged location writes nothing, so noting the same file again and again does not grow
  // the log.
  if (it != loc.end() && it->second.dir == parent && it->second.name == name) return;
  loc[ino] = nfsLoc{parent, name};
  append(idLine(ino, parent, name));
}

void nfsIDs::alias(uint64_t ino, int64_t id) {
  if (ino < 2 || id == 0) return;
  std::lock_guard lk(mu);
  auto it = aka.find(ino);
  if (it != aka.end() && it->second == id) return;
  aka[ino] = id;
  append(aliasLine(ino, id));
}

void nfsIDs::forget(uint64_t ino) {
  std::lock_guard lk(mu);
  aka.erase(ino);
  if (loc.erase(ino) == 0) return;
  // Parent 0 marks the removal: load answers such a line by erasing both the location and the
  // alias.
  append(idLine(ino, 0, ""));
}

std::vector<std::pair<int64_t, uint64_t>> nfsIDs::aliases() const {
  std::lock_guard lk(mu);
  std::vector<std::pair<int64_t, uint64_t>> out;
  for (auto& [ino, id] : aka) {
    // alias does not ask for a location, so aka can hold inodes that loc lacks.
    if (loc.count(ino)) out.emplace_back(id, ino);
  }
  return out;
}

// Climbs from the inode to the root, collecting names last component first, then joins them in
// reverse. With 42 recorded as "b" in 7 and 7 as "a" in 1, path(42) is "/a/b". A parent missing
// from the table gives nullopt, and inode 1 gives "/".
std::optional<std::string> nfsIDs::path(uint64_t ino) const {
  std::lock_guard lk(mu);
  std::vector<const std::string*> names;
  uint64_t at = ino;
  while (at != 1) {
    // Also ends the climb when recorded parents form a loop, which would otherwise never reach 1.
    if (static_cast<int>(names.size()) >= kMaxDepth) return std::nullopt;
    auto it = loc.find(at);
    if (it == loc.end()) return std::nullopt;
    names.push_back(&it->second.name);
    at = it->second.dir;
  }
  std::string p;
  for (auto n = names.rbegin(); n != names.rend(); ++n) p += "/" + **n;
  return p.empty() ? "/" : p;
}

size_t nfsIDs::size() const {
  std::lock_guard lk(mu);
  return loc.size();
}

void nfsIDs::load(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::lock_guard lk(mu);
  // An alias lives only as long as its inode's location.
  struct pruned {
    // The destructor prunes on each return from the loop below, and runs before lk is released
    // because it was declared later. Pruning waits until the end so that an alias line may come
    // before its location line.
    nfsIDs* t;
    ~pruned() {
      std::erase_if(t->aka, [&](auto& e) { return !t->loc.count(e.first); });
    }
  } prune{this};
  std::string line;
  for (;;) {
    line.clear();
    int c;
    bool eol = false;
    while ((c = in.get()) != EOF) {
      if (c == '\n') {
        eol = true;
        break;
      }
      if (line.size() >= kMaxIdLine) return;  // a line this long ends the reading
      line += static_cast<char>(c);
    }
    if (!eol && line.empty()) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Later lines override earlier ones for the same inode. A line that neither parser accepts is
    // passed over and the reading goes on.
    if (auto r = parseIdLine(line)) {
      if (r->ino == 0 || r->ino == 1) continue;
      if (r->parent != 0) {
        loc[r->ino] = nfsLoc{r->parent, std::move(r->name)};
      } else {
        loc.erase(r->ino);
        aka.erase(r->ino);
      }
    } else if (auto al = parseAliasLine(line)) {
      aka[al->first] = al->second;
    }
    if (!eol) return;
  }
}

Error nfsIDs::open(const std::string& file) {
  std::lock_guard lk(mu);
  const std::string was = file_;
  file_ = file;
  // rewrite takes its target from file_, so the name is set first and put back on failure.
  if (Error e = rewrite()) {
    file_ = was;
    return e;
  }
  return {};
}

Error nfsIDs::rewrite() {
  auto f = fileReplacement::open(file_);
  if (!f) return f.err();
  std::string buf;
  size_t n = 0;
  for (auto& [ino, l] : loc) {
    buf += idLine(ino, l.dir, l.name);
    n++;
    // Aliases are written only next to a location, so those without one drop out of the file here.
    if (auto a = aka.find(ino); a != aka.end()) {
      buf += aliasLine(ino, a->second);
      n++;
    }
    if (buf.size() >= 4096) {
      if (Error e = f->write(buf)) return e;
      buf.clear();
    }
  }
  if (Error e = f->write(buf)) return e;
  if (Error e = f->commit(true)) return e;
  // The file stays open at its end for the appends.
  int afd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (afd < 0) return Error::sys(errno, "open " + file_);
  if (log >= 0) ::close(log);
  log = afd;
  // The count starts again from the lines just written, which is what append measures its limit
  // against.
  lines = n;
  return {};
}

size_t nfsIDs::fileLines() const {
  std::lock_guard lk(mu);
  return lines;
}

}  // namespace lv::nfsfe
