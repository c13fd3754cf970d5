// libFuzzer entry for call framing and argument decoding.
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lv::nfstest::fuzzRpcInput(data, size);
  return 0;
}
