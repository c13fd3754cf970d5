// libFuzzer entry over the checks of names and the request bodies that carry them.
#include "tests/names_fuzz/names_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lv::fuzz::feedName(data, size);
  return 0;
}
