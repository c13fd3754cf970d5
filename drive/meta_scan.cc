/*
 * Reads a page of metadata records straight from its JSON text, without building a document first.
 * scanMetaPage walks the outer object with one scanner, has readEntry fill a Meta from each
 * element of "entries", and passes it to the callback before reading the next. The helpers share
 * the scanner's position, so each must leave it just past what it consumed, or the caller must
 * seek back. Since entries are delivered during the scan, an error further on comes after the
 * callback has already seen the earlier ones.
 */
#include "drive/meta_scan.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "drive/json_in.h"

namespace lv {

namespace {

// A cursor over JSON text. Every method returns false on text that is not what it reads.
class scanner {
 public:
  // The scanner keeps only a view, so the text must outlive it and the spans it returns.
  explicit scanner(std::string_view t) : s_(t) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      i_++;
  }
  // The next character after white space, or 0 at the end.
  char peek() {
    ws();
    return i_ < s_.size() ? s_[i_] : 0;
  }
  // White space is consumed even when c does not match; that is harmless between tokens, but
  // inside a string the code has to look at s_ directly.
  bool eat(char c) {
    if (peek() != c) return false;
    i_++;
    return true;
  }
  bool atEnd() {
    ws();
    return i_ == s_.size();
  }
  size_t at() const { return i_; }
  // Rewinds to a position taken with at(), to read the same value a second time in another way.
  void seek(size_t at) { i_ = at; }
  std::string_view span(size_t from) const { return s_.substr(from, i_ - from); }

  // What follows the word is not looked at: "nullx" passes here and fails when the caller finds no
  // comma or closer.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool null() { return peek() == 'n' && literal("null"); }

  // A string into out (replaced), escapes resolved; its UTF-8 must be well formed.
  bool str(std::string* out) {
    out->clear();
    if (!eat('"')) return false;
    for (;;) {
      const size_t from = i_;
      // A run of plain ASCII is measured first and appended in one piece; the loop stops at
      // whatever needs a decision: the closing quote, a backslash, a control character or a
      // multibyte character.
      while (i_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        i_++;
      }
      out->append(s_.data() + from, i_ - from);
      // The text ended before the closing quote.
      if (i_ >= s_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t n = utf8CharAt(s_, i_);
        if (n == 0) return false;
        out->append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  // An integer that fits in 64 bits; a fraction or an exponent makes it a number of another kind.
  bool integer(int64_t* out) {
    ws();
    bool neg = false;
    if (i_ < s_.size() && s_[i_] == '-') {
      neg = true;
      i_++;
    }
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
    // JSON allows no leading zeros: "0" is fine, "012" is not.
    if (s_[i_] == '0' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') return false;
    uint64_t v = 0;
    for (; i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; i_++) {
      const uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
      // Tests v * 10 + d before computing it. With v = 1844674407370955161, d = 5 still gives the
      // 64-bit maximum, while for d = 6 the bound drops to 1844674407370955160 and the number is
      // refused.
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
      v = v * 10 + d;
    }
    // The cursor is left on the dot or exponent, so a caller that wants to go on must seek back to
    // the start of the number.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    const uint64_t lim = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The negative side reaches one further: -9223372036854775808 has the magnitude lim + 1.
    // Negating in unsigned arithmetic below keeps that case free of signed overflow.
    if (neg ? v > lim + 1 : v > lim) return false;
    *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
  }

  bool boolean(bool* out) {
    const char c = peek();
    if (c == 't' && literal("true")) {
      *out = true;
      return true;
    }
    if (c == 'f' && literal("false")) {
      *out = false;
      return true;
    }
    return false;
  }

  // Any value, whatever it holds; depth is the nesting of the container it stands in.
  bool skip(int depth) {
    // Keeps its own stack of closers instead of recursing, so deep nesting costs no call stack.
    // Each round of the outer loop reads the start of one value; the inner loop then handles the
    // commas and closers after it. For an object, the key is consumed before going round, so the
    // outer loop sees only values.
    std::string scratch;
    std::vector<char> open;  // the closers of the containers entered here
    for (;;) {
      const char c = peek();
      if (c == '{' || c == '[') {
        // The container about to be entered counts too. From depth 3, 61 nested containers are
        // accepted (3 + 60 + 1 = 64) and the 62nd is refused.
        if (depth + static_cast<int>(open.size()) + 1 > kJsonDepthMax) return false;
        i_++;
        const char close = c == '{' ? '}' : ']';
        // An empty container is complete at once and is not pushed; control falls through to the
        // handling of an ended value.
        if (!eat(close)) {
          open.push_back(close);
          if (close == '}' && !memberKey(&scratch)) return false;
          continue;
        }
      } else if (c == '"') {
        if (!str(&scratch)) return false;
      } else if (c == 't' || c == 'f') {
        bool b;
        if (!boolean(&b)) return false;
      } else if (c == 'n') {
        if (!null()) return false;
      } else if (!number()) {
        return false;
      }
      // A value ended: close what ends with it, or go on to the next element.
      for (;;) {
        // The value that just ended was the one skip was called for; the separator after it is
        // left to the caller.
        if (open.empty()) return true;
        const char n = peek();
        if (n == ',') {
          i_++;
          if (open.back() == '}' && !memberKey(&scratch)) return false;
          break;
        }
        // The closer must belong to the innermost open container, so "[1}" fails here.
        if (n != open.back()) return false;
        i_++;
        open.pop_back();
      }
    }
  }

  // "key": of an object member.
  bool memberKey(std::string* key) { return str(key) && eat(':'); }

 private:
  bool number() {
    ws();
    const size_t from = i_;
    if (i_ < s_.size() && s_[i_] == '-') i_++;
    auto digits = [&] {
      const size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') i_++;
      return i_ - d;
    };
    if (i_ >= s_.size()) return false;
    // After a leading zero no more digits are taken, so "01" ends behind the 0 and the 1 then
    // fails as a separator.
    if (s_[i_] == '0') {
      i_++;
    } else if (digits() == 0) {
      return false;
    }
    bool plain = true;  // an integer of few enough digits to fit in 64 bits
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      plain = false;
      if (digits() == 0) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      plain = false;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (digits() == 0) return false;
    }
    // Up to 19 characters, sign included, are far inside a double's range, which spares ordinary
    // integers the copy and the strtod call.
    if (plain && i_ - from <= 19) return true;
    // Beyond a double's range is no number to a JSON reader either.
    const std::string tok(s_.substr(from, i_ - from));
    // strtod needs a terminated string, hence the copy. "1e999" becomes infinity and is refused;
    // "1e-999" becomes a finite value near or at zero and passes.
    return std::isfinite(std::strtod(tok.c_str(), nullptr));
  }

  static int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Reads exactly four hex digits; the position moves only when all four are valid.
  bool hex4(uint32_t* v) {
    if (i_ + 4 > s_.size()) return false;
    uint32_t r = 0;
    for (int k = 0; k < 4; k++) {
      const int h = hexVal(s_[i_ + k]);
      if (h < 0) return false;
      r = r << 4 | static_cast<uint32_t>(h);
    }
    i_ += 4;
    *v = r;
    return true;
  }
  // Spreads the code point over one to four bytes, six bits in each continuation byte. U+00E9
  // gives C3 A9: 0xC0 | 3, then 0x80 | 0x29.
  static void putUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | cp >> 6));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | cp >> 12));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | cp >> 18));
      out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // At a backslash inside a string.
  bool escape(std::string* out) {
    if (++i_ >= s_.size()) return false;
    const char e = s_[i_++];
    switch (e) {
      case '"': out->push_back('"'); return true;
      case '\\': out->push_back('\\'); return true;
      case '/': out->push_back('/'); return true;
      case 'b': out->push_back('\b'); return true;
      case 'f': out->push_back('\f'); return true;
      case 'n': out->push_back('\n'); return true;
      case 'r': out->push_back('\r'); return true;
      case 't': out->push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp;
    if (!hex4(&cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t lo;
      // A high surrogate is only half a character and must be followed directly by an escaped low
      // one.
      if (s_.substr(i_, 2) != "\\u") return false;
      i_ += 2;
      if (!hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    putUtf8(out, cp);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

Error bad() { return Error::msg("decode meta page: invalid JSON"); }
Error typeErr(std::string_view key, const char* want) {
  return Error::msg("decode meta: \"" + std::string(key) + "\" is not " + want);
}

// [[key, size, ...], ...] into out; false when the value is not that (or no JSON), with err
// saying why when it is JSON of another shape.
bool readChunks(scanner& sc, std::vector<Chunk>* out, Error* err) {
  auto no = [&](const char* why) {
    *err = Error::msg(std::string("decode chunk: ") + why);
    return false;
  };
  if (!sc.eat('[')) {
    *err = typeErr("chunks", "an array");
    return false;
  }
  if (sc.eat(']')) return true;
  for (;;) {
    if (!sc.eat('[')) return no("not an array");
    Chunk c;
    // Checked before the string test so that "[]" is reported as too short rather than as having a
    // bad key.
    if (sc.peek() == ']') return no("fewer than two elements");
    if (sc.peek() != '"') return no("key is not a string");
    // Returning without setting err leaves the verdict to readEntry, which skips the value again
    // to learn whether it is JSON at all.
    if (!sc.str(&c.Key)) return false;
    if (!sc.eat(',')) return no("fewer than two elements");
    if (!sc.integer(&c.Size)) return no("size is not an integer");
    while (sc.eat(',')) {
      // Elements after the size are ignored but must be JSON. They stand at depth 5: page,
      // entries, entry, chunks, chunk.
      if (!sc.skip(5)) return false;
    }
    if (!sc.eat(']')) return false;
    out->push_back(std::move(c));
    if (sc.eat(',')) continue;
    return sc.eat(']');
  }
}

// One entry, as decodeMeta reads it. A member of the wrong type fails the entry unless a later
// member of the same name stands in for it: of repeated members the last counts, as in a
// document.
Error readEntry(scanner& sc, Meta* out, std::string* data) {
  // Each enumerator is the index of its field in ints, strs, bools and errs, so the order here and
  // the positions in those tables must change together. A field has a target in at most one table;
  // kChunks has none and so reaches the last branch below.
  enum field { kId, kPath, kKind, kMode, kSize, kVersion, kHash, kInline, kMtime, kCtime, kAtime,
               kErrno, kParent, kOwn, kMerged, kSaved, kOverwrote, kData, kChunks, kFields };
  static constexpr std::pair<std::string_view, field> names[] = {
      {"id", kId},         {"path", kPath},       {"kind", kKind},     {"mode", kMode},
      {"size", kSize},     {"version", kVersion}, {"hash", kHash},     {"inline", kInline},
      {"mtime", kMtime},   {"ctime", kCtime},     {"atime", kAtime},   {"errno", kErrno},
      {"parent", kParent}, {"own", kOwn},         {"merged", kMerged}, {"saved", kSaved},
      {"overwrote", kOverwrote}, {"data", kData}, {"chunks", kChunks}};
  Meta& m = *out;
  // Mode is read at full width and narrowed at the end, so that an out-of-range number is seen
  // instead of cut off.
  int64_t mode = 0;
  int64_t* const ints[kFields] = {&m.ID,    nullptr,  nullptr, &mode,    &m.Size,  &m.Version,
                                  nullptr,  nullptr,  &m.Mtime, &m.Ctime, &m.Atime, nullptr,
                                  nullptr,  nullptr,  nullptr, &m.Saved, &m.Overwrote};
  std::string* const strs[kFields] = {nullptr, &m.Path,  &m.Kind, nullptr, nullptr, nullptr,
                                      &m.Hash, nullptr,  nullptr, nullptr, nullptr, &m.Errno,
                                      &m.Parent, nullptr, nullptr, nullptr, nullptr, data};
  bool* const bools[kFields] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                &m.Inline, nullptr, nullptr, nullptr, nullptr, nullptr, &m.Own,
                                &m.Merged};
  // The caller reuses this string for every entry; without clearing it, an entry lacking "data"
  // would show the bytes of the one before.
  data->clear();
  // One slot per field: {"size":"x","size":5} sets the error and then clears it, so the entry
  // passes with size 5, while the reverse order fails.
  Error errs[kFields];
  std::string key;
  if (sc.peek() != '{') return Error::msg("decode meta: not an object");
  sc.eat('{');
  if (sc.eat('}')) return {};
  for (;;) {
    if (!sc.memberKey(&key)) return bad();
    int f = -1;
    for (const auto& [n, id] : names) {
      if (n == key) {
        f = id;
        break;
      }
    }
    if (f < 0) {
      // Unknown members are ignored, yet must be valid JSON. Their container, the entry, is at
      // depth 3.
      if (!sc.skip(3)) return bad();
    } else {
      // Remembered because a failed typed read can stop in the middle of the value, as integer
      // does at the dot of 1.5.
      const size_t at = sc.at();
      Error err;
      bool ok = true;
      if (sc.null()) {
        // Null keeps the zero value, also over an earlier member of the same name.
        if (ints[f]) *ints[f] = 0;
        if (strs[f]) strs[f]->clear();
        if (bools[f]) *bools[f] = false;
        if (f == kChunks) m.Chunks.clear();
      } else if (ints[f]) {
        ok = sc.integer(ints[f]);
        if (!ok) err = typeErr(key, "an integer");
      } else if (strs[f]) {
        ok = sc.peek() == '"' && sc.str(strs[f]);
        if (!ok) err = typeErr(key, "a string");
      } else if (bools[f]) {
        ok = sc.boolean(bools[f]);
        if (!ok) err = typeErr(key, "a boolean");
      } else {
        // A repeated "chunks" replaces the earlier list instead of adding to it, and drops what a
        // failed attempt left behind.
        m.Chunks.clear();
        ok = readChunks(sc, &m.Chunks, &err);
      }
      if (ok) {
        errs[f] = Error();
      } else {
        // Not a value of that kind: still JSON, or the page is none.
        sc.seek(at);
        // Broken JSON ends the whole scan here, whereas a value of the wrong type is only noted
        // and the reading goes on to the next member.
        if (!sc.skip(3)) return bad();
        errs[f] = err ? err : typeErr(key, "readable");
      }
    }
    if (sc.eat(',')) continue;
    if (sc.eat('}')) break;
    return bad();
  }
  // Waits until the closing brace, when no later member can make up for an error. With several
  // errors, the first in enum order is reported, not the first in the text.
  for (const Error& e : errs) {
    if (e) return e;
  }
  if (mode < 0 || mode > std::numeric_limits<uint32_t>::max()) {
    return typeErr("mode", "an unsigned 32-bit integer");
  }
  m.Mode = static_cast<uint32_t>(mode);
  return {};
}

}  // namespace

// The callback runs inside the scan, and an error from it stops the scan and is returned
// unchanged. It gets the "data" bytes in the separate string, not in m.Data; that string is
// overwritten by the next entry, so whatever is needed longer must be copied or moved out.
Result<metaPage> scanMetaPage(std::string_view text,
                              const std::function<Error(Meta& m, std::string& data)>& each) {
  scanner sc(text);
  metaPage page;
  std::string key, data;
  bool sawEntries = false, sawNext = false;
  if (!sc.eat('{')) return bad();
  if (!sc.eat('}')) {
    for (;;) {
      if (!sc.memberKey(&key)) return bad();
      if (key == "entries") {
        // Unlike members of an entry, a second list cannot replace the first, whose entries have
        // already gone to the callback.
        if (sawEntries) return Error::msg("decode meta page: \"entries\" twice");
        sawEntries = true;
        if (sc.null()) {
          // no entries
        } else if (!sc.eat('[')) {
          return Error::msg("decode meta page: \"entries\" is not an array");
        } else if (!sc.eat(']')) {
          for (;;) {
            Meta m;
            if (Error e = readEntry(sc, &m, &data)) return e;
            if (Error e = each(m, data)) return e;
            if (sc.eat(',')) continue;
            if (sc.eat(']')) break;
            return bad();
          }
        }
      } else if (key == "next") {
        if (sawNext) return Error::msg("decode meta page: \"next\" twice");
        sawNext = true;
        if (sc.null()) {
          page.next = {};
        } else {
          if (sc.peek() != '[') return Error::msg("decode meta page: \"next\" is not an array");
          // peek has moved past the white space, so the span starts exactly at the bracket.
          const size_t from = sc.at();
          if (!sc.skip(1)) return bad();
          // Keeps the array as raw text: for "next": [7, "a"] this is [7, "a"], with its inner
          // spacing. The skip has checked that it is JSON, not what its elements are.
          page.next = sc.span(from);
        }
      } else if (!sc.skip(1)) {
        return bad();
      }
      if (sc.eat(',')) continue;
      if (sc.eat('}')) break;
      return bad();
    }
  }
  // Only white space may follow the page; anything else fails the call even though every entry was
  // delivered.
  if (!sc.atEnd()) return bad();
  return page;
}

}  // namespace lv
