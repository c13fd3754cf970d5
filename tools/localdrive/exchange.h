// One HTTP exchange as the handlers see it, free of the HTTP library: the server fills a Request
// from the wire and sends back the Response a handler made.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lv::localdrive {

struct Request {
  std::string method;                          // "GET", "POST", ...
  std::string path;                            // decoded URL path, e.g. "/d/main/stat"
  std::string target;                          // raw target with query
  std::map<std::string, std::string> query;    // first value of each key, decoded
  bool queryOk = true;                         // false: malformed escapes in the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // as received (still gzip when "x-gz": "1")
  std::string bodySha256;  // the SHA-256 (hex) of body when the server took it while reading
  bool loopback = false;                       // the peer is on the loopback interface

  std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
  const std::string* q(const std::string& k) const {
    auto it = query.find(k);
    return it == query.end() ? nullptr : &it->second;
  }
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delayMs = 0;   // wait this long before answering

  static Response json(int status, const nlohmann::json& j) {
    Response r;
    r.status = status;
    r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
  }
  static Response error(int status, const std::string& errnoName) {
    return json(status, {{"errno", errnoName}});
  }
};

// Splits a target "/a/b?x=1&y=%2F" into its decoded path and query. Returns false when an
// escape is malformed; the first value of a repeated key wins.
bool parseTarget(const std::string& target, std::string* path,
                 std::map<std::string, std::string>* query);
bool percentDecode(std::string_view in, bool plusIsSpace, std::string* out);

}  // namespace lv::localdrive
