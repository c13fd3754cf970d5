// The mount mode: start-up in its fixed order, serving, and the orderly shutdown.
#pragma once

#include <string>

#include "app/options.h"

namespace lv {

// DRIVE_URL without its trailing "/" characters: the base of every request.
std::string requestBase(std::string url);

// Runs the mount mode to its end and returns the exit status (fatal paths never return).
int runMount(const Options& o);

}  // namespace lv
