// Linked into every test program: tells tests where the sources and the built programs are, unless
// the environment already says so.
#include <cstdlib>

namespace {
const int kInit = (setenv("LV_SOURCE_DIR", LV_SOURCE_DIR_DEFAULT, 0),
                   setenv("LV_BINARY_DIR", LV_BINARY_DIR_DEFAULT, 0), 0);
}  // namespace
