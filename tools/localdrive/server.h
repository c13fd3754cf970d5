// The HTTP/1.1 and WebSocket server: one io_context run by a few threads, keep-alive
// connections, each on its own strand. This is the only unit that includes Boost.Beast.
#pragma once

#include <string>

#include "base/error.h"
#include "tools/localdrive/admin.h"
#include "tools/localdrive/drive_api.h"

namespace lv::localdrive {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  int threads = 4;
  bool admin = false;
};

// Serves until SIGINT or SIGTERM. Prints "listening on http://HOST:PORT" to stderr once the
// socket accepts connections.
Error serve(const ServerOptions& o, DriveApi& api, Admin* admin, FeedHub& hub);

}  // namespace lv::localdrive
