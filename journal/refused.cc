// Preserving a save's content in the conflicts folder, with a JSON sidecar saying what it was and
// why it is there.
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "journal/journal.h"

namespace lv {

namespace {

constexpr size_t kNameMax = 255;

std::string utcStamp(int64_t ms, const char* fmt) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&t, &tm);
  char b[32];
  strftime(b, sizeof b, fmt, &tm);
  return b;
}

}  // namespace

Result<std::string> Journal::keepRefused(const jrecPtr& r, const std::string& reason) {
  std::string mem;
  bool inl;
  {
    std::lock_guard<std::mutex> g(mu);
    inl = r->Mem;
    if (inl) mem = r->mem;
  }
  Error err;
  std::string dst = keepIn(r->Seq, r->Path, reason, r->At, r->Size,
                           inl ? std::optional<std::string>(std::move(mem)) : std::nullopt, &err);
  if (err) return err;
  {
    std::lock_guard<std::mutex> g(mu);
    if (refusedList.size() < 100) refusedList.push_back(dst);
  }
  return dst;
}

std::string Journal::keepIn(int64_t seq, const std::string& path, const std::string& reason,
                            int64_t at, int64_t size, std::optional<std::string> mem,
                            Error* failed) {
  Error err = files.mkdirAll(conflicts, 0700);
  std::string flat = path.substr(path.empty() || path[0] != '/' ? 0 : 1);
  for (char& c : flat) {
    if (c == '/') c = '%';
  }
  std::string name = utcStamp(nowMs(), "%Y%m%dT%H%M%S") + "-" + std::to_string(seq) + "-" + flat;
  // A deep path makes a name the file system refuses, and the content would be lost; the
  // sidecar keeps the whole path.
  if (name.size() + 5 > kNameMax) name.resize(kNameMax - 5);
  std::string dst = conflicts + "/" + name;

  auto writeAll = [&](const std::string& p, std::string_view bytes) -> Error {
    Error e = fillFile(files, p, true, [&](fileOut& f) { return f.write(bytes); });
    if (e) files.remove(p);
    return e;
  };
  const std::string file = ddir + "/" + std::to_string(seq);
  if (err) {
  } else if (mem) {
    err = writeAll(dst, *mem);
  } else if (files.rename(file, dst)) {
    auto b = files.read(file);
    err = b.ok() ? writeAll(dst, *b) : b.err();
  }
  nlohmann::json side = {{"path", path}, {"reason", reason}, {"size", size}};
  // The time of a save whose record is lost is not known.
  if (at) side["savedAt"] = utcStamp(at, "%Y-%m-%dT%H:%M:%SZ");
  // The note is written all the same: it says what was there and why, content or not.
  if (Error e = writeAll(dst + ".json",
                         side.dump(2, ' ', false, nlohmann::json::error_handler_t::replace))) {
    logf("journal: the note beside %s could not be written: %v", dst, e);
  }
  if (!err) err = files.syncDir(conflicts);
  if (failed) *failed = err;
  return dst;
}

}  // namespace lv
