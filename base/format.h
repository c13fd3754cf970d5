// printf-style formatting with the verbs the whole program logs with:
//   %v  the default form of any value (integers, strings, bools, doubles, lv::Error, durations)
//   %q  a double-quoted string with Go-style escapes
//   %d %s %x %f %g %c  as in printf; %w  an error, like %v;  %%  a percent sign
// Flags, width and precision work as in printf ("%5d", "%.1f", "%02x", "%-8s").
// A verb without an argument prints "%!v(MISSING)"; extra arguments are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace lv {

class FmtArg {
 public:
  enum class Kind { Int, Uint, Double, Bool, Str, Err, Dur };

  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char>, int> = 0>
  FmtArg(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      i_ = v;
    } else {
      kind_ = Kind::Uint;
      u_ = v;
    }
  }
  FmtArg(char c) : kind_(Kind::Int), i_(static_cast<unsigned char>(c)) {}  // NOLINT
  FmtArg(bool b) : kind_(Kind::Bool), b_(b) {}                              // NOLINT
  FmtArg(double d) : kind_(Kind::Double), d_(d) {}                          // NOLINT
  FmtArg(float d) : kind_(Kind::Double), d_(d) {}                           // NOLINT
  FmtArg(const char* s) : kind_(Kind::Str), s_(s ? s : "<nil>") {}          // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::Str), s_(s) {}                 // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::Str), s_(s) {}                   // NOLINT
  FmtArg(const Error& e) : kind_(Kind::Err), e_(&e) {}                      // NOLINT
  template <class R, class P>
  FmtArg(std::chrono::duration<R, P> d)  // NOLINT
      : kind_(Kind::Dur),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }
  const Error& e() const { return *e_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
  std::string_view s_;
  const Error* e_ = nullptr;
};

std::string vstrf(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string strf(std::string_view fmt, const A&... a) {
  return vstrf(fmt, {FmtArg(a)...});
}

// Go's form of a duration: "0s", "1.5s", "2m0s", "1h0m0s", "250ms", "3µs", "7ns".
// Lowercase hexadecimal of bytes (a digest, a key).
std::string hexOf(std::string_view bytes);

std::string durationString(int64_t nanos);
template <class R, class P>
std::string durationString(std::chrono::duration<R, P> d) {
  return durationString(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Go's strconv.Quote.
std::string quote(std::string_view s);

}  // namespace lv
