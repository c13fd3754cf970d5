/*
 * Keeps two independent, mutex-guarded records keyed by operation name: faults waiting to be used
 * up, and request counts with the latest request.
 */
#include "tools/localdrive/faults.h"

namespace lv::localdrive {

void Faults::set(const std::string& op, const Fault& f) {
  std::lock_guard<std::mutex> lk(mu_);
  // A count of 0 removes the fault, so take never meets a used-up entry.
  if (f.count == 0) {
    faults_.erase(op);
  } else {
    faults_[op] = f;
  }
}

void Faults::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  faults_.clear();
}

std::optional<Fault> Faults::take(const std::string& op) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  // Copied before the decrement, so the caller sees the count including this use. A count of 2
  // serves two calls and is then erased; -1 is never decremented.
  Fault f = it->second;
  if (it->second.count > 0 && --it->second.count == 0) faults_.erase(it);
  return f;
}

void RequestLog::note(const std::string& op, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers) {
  nlohmann::json h = nlohmann::json::object();
  for (const auto& [k, v] : headers) {
    if (k == "x-key") {
      h[k] = "[redacted]";
    } else if (k == "authorization") {
      auto sp = v.find(' ');
      // Keeps the scheme, as in "Bearer [redacted]"; a value without a space is hidden whole.
      h[k] = (sp == std::string::npos ? std::string() : v.substr(0, sp + 1)) + "[redacted]";
    } else {
      h[k] = v;
    }
  }
  nlohmann::json rec = {{"op", op}, {"method", method}, {"target", target}, {"headers", h}};
  std::lock_guard<std::mutex> lk(mu_);
  counts_[op]++;
  last_ = rec;
  lastByOp_[op] = std::move(rec);
}

nlohmann::json RequestLog::snapshot(bool reset) {
  std::lock_guard<std::mutex> lk(mu_);
  nlohmann::json j = {{"counts", counts_}, {"last", last_}, {"lastByOp", lastByOp_}};
  // Copy and reset share one lock, so no request noted in between is lost.
  if (reset) {
    counts_.clear();
    last_ = nlohmann::json::object();
    lastByOp_ = nlohmann::json::object();
  }
  return j;
}

}  // namespace lv::localdrive
