// libFuzzer entry over the decoders of drive answers.
#include "tests/answers_fuzz/answers_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lv::fuzz::feedDriveAnswer(data, size);
  return 0;
}
