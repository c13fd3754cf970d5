// sha256Stream: the SHA-256 of bytes handed over in pieces, for content that arrives or is read
// a part at a time. One stream per content; not shared between threads.
#pragma once

#include <string>
#include <string_view>

namespace lv {

class sha256Stream {
 public:
  sha256Stream();
  ~sha256Stream();
  sha256Stream(const sha256Stream&) = delete;
  sha256Stream& operator=(const sha256Stream&) = delete;
  void add(std::string_view b);
  // The digest as 64 lowercase hexadecimal digits; ends the stream.
  std::string hex();

 private:
  void* c_;  // the OpenSSL digest context
};

}  // namespace lv
