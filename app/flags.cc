/*
 * Turns an argument list into typed variables. Each definition method stores the default through
 * the caller's pointer and appends an entry to flags_; parse() then walks the arguments, looks
 * names up with find() and lets set() convert the text and write it through that same pointer.
 * Definitions therefore have to come before parse(). An error stops the walk, but flags handled
 * before it have already changed their variables.
 */
#include "app/flags.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/format.h"

namespace lv {

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Sums number-and-unit pairs from left to right: "1m1.5s" gives 60e9 + 1.5e9 = 61500000000 ns. One
// sign may stand in front and covers the whole sum.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; "5" fails below because its unit is empty.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0, frac = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      i++;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // scale shrinks tenfold per digit, so ".25" adds 2 * 0.1 and then 5 * 0.01.
        scale /= 10;
        frac += (s[i] - '0') * scale;
        i++;
        digits = true;
      }
    }
    // Requires a digit on either side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!digits) return std::nullopt;
    // The unit runs up to the next digit or point, which begins the next pair.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') u++;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return std::nullopt;
    total += (whole + frac) * mult;
    s.remove_prefix(u);
  }
  // Checked before the cast, since converting an out-of-range floating value to int64_t is
  // undefined. Fractions of a nanosecond are then cut off.
  if (total > static_cast<long double>(INT64_MAX)) return std::nullopt;
  auto n = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -n : n);
}

// The pointer is kept without its type, so the Type stored beside it must match: set() casts back
// by that tag alone. An empty default leaves defText empty, and usage() then prints no default;
// the other definition methods do likewise for false and zero.
void FlagSet::String(std::string* p, std::string name, std::string def, std::string help) {
  *p = def;
  flags_.push_back({std::move(name), std::move(help), def.empty() ? "" : quote(def), Type::String, p});
}

void FlagSet::Bool(bool* p, std::string name, bool def, std::string help) {
  *p = def;
  flags_.push_back({std::move(name), std::move(help), def ? "true" : "", Type::Bool, p});
}

void FlagSet::Int(int* p, std::string name, int def, std::string help) {
  *p = def;
  flags_.push_back({std::move(name), std::move(help), def ? std::to_string(def) : "", Type::Int, p});
}

void FlagSet::Int64(int64_t* p, std::string name, int64_t def, std::string help) {
  *p = def;
  flags_.push_back({std::move(name), std::move(help), def ? std::to_string(def) : "", Type::Int64, p});
}

void FlagSet::Duration(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                       std::string help) {
  *p = def;
  flags_.push_back({std::move(name), std::move(help), def.count() ? durationString(def) : "",
                    Type::Duration, p});
}

// With a name defined twice, the first definition wins. The result points into flags_, so a later
// definition may invalidate it.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {
std::optional<int64_t> parseInt(std::string_view v, int64_t lo, int64_t hi) {
  std::string s;
  for (char c : v) {
    if (c != '_') s += c;  // digit separators, as in 1_000
  }
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. Overflow shows only in
  // errno, hence the reset above, and end must reach the end of the text so that "12x" is refused.
  long long n = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end != s.c_str() + s.size() || n < lo || n > hi) return std::nullopt;
  return n;
}
}  // namespace

// Returns false when the text does not parse, and then leaves the variable as it was.
bool FlagSet::set(const Flag& f, std::string_view value) {
  switch (f.type) {
    case Type::String:
      *static_cast<std::string*>(f.p) = std::string(value);
      return true;
    case Type::Bool: {
      auto b = parseBool(value);
      if (b) *static_cast<bool*>(f.p) = *b;
      return b.has_value();
    }
    case Type::Int: {
      auto n = parseInt(value, INT_MIN, INT_MAX);
      if (n) *static_cast<int*>(f.p) = static_cast<int>(*n);
      return n.has_value();
    }
    case Type::Int64: {
      auto n = parseInt(value, INT64_MIN, INT64_MAX);
      if (n) *static_cast<int64_t*>(f.p) = *n;
      return n.has_value();
    }
    case Type::Duration: {
      auto d = parseDuration(value);
      if (d) *static_cast<std::chrono::nanoseconds*>(f.p) = *d;
      return d.has_value();
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    // A lone "-" counts as an ordinary argument, and like any other it stays in rest_ as the first
    // element.
    if (a.size() < 2 || a[0] != '-') {
      rest_.assign(args.begin() + static_cast<long>(i), args.end());
      return Outcome::Ok;
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      rest_.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      return Outcome::Ok;
    }
    std::string_view body = a.substr(dashes);
    // Refuses "---x" and "-=5", which have no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = strf("bad flag syntax: %s", a);
      return Outcome::Error;
    }
    std::string_view name = body, value;
    bool hasValue = false;
    // Only the first "=" splits, so "-a=b=c" has the value "b=c". "-a=" gives an explicit empty
    // value and does not consume the next argument.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (!f) {
      // Reached only when the program defined no flag of that name itself.
      if (name == "h" || name == "help") return Outcome::Help;
      error_ = strf("flag provided but not defined: -%s", name);
      return Outcome::Error;
    }
    // A boolean never takes the next argument: in "-x false" the word "false" ends the flags and
    // goes to rest_.
    if (f->type == Type::Bool && !hasValue) {
      *static_cast<bool*>(f->p) = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = strf("flag needs an argument: -%s", name);
        return Outcome::Error;
      }
      // The next argument is taken whatever it looks like, even with a leading dash, so negative
      // numbers work.
      value = args[++i];
    }
    if (!set(*f, value)) {
      error_ = strf("invalid value %q for flag -%s: parse error", value, name);
      return Outcome::Error;
    }
  }
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (auto& f : flags_) {
    out += "  -" + f.name;
    switch (f.type) {
      case Type::String: out += " string"; break;
      case Type::Int: out += " int"; break;
      case Type::Int64: out += " int"; break;
      case Type::Duration: out += " duration"; break;
      case Type::Bool: break;
    }
    out += "\n    \t" + f.help;
    if (!f.defText.empty()) out += " (default " + f.defText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace lv
