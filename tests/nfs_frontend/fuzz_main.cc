// libFuzzer entry for the NFS route's parsers of outside input.
#include "tests/nfs_frontend/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lv::nfsfetest::fuzzParsers(data, size);
  return 0;
}
