// The mount mode: start-up in its fixed order, serving, and the orderly shutdown.
#pragma once

#include <string>

#include "app/options.h"
#include "base/error.h"

namespace lv {

// DRIVE_URL without its trailing "/" characters: the base of every request.
std::string requestBase(std::string url);

// The device key file: standard input for "-" (at most kKeyFileStdinMax bytes), else the whole file.
inline constexpr size_t kKeyFileStdinMax = 4096;
Result<std::string> readKeyFile(const std::string& name);

// Runs the mount mode to its end and returns the exit status (fatal paths never return).
int runMount(const Options& o);

}  // namespace lv
