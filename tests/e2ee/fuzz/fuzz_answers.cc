/*
 * Passes each libFuzzer input to answerInput and reports it as handled.
 */
#include "tests/e2ee/fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lv::e2ee::fuzz::answerInput(data, size);
  return 0;
}
