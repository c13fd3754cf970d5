// libFuzzer entry over the control endpoint's request handling.
#include "tests/control_fuzz/control_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lv::fuzz::feedControlRequest(data, size);
  return 0;
}
