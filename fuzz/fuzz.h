#pragma once
// What the fuzz targets share: the entry point's declaration and a check that fails the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include <unistd.h>

#include "testing/support/tempdir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// FUZZ_CHECK ends the process like a sanitizer report (the driver keeps the input) when a property
// that must hold for every input does not.
#define FUZZ_CHECK(cond)                                                                        \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      std::fprintf(stderr, "==fuzz== check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace fuzz {

inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Line takes the text up to the next line feed off the front of s.
inline std::string_view Line(std::string_view& s) {
  auto lf = s.find('\n');
  std::string_view line = s.substr(0, lf);
  s.remove_prefix(lf == std::string_view::npos ? s.size() : lf + 1);
  return line;
}

// Folder makes a folder for the inputs' files, removed with them when the process exits. It is on
// tmpfs where there is one, since the code under test syncs what it writes.
inline std::string Folder(const char* name) {
  static std::deque<testsupport::TempDir> made;
  return made.emplace_back(std::string("velk-fuzz-") + name, access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "")
      .Path();
}

}  // namespace fuzz
