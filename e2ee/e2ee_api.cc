/*
 * Turns outgoing requests into the sealed form an encrypted drive stores, and its answers back
 * into clear form. e2eeRequest encrypts the query and, depending on the operation, the body, and
 * attaches a function that later translates the answer. JSON answers pass through response, where
 * walkAt and walkObj call each other down the tree and hand objects that have a path to entry. An
 * entry whose path cannot be decrypted raises an unreadableEntry error, which the nearest
 * enclosing array absorbs by dropping that element. Change events take a separate way through
 * decEvent, with the same path checks.
 */
#include "e2ee/e2ee_api.h"

#include "drive/json_in.h"

#include <cstring>
#include <limits>

#include "base/base64.h"
#include "base/buffer_pool.h"
#include "base/format.h"
#include "base/log.h"
#include "base/utf8.h"

namespace lv::e2ee {
namespace {

using nlohmann::json;

// Counted in bytes, so a name of multi-byte characters reaches the limit with fewer than 255 of
// them.
constexpr size_t kMaxName = 255;
// Far beyond any file; a size past it is a forged answer, and arithmetic on it must not overflow.
constexpr int64_t kMaxSize = int64_t(1) << 60;

// Marks an entry that lists leave out: its path does not decrypt under the current key, or
// decrypts to something no directory can hold.
struct unreadableEntry final : ErrorDetail {
  explicit unreadableEntry(std::string t) : msg(std::move(t)) {}
  std::string text() const override { return msg; }
  std::string msg;
};

Error unreadable(std::string text) { return Error::detail(std::make_shared<unreadableEntry>(std::move(text))); }

// A decrypted component another key holder could have forged into a path step.
bool validName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.size() <= kMaxName &&
         n.find('/') == std::string_view::npos && n.find('\0') == std::string_view::npos && validUtf8(n);
}

// Decrypts an absolute path and checks every clear component: a key holder could have sealed
// "..", "" or a name with "/" in it, which would turn one step of a path into another.
Result<std::string> decCheckedPath(const driveCrypt& c, std::string_view enc, std::string_view member) {
  // Every path this client sends is absolute; anything else was never encrypted.
  if (enc.empty() || enc[0] != '/') return unreadable(strf("e2ee: entry encrypted with another key: %s %s", member, enc));
  // The root has no component to decrypt; the loop below would take it for one empty name and
  // refuse it.
  if (enc == "/") return std::string("/");
  auto p = c.decPath(enc);
  if (!p) return unreadable(strf("e2ee: entry encrypted with another key: %s %s", member, enc));
  size_t encParts = 0, parts = 0;
  // In an absolute path the number of slashes equals the number of components. If "/X/Y" has 2 and
  // Y decrypts to "b/c", the clear path has 3, and the mismatch below exposes the forged slash
  // even though "b" and "c" are valid names on their own.
  for (char ch : enc) encParts += ch == '/';
  bool ok = true;
  std::string_view rest = std::string_view(*p).substr(1);
  for (;;) {
    size_t k = rest.find('/');
    // At the last component k is npos and substr takes the remainder. A trailing slash leaves an
    // empty component, which validName refuses.
    ok = ok && validName(rest.substr(0, k));
    parts++;
    if (k == std::string_view::npos) break;
    rest = rest.substr(k + 1);
  }
  if (!ok || parts != encParts) {
    logf("e2ee: dropping an entry whose %s decrypts to no valid name: %s", member, enc);
    return unreadable(strf("e2ee: %s decrypts to an invalid name: %s", member, enc));
  }
  return p;
}

// Sealed size back to clear; below one sealed byte there is nothing.
int64_t clearSize(int64_t sealed) { return sealed < kSealOverhead + 1 ? 0 : sealed - kSealOverhead; }

// A default Error means success, so callers test the result as a condition. The bound also keeps
// later sums and products of sizes within int64_t.
Error sizeRange(int64_t v) {
  if (v < 0 || v > kMaxSize) return Error::msg(strf("e2ee: size %d out of range", v));
  return {};
}

std::string dump(const json& j, bool ascii = false) {
  return j.dump(-1, ' ', ascii, json::error_handler_t::strict);
}

// Strict encoding throws on invalid UTF-8. Decrypted hashes and chunk keys are not checked for it
// as path components are, so the exception is turned into an Error here.
Result<std::string> dumpChecked(const json& j, bool ascii = false) {
  try {
    return dump(j, ascii);
  } catch (const json::exception& e) {
    return Error::msg(std::string("e2ee: re-encoding the answer: ") + e.what());
  }
}

Result<json> parseJson(std::string_view body) {
  auto j = parseWire(body);
  if (j.is_discarded()) return Error::msg("e2ee: answer is not JSON");
  return j;
}

// Gives 0 for anything that is not entirely a decimal number, and for values that do not fit.
int64_t parseDecimal(const std::string& s) {
  if (s.empty()) return 0;
  int64_t v = 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // Tests before multiplying, so v never overflows. With v at 922337203685477580 a next digit 7
    // still fits and gives the maximum, while 8 yields 0. The magnitude is built as a positive
    // number, so the most negative int64_t also reads as 0.
    if (v > (std::numeric_limits<int64_t>::max() - (s[i] - '0')) / 10) return 0;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// --- answer translators of single operations ---

Error readAnswer(const driveCrypt& c, std::string& body, HttpHeaders& h) {
  std::string kind;
  // The kind in this header decides how the body is opened; without a readable kind the body is
  // treated as ordinary content.
  if (std::string meta = h.get("x-meta"); !meta.empty()) {
    auto j = parseWire(meta);
    if (j.is_object()) {
      if (auto k = j.find("kind"); k != j.end() && k->is_string()) kind = k->get<std::string>();
      // A header that does not translate stays as it came.
      if (!walk(c, j)) {
        // ASCII output escapes all other characters, which keeps clear names with accents or line
        // breaks from putting raw bytes into a header.
        if (auto s = dumpChecked(j, /*ascii=*/true)) h.set("x-meta", std::move(*s));
      }
    }
  }
  auto clear = kind == "l" ? c.openLink(body) : c.openContent(body);
  if (!clear) return clear.err();
  body = std::move(*clear);
  return {};
}

// The drive counted the sealed bytes, so the size in its answer is replaced by the clear length
// remembered from the request.
Error chunkPutAnswer(const driveCrypt& c, size_t clearLen, std::string& body) {
  auto j = parseJson(body);
  if (!j) return j.err();
  if (j->is_object()) {
    if (auto k = j->find("key"); k != j->end() && k->is_string()) *k = c.decChunkKey(k->get<std::string>());
    (*j)["size"] = clearLen;
  }
  auto s = dumpChecked(*j);
  if (!s) return s.err();
  body = std::move(*s);
  return {};
}

// A range of a piece: the drive sends the sealed piece whole, and the range is cut from it.
Error chunkRangeAnswer(const driveCrypt& c, int64_t off, int64_t len, std::string& body) {
  // The tag covers the whole piece, so the piece is authenticated in full before any part of it is
  // handed out.
  auto clear = c.openContent(body);
  if (!clear) return clear.err();
  if (off < 0 || off > static_cast<int64_t>(clear->size())) return Error::msg("e2ee: range outside the chunk");
  // Cuts the range at the end of the piece: with 100 clear bytes, off 90 and len 50 give 10 bytes.
  // An offset equal to the size gives an empty result, and a negative length counts as 0.
  size_t n = std::min<size_t>(clear->size() - static_cast<size_t>(off), len < 0 ? 0 : static_cast<size_t>(len));
  body = clear->substr(static_cast<size_t>(off), n);
  return {};
}

Result<std::string> readManyBody(const driveCrypt& c, std::string_view body) {
  auto j = parseJson(body);
  if (!j) return j.err();
  if (!j->is_object()) return Error::msg("e2ee: readmany body is not an object");
  if (auto p = j->find("paths"); p != j->end() && p->is_array()) {
    for (auto& el : *p) {
      if (el.is_string()) el = c.encPath(el.get<std::string>());
    }
  }
  return dumpChecked(*j);
}

}  // namespace

bool otherKey(const Error& e) { return e.find<unreadableEntry>() != nullptr; }

// Saturates instead of overflowing, and gives 0 for NaN and for values that are not numbers.
int64_t toInt(const json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d == d)) return 0;
    // The limit lies just under 2^63, about 9.223e18, so the cast below only sees values that fit.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Translates one entry in place. Paths come first, so an entry of another key is given up before
// its sizes or contents are looked at. After an error the object may be half translated and must
// be discarded. Size errors are not of the unreadable kind, so they fail the whole answer rather
// than drop the entry.
Error entry(const driveCrypt& c, json& o) {
  for (const char* member : {"path", "parent", "to"}) {
    auto it = o.find(member);
    // An empty member names no path and stays as it is; decCheckedPath would reject it.
    if (it == o.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    auto p = decCheckedPath(c, it->get_ref<const std::string&>(), member);
    if (!p) return p.err();
    *it = std::move(*p);
  }
  if (auto h = o.find("hash"); h != o.end() && h->is_string()) *h = c.decHash(h->get<std::string>());

  std::string kind;
  bool hasKind = false;
  if (auto k = o.find("kind"); k != o.end() && k->is_string()) {
    kind = k->get<std::string>();
    hasKind = true;
  }
  bool chunksDone = false;
  if (auto ch = o.find("chunks"); ch != o.end() && ch->is_array() && !ch->empty()) {
    int64_t sum = 0;
    for (auto& el : *ch) {
      if (!el.is_array() || el.size() < 2) continue;
      if (el[0].is_string()) el[0] = c.decChunkKey(el[0].get<std::string>());
      int64_t sealed = toInt(el[1]);
      if (Error e = sizeRange(sealed)) return e;
      // Each piece carries its own overhead, so it is subtracted per piece. Sealed sizes 1028 and
      // 528 give 1000 + 500 = 1500, whereas taking 28 once from the total of 1556 would give 1528.
      int64_t n = clearSize(sealed);
      el[1] = n;
      sum += n;
      // Checked after each addition: both terms are at most 2^60, so the sum cannot overflow
      // before it is refused.
      if (sum > kMaxSize) return sizeRange(sum);
    }
    if (!hasKind || kind == "f") o["size"] = sum;
    chunksDone = true;
  }
  if (auto d = o.find("data"); d != o.end() && d->is_string() && !d->get_ref<const std::string&>().empty()) {
    auto raw = base64Decode(d->get_ref<const std::string&>());
    if (!raw) return Error::msg("e2ee: listed content is not Base64");
    auto clear = kind == "l" ? c.openLink(*raw) : c.openContent(*raw);
    if (clear) {
      *d = base64Encode(*clear);
      // The opened content gives the exact size. Returning right after keeps the conversion at the
      // end from subtracting the overhead a second time.
      if (o.contains("size")) o["size"] = clear->size();
      return {};
    }
    // One damaged small file must not make its whole directory unreadable: the entry stays
    // without its content, and reading it fails on its own.
    auto path = o.find("path");
    logf("e2ee: %s: listed content: %v", path != o.end() && path->is_string() ? path->get<std::string>() : "?",
         clear.err());
    o.erase("data");
  }
  // Skipped once chunks were handled, because their sum is already a clear size. Kinds other than
  // "f" and "l" keep the size they came with.
  if (auto s = o.find("size"); s != o.end() && !chunksDone && kind.size() == 1) {
    int64_t v = toInt(*s);
    if (kind == "f" || kind == "l") {
      if (Error e = sizeRange(v)) return e;
    }
    if (kind == "f") *s = clearSize(v);
    // A link of size 52 becomes 39, then 11 without the overhead. The range check above keeps v *
    // 3 below 2^62.
    if (kind == "l") *s = clearSize(v * 3 / 4);
  }
  return {};
}

namespace {

// Deeper than any answer this client asks for; a forged one must not exhaust the stack.
constexpr int kMaxDepth = 64;

Result<json> walkAt(const driveCrypt& c, json v, int depth);

Error walkObj(const driveCrypt& c, json& o, int depth) {
  if (depth > kMaxDepth) return Error::msg("e2ee: answer nested too deeply");
  // Having a path is what makes an object an entry; other objects are only searched for entries
  // further down.
  const bool isEntry = o.contains("path");
  if (isEntry) {
    if (Error e = entry(c, o)) return e;
  }
  if (auto m = o.find("missing"); m != o.end() && m->is_array()) {
    for (auto& el : *m) {
      if (el.is_string()) el = c.decChunkKey(el.get<std::string>());
    }
  }
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string& k = it.key();
    // entry has already translated these two members.
    if (isEntry && (k == "chunks" || k == "data")) continue;
    // Positions in a listing are passed on exactly as the drive gave them, and missing was
    // decrypted just above.
    if (k == "next" || k == "cursor" || k == "after" || k == "missing") continue;
    if (!it->is_array() && !it->is_object()) continue;
    // The member is moved out before it is translated, so after a failure the object has a gap and
    // callers must not use it.
    auto v = walkAt(c, std::move(*it), depth + 1);
    if (!v) return v.err();
    *it = std::move(*v);
  }
  return {};
}

Result<json> walkAt(const driveCrypt& c, json v, int depth) {
  if (depth > kMaxDepth) return Error::msg("e2ee: answer nested too deeply");
  if (v.is_array()) {
    json out = json::array();
    for (auto& el : v) {
      auto w = walkAt(c, std::move(el), depth + 1);
      if (!w) {
        // Drops the whole element, even when the unreadable path sits in an object nested inside
        // it. Any other error ends the walk, and an unreadable path with no array around it
        // reaches the caller.
        if (otherKey(w.err())) continue;
        return w.err();
      }
      out.push_back(std::move(*w));
    }
    return out;
  }
  if (v.is_object()) {
    if (Error e = walkObj(c, v, depth)) return e;
  }
  return v;
}

}  // namespace

Error walk(const driveCrypt& c, json& o) { return walkObj(c, o, 0); }

Result<json> walkAny(const driveCrypt& c, json v) { return walkAt(c, std::move(v), 0); }

Result<std::string> response(const driveCrypt& c, const std::string& body) {
  // Only a body that begins with a bracket or brace in its very first byte is tried as JSON.
  if (body.empty() || (body[0] != '{' && body[0] != '[')) return body;
  auto j = parseWire(body);
  if (j.is_discarded()) {
    // Nesting past the bound is a forged answer, not text to hand on untranslated.
    if (jsonDepth(body) > kJsonDepthMax) return Error::msg("e2ee: answer nested too deeply");
    return body;
  }
  auto w = walkAny(c, std::move(j));
  if (!w) return w.err();
  return dumpChecked(*w);
}

// The inverse of the chunk step in entry: clear sizes 1000 and 500 become 1028 and 528, and size
// becomes 1556. A size of 0 gets no overhead.
void encChunks(const driveCrypt& c, json& f) {
  auto ch = f.find("chunks");
  if (ch == f.end() || !ch->is_array()) return;
  int64_t sum = 0;
  for (auto& el : *ch) {
    if (!el.is_array() || el.size() < 2) continue;
    if (el[0].is_string()) el[0] = c.encChunkKey(el[0].get<std::string>());
    int64_t n = toInt(el[1]);
    if (n > 0) n += kSealOverhead;
    el[1] = n;
    sum += n;
  }
  f["size"] = sum;
}

// A batch is a 4-byte big-endian header length, the JSON header, then the contents of the items
// back to back in item order. Both the header and the contents change length, so the frame is
// built anew.
Result<std::string> batchBody(const driveCrypt& c, std::string_view body) {
  if (body.size() < 4) return Error::msg("e2ee: short batch");
  const auto* b = reinterpret_cast<const uint8_t*>(body.data());
  // Widening before the shifts keeps a first byte of 128 or more from overflowing int, and keeps 4
  // + l from wrapping. Bytes 0, 0, 1, 44 give 300.
  const uint64_t l = (uint64_t(b[0]) << 24) | (uint64_t(b[1]) << 16) | (uint64_t(b[2]) << 8) | b[3];
  if (body.size() < 4 + l) return Error::msg("e2ee: bad batch header");
  auto hdr = parseWire(body.substr(4, l));
  if (hdr.is_discarded()) return Error::msg("e2ee: batch header is not JSON");
  if (!hdr.is_object()) return Error::msg("e2ee: batch header is not an object");
  std::string_view data = body.substr(4 + l);
  size_t cur = 0;
  std::string out;
  if (auto items = hdr.find("items"); items != hdr.end() && items->is_array()) {
    for (auto& it : *items) {
      if (!it.is_object()) continue;
      for (const char* k : {"path", "to", "from"}) {
        if (auto p = it.find(k); p != it.end() && p->is_string()) *p = c.encPath(p->get<std::string>());
      }
      auto f = it.find("f");
      if (f == it.end() || !f->is_object()) continue;
      if (auto len = f->find("len"); len != f->end()) {
        int64_t n = toInt(*len);
        // cur never passes data.size(), so the subtraction cannot wrap, whereas cur + n could for
        // a huge n.
        if (n < 0 || static_cast<uint64_t>(n) > data.size() - cur) {
          return Error::msg("e2ee: batch data shorter than its items");
        }
        std::string_view clear = data.substr(cur, static_cast<size_t>(n));
        // The hash is taken over the clear bytes and then encrypted, while len must count the
        // sealed ones: 10 clear bytes are announced as 38.
        std::string sealed = c.sealContent(clear);
        *len = sealed.size();
        (*f)["hash"] = c.encHash(sha256hex(clear));
        out += sealed;
        cur += static_cast<size_t>(n);
      } else {
        // An item without len has no bytes in the data part, so cur stays where it is and only its
        // chunk list is translated.
        encChunks(c, *f);
      }
    }
  }
  auto h = dumpChecked(hdr);
  if (!h) return h.err();
  std::string framed;
  framed.reserve(4 + h->size() + out.size());
  const uint32_t n = static_cast<uint32_t>(h->size());
  framed.push_back(static_cast<char>(n >> 24));
  framed.push_back(static_cast<char>(n >> 16));
  framed.push_back(static_cast<char>(n >> 8));
  framed.push_back(static_cast<char>(n));
  framed += *h;
  framed += out;
  return framed;
}

bool decEvent(const driveCrypt& c, event& e) {
  if (e.Type == "rekey") return false;
  // Matched before decryption, since this path is compared in the form in which the event arrives.
  if (e.Path == "/.lkvd-rekey" || e.Path.starts_with("/.lkvd-rekey/")) return false;
  auto p = decCheckedPath(c, e.Path, "path");
  if (!p) return false;
  std::string to;
  if (!e.To.empty()) {
    auto t = decCheckedPath(c, e.To, "to");
    if (!t) return false;
    to = std::move(*t);
  }
  // Both paths are assigned only after both have decrypted, so a dropped event is left unchanged.
  e.Path = std::move(*p);
  e.To = std::move(to);
  return true;
}

}  // namespace lv::e2ee

namespace lv {

Result<TranslatedRequest> e2eeRequest(const driveCrypt& c, const std::function<std::string()>& chunkPrefix,
                                      std::string_view method, std::string_view op, const Query& q,
                                      std::optional<std::string_view> body) {
  using namespace e2ee;
  TranslatedRequest t;
  t.query = q;
  // Absent or empty parameters stay untouched; a present one is replaced by a single encrypted
  // value.
  for (const char* k : {"path", "to"}) {
    if (auto v = firstValue(q, k); !v.empty()) t.query[k] = {c.encPath(v)};
  }
  if (auto v = firstValue(q, "target"); !v.empty()) t.query["target"] = {c.sealLink(v)};
  if (body) t.body = std::string(*body);
  const driveCrypt* cp = &c;  // the frame keeps its cipher alive until the answer is translated

  if (op == "read") {
    t.answer = [cp](std::string& b, HttpHeaders& h) { return readAnswer(*cp, b, h); };
  } else if (op == "chunk" && method == "PUT") {
    std::string_view clear = body ? *body : std::string_view();
    // The key comes from the clear content, replacing any k the caller gave, so the same piece
    // under the same prefix gets the same key.
    t.query["k"] = {c.encChunkKey(chunkPrefix() + "/c/" + sha256hex(clear))};
    t.body = c.sealContent(clear);
    const size_t n = clear.size();
    t.answer = [cp, n](std::string& b, HttpHeaders&) { return chunkPutAnswer(*cp, n, b); };
  } else if (op == "chunk") {
    if (auto k = t.query.find("k"); k != t.query.end() && !k->second.empty()) {
      k->second = {c.encChunkKey(k->second.front())};
    }
    // Offsets count clear bytes, which mean nothing to the drive, so they are taken out of the
    // query and applied to the answer. Only off makes a request ranged; len without it is dropped
    // and the whole piece returned.
    const bool ranged = t.query.count("off") > 0;
    const int64_t off = parseDecimal(firstValue(t.query, "off"));
    const int64_t len = parseDecimal(firstValue(t.query, "len"));
    t.query.erase("off");
    t.query.erase("len");
    if (!ranged) {
      // A whole piece is opened as it arrives; the answer checks the tag once it is all there.
      auto op = std::make_shared<std::unique_ptr<contentOpener>>();
      // The stream and answer functions share one opener through op. It is created with the first
      // part, when the expected size is known.
      t.stream = [cp, op](size_t at, std::string_view b, size_t expect, const BodyWatch& clear) {
        if (!*op) *op = std::make_unique<contentOpener>(*cp, expect);
        std::string_view v = (*op)->take(at, b);
        // opened already includes v, so subtracting its length gives where v starts: 3000 opened
        // with 1000 new bytes means offset 2000.
        if (!v.empty() && clear) clear((*op)->opened() - v.size(), v);
      };
      t.answer = [cp, op](std::string& b, HttpHeaders&) -> Error {
        // If no part was streamed there is no opener, and the body is opened in one go.
        auto clear = *op ? (*op)->finish(b) : cp->openContent(b);
        if (!clear) return clear.err();
        // The sealed buffer goes back to the pool before b takes over the clear one.
        answerBuffers().give(std::move(b));
        b = std::move(*clear);
        return {};
      };
    } else {
      t.answer = [cp, off, len](std::string& b, HttpHeaders&) { return chunkRangeAnswer(*cp, off, len, b); };
    }
  } else {
    if (op == "write") {
      std::string_view clear = body ? *body : std::string_view();
      // The hash is set even without a body, as that of empty content.
      t.query["hash"] = {c.encHash(sha256hex(clear))};
      if (body) t.body = c.sealContent(clear);
    } else if (op == "batch") {
      // A missing body becomes an empty one, which batchBody refuses as too short.
      auto b = batchBody(c, body ? *body : std::string_view());
      if (!b) return b.err();
      t.body = std::move(*b);
    } else if (op == "readmany") {
      auto b = readManyBody(c, body ? *body : std::string_view());
      if (!b) return b.err();
      t.body = std::move(*b);
    }
    t.answer = [cp](std::string& b, HttpHeaders&) -> Error {
      auto r = response(*cp, b);
      if (!r) return r.err();
      // The body is replaced only on success; on an error it stays as received.
      b = std::move(*r);
      return {};
    };
  }
  return t;
}

}  // namespace lv
