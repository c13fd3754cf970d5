// The control endpoint's answers, apart from any transport: "/stats" always, "/status" and
// "/sync" when the mount has a status source. The server (app/control.h) hands it the request
// target as received and sends back what it answers; any method is served alike.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/status_source.h"

namespace lv {

// The counters and cache figures behind "/stats".
struct statsSource {
  virtual ~statsSource() = default;
  // With reset the counters start again from zero after this read.
  virtual nlohmann::json stats(bool reset) = 0;
};

struct controlReply {
  int status = 200;
  std::string type = "application/json";
  std::string body;
};

// The first value of key in a URL query ("a=1&b=x%20y"), decoded; nullopt when absent. Pairs
// with a broken escape are skipped, as if absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

// Compact JSON and a newline; text that is not UTF-8 is replaced rather than refused.
std::string jsonLine(const nlohmann::json& j);

class controlRouter {
 public:
  // status may be null: "/status" and "/sync" then answer 404. Both must outlive the router.
  controlRouter(statsSource* stats, statusSource* status, std::chrono::nanoseconds drainTimeout);

  // Blocks for up to the drain time on "/sync"; safe from many threads at once.
  controlReply serve(std::string_view target) const;

 private:
  statsSource* const stats_;
  statusSource* const status_;
  const std::chrono::nanoseconds drainTimeout_;
};

}  // namespace lv
