// Test hooks shared by the drive API and the admin interface: injected faults per operation
// and the count of requests per operation with the headers of the last one. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lv::localdrive {

struct Fault {
  int status = 0;
  std::string errnoName;
  int count = 1;  // remaining; -1 = until cleared
  double retryAfter = 0;
  std::string retryAfterHeader;
  int delayMs = 0;
  bool resultsShort = false;
  // The request is carried out, then answered 200 with these bytes instead of its own answer.
  std::optional<std::string> answerBody;
  int64_t answerBytes = 0;  // > 0: the same with this many filler bytes
  int64_t headerBytes = 0;  // > 0: the answer carries headers of this many bytes
  bool answerGzip = false;  // the damaged answer comes gzip-encoded (a small stream, a large body)
};

class Faults {
 public:
  void set(const std::string& op, const Fault& f);
  void clear();
  // Takes one use of the fault for op, if any.
  std::optional<Fault> take(const std::string& op);

 private:
  std::mutex mu_;  // guards faults_
  std::map<std::string, Fault> faults_;
};

class RequestLog {
 public:
  // Headers are stored with key headers redacted.
  void note(const std::string& op, const std::string& method, const std::string& target,
            const std::map<std::string, std::string>& headers);
  nlohmann::json snapshot(bool reset);

 private:
  std::mutex mu_;  // guards counts_, last_, lastByOp_
  std::map<std::string, int64_t> counts_;
  nlohmann::json last_ = nlohmann::json::object();
  nlohmann::json lastByOp_ = nlohmann::json::object();
};

}  // namespace lv::localdrive
