// SHA-256 as this system names content by it: 64 lowercase hexadecimal digits. sha256Stream takes
// the bytes in pieces, for content that arrives or is read a part at a time; one stream per
// content, not shared between threads.
#pragma once

#include <string>
#include <string_view>

namespace lv {

// SHA-256 of b as 64 lowercase hex digits.
std::string sha256Hex(std::string_view b);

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
