// libFuzzer entry over the log reader and replay.
#include "tests/journal/log_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lv::fuzz::feedLog(data, size);
  return 0;
}
