// Preserving a save's content in the conflicts folder, with a JSON sidecar saying what it was and
// why it is there.
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/clock.h"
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

std::string Journal::keepRefused(const jrecPtr& r, const std::string& reason) {
  files.mkdirAll(conflicts, 0700);
  std::string flat = r->Path.substr(r->Path.empty() || r->Path[0] != '/' ? 0 : 1);
  for (char& c : flat) {
    if (c == '/') c = '%';
  }
  std::string name = utcStamp(nowMs(), "%Y%m%dT%H%M%S") + "-" + std::to_string(r->Seq) +
                     "-" + flat;
  // A deep path makes a name the file system refuses, and the content would be lost; the
  // sidecar keeps the whole path.
  if (name.size() + 5 > kNameMax) name.resize(kNameMax - 5);
  std::string dst = conflicts + "/" + name;

  std::string mem;
  bool inl;
  {
    std::lock_guard<std::mutex> g(mu);
    inl = r->Mem;
    if (inl) mem = r->mem;
  }
  auto writeAll = [&](const std::string& path, std::string_view bytes) {
    auto f = files.create(path);
    if (!f) return;
    if (!(*f)->write(bytes)) (*f)->sync();
    (*f)->close();
  };
  if (inl) {
    writeAll(dst, mem);
  } else if (files.rename(data(*r), dst)) {
    if (auto b = files.read(data(*r))) writeAll(dst, *b);
  }
  nlohmann::json side = {{"path", r->Path},
                         {"reason", reason},
                         {"savedAt", utcStamp(r->At, "%Y-%m-%dT%H:%M:%SZ")},
                         {"size", r->Size}};
  writeAll(dst + ".json", side.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  files.syncDir(conflicts);
  {
    std::lock_guard<std::mutex> g(mu);
    if (refusedList.size() < 100) refusedList.push_back(dst);
  }
  return dst;
}

}  // namespace lv
