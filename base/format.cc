/*
 * Builds text from a format string and typed arguments, and holds the helpers that spell
 * durations, quoted strings and hexadecimal. vstrf copies literal bytes, parses each directive
 * into flags, width, precision and verb, and passes it with the next argument to render. render
 * chooses by the argument's kind first and the verb second: numbers mostly go through snprintf
 * with a rebuilt pattern, while other text is made here and padded. Calls share nothing but
 * constant digit tables.
 */
#include "base/format.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "base/utf8.h"

namespace lv {

namespace {

// Writes v/10^prec with trailing zeros (and a lone dot) dropped, as Go does.
std::string fracString(uint64_t v, int prec, uint64_t* rest) {
  std::string digits;
  bool print = false;
  // Digits come off the low end, and none is kept until the first nonzero one, which is how
  // trailing zeros vanish. With prec 9, 1500000000 gives ".5" and rest 1, while 2000000000 gives
  // an empty string and rest 2.
  for (int i = 0; i < prec; i++) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  *rest = v;
  return digits;
}

std::string shortestDouble(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Width counts bytes, not characters, so multi-byte UTF-8 text gets fewer fill characters than its
// visible length suggests. An unset width (-1) returns s unchanged, and left alignment wins over
// zero fill.
std::string pad(std::string s, int width, bool left, bool zero) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  size_t n = static_cast<size_t>(width) - s.size();
  if (left) return s + std::string(n, ' ');
  return std::string(n, zero ? '0' : ' ') + s;
}

}  // namespace

std::string durationString(int64_t nanos) {
  if (nanos == 0) return "0s";
  bool neg = nanos < 0;
  // The most negative int64_t has no positive counterpart, so negating it directly would overflow.
  // Adding 1 first gives 2^63-1 after negation, and the last 1 is added in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(nanos + 1)) + 1 : static_cast<uint64_t>(nanos);
  std::string out;
  // Below one second a single unit is used, the largest that leaves a nonzero whole part: 1500
  // gives "1.5µs" and 250000000 gives "250ms".
  if (u < 1000000000ULL) {
    uint64_t whole;
    std::string frac;
    const char* unit;
    if (u < 1000ULL) {
      whole = u;
      unit = "ns";
    } else if (u < 1000000ULL) {
      frac = fracString(u, 3, &whole);
      unit = "\xC2\xB5s";
    } else {
      frac = fracString(u, 6, &whole);
      unit = "ms";
    }
    out = std::to_string(whole) + frac + unit;
  } else {
    uint64_t secs;
    // Built from the seconds leftwards. 3661500000000 ns is 3661 s with ".5": first "1.5s", then
    // 61 minutes give "1m1.5s", then "1h1m1.5s". Smaller units stay even when zero, so an hour is
    // "1h0m0s".
    std::string frac = fracString(u, 9, &secs);
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A well-formed multi-byte character is copied whole. Otherwise just one byte is escaped and
      // the scan resumes at the next, so a valid character after a stray byte still survives.
      if (size_t n = utf8CharAt(s, i)) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        i++;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short escape, and DEL, become two hex digits: 0x1b turns
        // into \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
  return out;
}

namespace {

// One parsed directive. -1 means that the width or precision was not given, which differs from an
// explicit 0: "%.0f" must still pass ".0" on to snprintf.
struct Directive {
  std::string flags;
  int width = -1;
  int prec = -1;
  char verb = 'v';
  bool left() const { return flags.find('-') != std::string::npos; }
  bool zero() const { return flags.find('0') != std::string::npos; }
  // Rebuilds a printf pattern: flags "-", width 8, prec 2, an empty len and verb 'f' give
  // "%-8.2f". len must match the type handed to cfmt, "ll" for long long and empty for double.
  std::string cspec(const char* len, char verb) const {
    std::string f = "%" + flags;
    if (width >= 0) f += std::to_string(width);
    if (prec >= 0) f += "." + std::to_string(prec);
    return f + len + verb;
  }
};

// v goes through varargs unchecked, so its type must be the one the pattern names. snprintf
// returns the full length even when the text did not fit; from 128 bytes up the text is formatted
// again into a string with one extra byte for the NUL, which is then cut off.
std::string cfmt(const std::string& pattern, auto v) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, pattern.c_str(), v);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), pattern.c_str(), v);
  out.resize(static_cast<size_t>(n));
  return out;
}


std::string render(const Directive& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  char v = sp.verb;
  // Precision cuts bytes under %s and %v only, and before padding: "%5.2s" of "abc" is "ab" behind
  // three spaces. Zero fill is never asked for here.
  auto str = [&](std::string s) {
    if (sp.prec >= 0 && (v == 's' || v == 'v') && s.size() > static_cast<size_t>(sp.prec)) {
      s.resize(static_cast<size_t>(sp.prec));
    }
    return pad(std::move(s), sp.width, sp.left(), false);
  };
  switch (a.kind()) {
    case K::Int:
      if (v == 'c') return str(std::string(1, static_cast<char>(a.i())));
      if (v == 'q') return str(quote(std::string(1, static_cast<char>(a.i()))));
      if (v == 'x' || v == 'X' || v == 'o') return cfmt(sp.cspec("ll", v), static_cast<long long>(a.i()));
      if (v == 'f' || v == 'g' || v == 'e') return cfmt(sp.cspec("", v), static_cast<double>(a.i()));
      // Every remaining verb, %v and %s included, prints decimal. A char argument is stored as Int
      // too, so 'A' under %v prints 65 and needs %c to appear as a letter.
      return cfmt(sp.cspec("ll", 'd'), static_cast<long long>(a.i()));
    case K::Uint:
      if (v == 'x' || v == 'X' || v == 'o') return cfmt(sp.cspec("ll", v), static_cast<unsigned long long>(a.u()));
      if (v == 'f' || v == 'g' || v == 'e') return cfmt(sp.cspec("", v), static_cast<double>(a.u()));
      return cfmt(sp.cspec("ll", 'u'), static_cast<unsigned long long>(a.u()));
    case K::Double:
      if (v == 'f' || v == 'g' || v == 'e' || v == 'F' || v == 'G' || v == 'E') return cfmt(sp.cspec("", v), a.d());
      if (v == 'd') return cfmt(sp.cspec("ll", 'd'), static_cast<long long>(a.d()));
      // A precision under %v means significant digits, as in %g; without one the shortest exact
      // form is used.
      if (sp.prec >= 0) return cfmt(sp.cspec("", 'g'), a.d());
      return str(shortestDouble(a.d()));
    case K::Bool:
      return str(a.b() ? "true" : "false");
    case K::Str:
      if (v == 'q') return str(quote(a.s()));
      if (v == 'x') return str(hexOf(a.s()));
      return str(std::string(a.s()));
    case K::Err: {
      std::string t = a.e() ? a.e().text() : std::string("<nil>");
      if (v == 'q') return str(quote(t));
      return str(std::move(t));
    }
    case K::Dur:
      // %d shows the raw nanosecond count, 1500000000 where %v shows "1.5s".
      if (v == 'd') return cfmt(sp.cspec("ll", 'd'), static_cast<long long>(a.i()));
      if (v == 'q') return str(quote(durationString(a.i())));
      return str(durationString(a.i()));
  }
  return {};
}

}  // namespace

std::string hexOf(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char matters: a negative char shifted right would index before the
  // table.
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string vstrf(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      i++;
      continue;
    }
    Directive sp;
    size_t j = i + 1;
    // '0' is both a flag and a digit. Flags are taken first, so "%05d" parses as flag 0 with width
    // 5.
    while (j < fmt.size() && std::string_view("-+# 0").find(fmt[j]) != std::string_view::npos) {
      sp.flags += fmt[j++];
    }
    if (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
      sp.width = 0;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') sp.width = sp.width * 10 + (fmt[j++] - '0');
    }
    if (j < fmt.size() && fmt[j] == '.') {
      j++;
      sp.prec = 0;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') sp.prec = sp.prec * 10 + (fmt[j++] - '0');
    }
    // The format ended inside a directive: "100%" comes out as "100%!(NOVERB)".
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[j];
    // The loop's own increment then steps past the verb. Set before the missing-argument check, so
    // that path skips the directive as well.
    i = j;
    if (sp.verb == 'w') sp.verb = 'v';
    if (next == args.end()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    out += render(sp, *next++);
  }
  return out;
}

}  // namespace lv
