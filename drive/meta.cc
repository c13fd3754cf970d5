/*
 * Converts Meta records and their chunks to and from JSON. Text goes through parseMeta, which
 * parses it with the depth limit and passes the value to decodeMeta; lists that are already parsed
 * enter through decodeMetaList. The typed getters share one rule: a missing or null field leaves
 * the default in place, while a wrong type fails the whole record. That is why encodeMeta can
 * leave out fields that are empty, false or zero.
 */
#include "drive/meta.h"

#include "drive/json_in.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace lv {

using nlohmann::json;

namespace {

Error typeErr(const char* key, const char* want) {
  return Error::msg(std::string("decode meta: \"") + key + "\" is not " + want);
}

// False means *err is set. An absent or null field returns true and leaves *out untouched, so
// callers cannot tell it from one that was sent with the default value.
bool getInt(const json& j, const char* key, int64_t* out, Error* err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // The library stores large non-negative numbers as unsigned. 9223372036854775808, one above
    // INT64_MAX, would turn negative in the conversion below without this test.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      *err = typeErr(key, "a 64-bit integer");
      return false;
    }
    *out = it->get<int64_t>();
    return true;
  }
  *err = typeErr(key, "an integer");
  return false;
}

bool getStr(const json& j, const char* key, std::string* out, Error* err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) {
    *err = typeErr(key, "a string");
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool getBool(const json& j, const char* key, bool* out, Error* err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) {
    *err = typeErr(key, "a boolean");
    return false;
  }
  *out = it->get<bool>();
  return true;
}

}  // namespace

// Position carries the meaning, key first and size second; decodeChunk reads them back in that
// order.
json encodeChunk(const Chunk& c) { return json::array({c.Key, c.Size}); }

Result<Chunk> decodeChunk(const json& j) {
  if (!j.is_array()) return Error::msg("decode chunk: not an array");
  // Further elements are accepted and ignored.
  if (j.size() < 2) return Error::msg("decode chunk: fewer than two elements");
  if (!j[0].is_string()) return Error::msg("decode chunk: key is not a string");
  if (!j[1].is_number_integer()) return Error::msg("decode chunk: size is not an integer");
  Chunk c;
  c.Key = j[0].get<std::string>();
  c.Size = j[1].get<int64_t>();
  return c;
}

json encodeMeta(const Meta& m) {
  json j = json::object();
  j["id"] = m.ID;
  j["path"] = m.Path;
  j["kind"] = m.Kind;
  j["mode"] = m.Mode;
  j["size"] = m.Size;
  j["version"] = m.Version;
  json chunks = json::array();
  for (auto& c : m.Chunks) chunks.push_back(encodeChunk(c));
  j["chunks"] = std::move(chunks);
  j["hash"] = m.Hash;
  j["inline"] = m.Inline;
  j["mtime"] = m.Mtime;
  j["ctime"] = m.Ctime;
  j["atime"] = m.Atime;
  // Encoded because Data may hold arbitrary bytes, while a JSON string has to be valid UTF-8.
  if (!m.Data.empty()) j["data"] = base64Encode(m.Data);
  if (!m.Errno.empty()) j["errno"] = m.Errno;
  if (!m.Parent.empty()) j["parent"] = m.Parent;
  if (m.Own) j["own"] = true;
  if (m.Merged) j["merged"] = true;
  if (m.Saved != 0) j["saved"] = m.Saved;
  if (m.Overwrote != 0) j["overwrote"] = m.Overwrote;
  return j;
}

Result<Meta> decodeMeta(const json& j) {
  if (!j.is_object()) return Error::msg("decode meta: not an object");
  Meta m;
  Error err;
  int64_t mode = 0;
  // Stops at the first field that fails, so err describes that one and the partly filled m is
  // dropped.
  if (!getInt(j, "id", &m.ID, &err) || !getStr(j, "path", &m.Path, &err) ||
      !getStr(j, "kind", &m.Kind, &err) || !getInt(j, "mode", &mode, &err) ||
      !getInt(j, "size", &m.Size, &err) || !getInt(j, "version", &m.Version, &err) ||
      !getStr(j, "hash", &m.Hash, &err) || !getBool(j, "inline", &m.Inline, &err) ||
      !getInt(j, "mtime", &m.Mtime, &err) || !getInt(j, "ctime", &m.Ctime, &err) ||
      !getInt(j, "atime", &m.Atime, &err) || !getStr(j, "errno", &m.Errno, &err) ||
      !getStr(j, "parent", &m.Parent, &err) || !getBool(j, "own", &m.Own, &err) ||
      !getBool(j, "merged", &m.Merged, &err) || !getInt(j, "saved", &m.Saved, &err) ||
      !getInt(j, "overwrote", &m.Overwrote, &err)) {
    return err;
  }
  // mode is read as 64 bits and checked before narrowing: 4294967296 is refused here instead of
  // becoming 0 in the cast.
  if (mode < 0 || mode > std::numeric_limits<uint32_t>::max()) return typeErr("mode", "an unsigned 32-bit integer");
  m.Mode = static_cast<uint32_t>(mode);
  if (auto it = j.find("chunks"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return typeErr("chunks", "an array");
    m.Chunks.reserve(it->size());
    for (auto& e : *it) {
      auto c = decodeChunk(e);
      // One bad chunk fails the whole record, rather than leaving a file with a gap in its chunk
      // list.
      if (!c) return c.err().wrap("decode meta");
      m.Chunks.push_back(std::move(*c));
    }
  }
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return typeErr("data", "a string");
    auto d = base64Decode(it->get_ref<const std::string&>());
    if (!d) return Error::msg("decode meta: \"data\" is not valid base64");
    m.Data = std::move(*d);
  }
  return m;
}

Result<Meta> parseMeta(std::string_view text) {
  json j = parseWire(text);
  // Text nested beyond the depth limit comes back discarded as well, so it gets this same message.
  if (j.is_discarded()) return Error::msg("decode meta: invalid JSON");
  return decodeMeta(j);
}

Result<std::vector<Meta>> decodeMetaList(const json& j) {
  std::vector<Meta> out;
  // null counts as an empty list, not as an error.
  if (j.is_null()) return out;
  if (!j.is_array()) return Error::msg("decode meta list: not an array");
  out.reserve(j.size());
  for (auto& e : j) {
    auto m = decodeMeta(e);
    // A single bad record fails the list; the records decoded before it are not returned.
    if (!m) return m.err();
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace lv
