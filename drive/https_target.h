// Where an https:// request goes, in the pieces the HTTP/2 transport needs: the host to resolve
// and to check the certificate against, the :authority and :path of the request, and the origin
// its connections are shared by.
#pragma once

#include <string>

#include "base/error.h"

namespace lv {

struct httpsTarget {
  std::string host;       // lower case, no brackets
  std::string port;       // decimal
  std::string authority;  // host[:port] as written in the URL
  std::string path;       // path and query, "/" at least
  std::string origin;     // host:port, the key connections are shared by
  bool ip = false;        // host is an address literal: no SNI, the certificate names the IP
};

// No user info, a port from 1 to 65535 (443 when absent); the fragment is dropped.
Result<httpsTarget> parseHttpsUrl(const std::string& url);

}  // namespace lv
