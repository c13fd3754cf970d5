// Command-line flags: one or two leading dashes; a value after "=" or as the next argument;
// booleans by name alone or with =true/=false; durations with ns, us, ms, s, m, h and fractions.
// Parsing stops at the first argument that is not a flag (or after "--").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lv {

// Go-style duration text ("1.5s", "2m0s", "500ms"); nullopt when malformed or out of range.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);
// Go-style boolean text: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
std::optional<bool> parseBool(std::string_view s);

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The pointed-to variables keep the default until parse() sets them; they must outlive the set.
  void String(std::string* p, std::string name, std::string def, std::string help);
  void Bool(bool* p, std::string name, bool def, std::string help);
  void Int(int* p, std::string name, int def, std::string help);
  void Int64(int64_t* p, std::string name, int64_t def, std::string help);
  void Duration(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                std::string help);

  enum class Outcome { Ok, Help, Error };
  // On Error, error() holds the one-line reason ("flag provided but not defined: -x").
  Outcome parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of NAME:" and every flag in order of definition with its help text and default.
  std::string usage() const;

 private:
  enum class Type { String, Bool, Int, Int64, Duration };
  struct Flag {
    std::string name, help, defText;
    Type type;
    void* p;
  };
  const Flag* find(std::string_view name) const;
  bool set(const Flag& f, std::string_view value);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace lv
