#include "tests/names_fuzz/names_entry.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "drive/batcher.h"
#include "drive/meta.h"
#include "metadata/paths.h"

namespace lv::fuzz {

namespace {

// The JSON library's own strict encoder is the reference for what JSON text can hold.
bool jsonTakes(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// The header of the batch body that carries path, decoded again.
std::string sentPath(const std::string& path) {
  auto it = std::make_shared<bItem>();
  it->hdr = {{"op", "commit"}, {"path", path}};
  const std::string body = encodeBatchBody({it});
  if (body.size() < 4) __builtin_trap();
  const size_t n = (size_t(uint8_t(body[0])) << 24) | (size_t(uint8_t(body[1])) << 16) |
                   (size_t(uint8_t(body[2])) << 8) | size_t(uint8_t(body[3]));
  auto j = nlohmann::json::parse(body.substr(4, n), nullptr, false);
  if (!j.is_object()) __builtin_trap();
  return j["items"][0]["path"].get<std::string>();
}

}  // namespace

void feedName(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte places the cut between directory and name.
  const size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  const std::string dir = "/" + in.substr(0, cut), name = in.substr(cut);

  if (validUtf8(in) != jsonTakes(in)) __builtin_trap();
  (void)sentPath(dir + "/" + name);  // any bytes: the body is made, it does not throw

  const int e = nameErr(dir, name);
  if (e == 0) {
    if (name.empty() || name.size() > kDriveNameMax || name == "." || name == ".." ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        !validUtf8(name)) {
      __builtin_trap();
    }
    const std::string path = joinPath(dir, name);
    if ((dir == "/" || dir.back() != '/') && !childOf(path, dir)) __builtin_trap();
    if (path.size() > kDrivePathMax && dir.size() <= kDrivePathMax) __builtin_trap();
    if (validUtf8(dir) && sentPath(path) != path) __builtin_trap();
  } else if (e != ENAMETOOLONG && e != EILSEQ && e != EINVAL) {
    __builtin_trap();
  }

  // The whole input as a link target.
  if (targetErr(in) == 0) {
    Meta m;
    m.Path = "/l";
    m.Kind = "l";
    m.Data = in;
    auto back = parseMeta(encodeMeta(m).dump());
    if (!back.ok() || back->Data != in) __builtin_trap();
  }
}

}  // namespace lv::fuzz
