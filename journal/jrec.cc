/*
 * Converts a journal record to compact JSON text and back. Writing appends to one string by hand,
 * which fixes the key order, and only the nested src value goes through the JSON library; reading
 * parses the whole text first and then copies members into a fresh record. The two directions rely
 * on the same defaults: a member the writer skips is one the reader leaves at its initial value.
 * Nothing is kept between calls, and bad input comes back as an Error.
 */
#include "journal/jrec.h"

#include <cerrno>
#include <charconv>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/utf8.h"

namespace lv {

namespace {

using json = nlohmann::json;

// Appends s as a quoted JSON string. On false, out already holds the opening quote and part of the
// text, so the caller must discard it.
bool putStr(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A length of 0 marks a malformed sequence. Valid multi-byte characters are copied
      // unescaped, and i moves past the whole character so that its later bytes are not tested
      // alone.
      size_t n = utf8CharAt(s, i);
      if (n == 0) return false;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n' || c == '\t' || c == '\r' || c == '\b' || c == '\f') {
      // The short forms: a record read back never grows when it is written again.
      out += '\\';
      out += c == '\n' ? 'n' : c == '\t' ? 't' : c == '\r' ? 'r' : c == '\b' ? 'b' : 'f';
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
    i++;
  }
  out += '"';
  return true;
}

void putInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so the conversion always fits and r.ec
  // needs no check.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

void putUint(std::string& out, uint64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

// A member that JSON gave as null keeps its zero value, as for an absent key.
template <class T>
bool getInt(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for those
  // too, so this test must come first. Fractions such as 1.0 match neither branch and are refused.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if constexpr (!std::is_signed_v<T>) {
      if (v < 0) return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  return false;
}

bool getStr(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool getBool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

Result<std::string> recJSON(const jrec& r) {
  std::string o;
  o.reserve(160 + r.Path.size() + r.From.size() + r.Target.size());
  bool ok = true;
  auto key = [&](const char* k) {
    // A size of 1 means only the opening brace is there, so the first key gets no comma.
    o += o.size() > 1 ? ",\"" : "\"";
    o += k;
    o += "\":";
  };
  auto str = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    // putStr stands left of && so that it still runs after an earlier failure; ok stays false once
    // cleared and is checked at the end.
    ok = putStr(o, v) && ok;
  };
  auto num = [&](const char* k, int64_t v) {
    if (v == 0) return;
    key(k);
    putInt(o, v);
  };
  auto flag = [&](const char* k, bool v) {
    if (!v) return;
    key(k);
    o += "true";
  };
  o += '{';
  key("seq");
  putInt(o, r.Seq);
  key("op");
  ok = putStr(o, r.Op) && ok;
  str("path", r.Path);
  num("ref", r.Ref);
  num("base", r.Base);
  num("size", r.Size);
  str("sha", r.Sha);
  // Tests presence, not value: a mode of 0 is written and stays distinct from no mode.
  if (r.Mode) {
    key("mode");
    putUint(o, *r.Mode);
  }
  num("mtime", r.Mtime);
  num("id", r.ID);
  // Bypasses num, whose int64_t parameter would turn values above INT64_MAX negative.
  if (r.Ino != 0) {
    key("ino");
    putUint(o, r.Ino);
  }
  num("at", r.At);
  flag("mem", r.Mem);
  str("from", r.From);
  flag("bar", r.Bar);
  if (r.Src) {
    key("src");
    try {
      o += encodeMeta(*r.Src).dump();
    } catch (const json::exception&) {  // a name or link target that is not UTF-8
      ok = false;
    }
  }
  num("atime", r.Atime);
  num("ctime", r.Ctime);
  str("target", r.Target);
  o += '}';
  if (!ok) {
    return Error::withErrno(EILSEQ, "journal record " + std::to_string(r.Seq) +
                                        ": a name is not valid UTF-8");
  }
  return o;
}

Result<jrec> parseRec(std::string_view text) {
  // The false argument makes malformed text yield a discarded value instead of an exception.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::msg("journal record: not a JSON object");
  jrec r;
  // Presence is checked here because getInt and getStr accept an absent key.
  auto seqIt = j.find("seq");
  auto opIt = j.find("op");
  if (seqIt == j.end() || opIt == j.end() || !opIt->is_string()) {
    return Error::msg("journal record: no seq or op");
  }
  bool ok = getInt(j, "seq", r.Seq) && getStr(j, "op", r.Op) && getStr(j, "path", r.Path) &&
            getInt(j, "ref", r.Ref) && getInt(j, "base", r.Base) && getInt(j, "size", r.Size) &&
            getStr(j, "sha", r.Sha) && getInt(j, "mtime", r.Mtime) && getInt(j, "id", r.ID) &&
            getInt(j, "ino", r.Ino) && getInt(j, "at", r.At) && getBool(j, "mem", r.Mem) &&
            getStr(j, "from", r.From) && getBool(j, "bar", r.Bar) &&
            getInt(j, "atime", r.Atime) && getInt(j, "ctime", r.Ctime) &&
            getStr(j, "target", r.Target);
  if (!ok) return Error::msg("journal record: a member has the wrong type");
  // The counter goes on from the largest number seen; one near the top would overflow it.
  if (r.Seq < 0 || r.Ref < 0 || r.Seq > kSeqMax || r.Ref > kSeqMax) {
    return Error::msg("journal record: sequence number out of range");
  }
  if (auto it = j.find("mode"); it != j.end() && !it->is_null()) {
    uint64_t m = 0;
    // Read at 64 bits and checked before narrowing: 4294967296 would otherwise become mode 0.
    if (!getInt(j, "mode", m) || m > UINT32_MAX) return Error::msg("journal record: bad mode");
    r.Mode = static_cast<uint32_t>(m);
  }
  if (auto it = j.find("src"); it != j.end() && !it->is_null()) {
    auto m = decodeMeta(*it);
    if (!m) return m.err().wrap("journal record: src");
    r.Src = std::move(*m);
  }
  return r;
}

}  // namespace lv
