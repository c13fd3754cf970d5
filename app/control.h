// The local control endpoint: an HTTP server on a unix-domain socket in the cache directory, or
// on TCP guarded by a bearer token (written to <cache>/control-token) and a check of the Host
// header; and the client the status commands use to reach it.
//
// The server answers one request per connection, reads each request within a time limit and
// within size limits, and runs the router on a thread of its own so that a long "/sync" holds
// only its own connection. It lives until the process ends.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/control_router.h"
#include "base/error.h"

namespace lv {

// The longest socket path we bind: the limit of the platform with the smallest one (macOS).
inline constexpr size_t kSockPathMax = 104;

// Opens the endpoint for addr ("" or "unix:PATH" for a socket, else host:port) and serves router
// on it; answers "unix:" and the socket path, or the TCP listener's host and port. The router
// must outlive the process's use of the endpoint.
Result<std::string> listenControl(const std::string& addr, const std::string& cacheDir,
                                  controlRouter* router);

// <tmp>/larkvault-<uid>-<12 hex digits of the cache path's SHA-256>/control.sock, the directory
// made 0700 and checked to be this user's own.
Result<std::string> shortSockPath(const std::string& cacheDir);

// dir, created 0700 when missing, once checked to be a directory (not a link) of this user with
// mode 0700: "%s is not a private directory of this user" otherwise.
Result<std::string> privateDir(const std::string& dir);

// n bytes from the system's cryptographic source; its failure ends the process ("random: %v").
std::string randToken(size_t n);

// The Authorization value is exactly "Bearer " and the token; the time taken does not depend on
// where the first difference lies.
bool bearerMatches(std::string_view header, std::string_view token);

// What the server answers to one whole request held in memory (tests and fuzzing): the same
// limits, the same checks of a TCP endpoint on port with token (none when token is empty).
controlReply answerRequest(std::string_view bytes, controlRouter* router, const std::string& token,
                           unsigned port);

struct controlAnswer {
  int status = 0;
  std::string body;
};

// GET pathQuery from the endpoint at address (as listenControl answered it), with the token
// from cacheDir for TCP; the whole exchange within limit. Any status is an answer.
Result<controlAnswer> controlGet(const std::string& address, const std::string& cacheDir,
                                 const std::string& pathQuery, std::chrono::nanoseconds limit);

}  // namespace lv
