// The bridge's state.json as the store reads it from its folder: a file that reads is written back
// unchanged in meaning and then byte for byte alike; a file that does not read is never written
// over.
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/fuzz.h"
#include "plugins/feishu/store.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = fuzz::Folder("state");
  const std::string file = dir + "/state.json";
  std::string text(fuzz::Bytes(data, size));
  {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  feishu::State store(dir);
  auto first = store.Read();
  if (!first) {
    FUZZ_CHECK(store.Update([](feishu::Data&) {}));
    FUZZ_CHECK(slurp(file) == text);
    return 0;
  }
  FUZZ_CHECK(!store.Update([](feishu::Data&) {}));
  auto second = store.Read();
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(*second == *first);
  std::string written = slurp(file);
  FUZZ_CHECK(!store.Update([](feishu::Data&) {}));
  FUZZ_CHECK(slurp(file) == written);
  return 0;
}
