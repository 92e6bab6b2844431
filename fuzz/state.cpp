// The bridge's state.json as the store reads it from its folder: a file that reads is written back
// unchanged in meaning and then byte for byte alike; a file that does not read is never written
// over.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/fuzz.h"
#include "plugins/feishu/state.h"

namespace {

std::string folder() {
  // tmpfs where there is one: the store syncs every write.
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  std::string tmpl = base + "/velk-fuzz-state-XXXXXX";
  FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
  return tmpl;
}

// The folder lives as long as the process (never destroyed, so the exit handler can still use it).
const std::string& dir() {
  static const std::string* d = [] {
    auto* f = new std::string(folder());
    std::atexit([] {
      unlink((dir() + "/state.json").c_str());
      unlink((dir() + "/state.json.new").c_str());
      rmdir(dir().c_str());
    });
    return f;
  }();
  return *d;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = dir() + "/state.json";
  std::string text(fuzz::Bytes(data, size));
  {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  feishu::State store(dir());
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
