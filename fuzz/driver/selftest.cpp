// A target with one planted fault, four bytes deep, for the driver's own test: coverage has to lead
// the driver there, and the crash has to end the run with the input kept.
#include <cstdlib>

#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 4 && data[0] == 'F')
    if (data[1] == 'U')
      if (data[2] == 'Z')
        if (data[3] == 'Z') std::abort();
  return 0;
}
