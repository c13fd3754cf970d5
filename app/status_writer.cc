/*
 * Publishes the mount's status map to a file from a detached thread, once a second, skipping
 * rounds in which the bytes are unchanged. A mutex orders these writes against the shutdown write,
 * which sets a flag that ends them.
 */
#include "app/status_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/fileio.h"

namespace lv {

statusWriter::statusWriter(statusSource* src, std::string path, statusExtras extras)
    : src_(src), path_(std::move(path)), extras_(std::move(extras)) {}

nlohmann::json statusWriter::snapshot() {
  nlohmann::json m = src_->status();
  m["stats"] = extras_.stats;
  m["mount"] = extras_.mount;
  m["pid"] = extras_.pid;
  m["live"] = extras_.live && extras_.live->load();
  return m;
}

bool statusWriter::writeNow() {
  std::string bytes = snapshot().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard<std::mutex> g(mu_);
  // The snapshot was taken before the lock, so final_ is tested here: a round overtaken by
  // writeFinal must not overwrite the final file.
  if (final_ || bytes == last_) return false;
  // A failed write leaves last_ as it was, so the next round tries again.
  if (writeFile(path_, bytes, {.way = fileWrite::replace})) return false;
  last_ = std::move(bytes);
  return true;
}

void statusWriter::start(std::function<void()> eachTurn) {
  // The loop has no exit and uses this, so the writer must live until the process ends. eachTurn
  // keeps running even after writeFinal.
  std::thread([this, eachTurn = std::move(eachTurn)] {
    for (;;) {
      writeNow();
      if (eachTurn) eachTurn();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

void statusWriter::writeFinal(const pendingLeft& left, const std::string& lastError) {
  nlohmann::json m = {{"lastError", lastError},
                      {"mounted", false},
                      {"pending", left.count},
                      {"pendingBytes", left.bytes}};
  std::lock_guard<std::mutex> g(mu_);
  final_ = true;
  writeFile(path_, m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace lv
