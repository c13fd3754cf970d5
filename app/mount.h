// The mount mode: start-up in its fixed order, serving, and the orderly shutdown.
#pragma once

#include "app/options.h"

namespace lv {

// Runs the mount mode to its end and returns the exit status (fatal paths never return).
int runMount(const Options& o);

}  // namespace lv
