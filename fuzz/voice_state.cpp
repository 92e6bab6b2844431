// The voice controller's voice.json as it loads it: a file that loads is written back by the next
// change and loads again to the same state; a file that does not load leaves the state fresh.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fuzz/fuzz.h"
#include "plugins/feishu/control/control.h"

namespace {

std::string folder() {
  // tmpfs where there is one: every save is synced.
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  std::string tmpl = base + "/velk-fuzz-voice-XXXXXX";
  FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
  return tmpl;
}

// The file lives as long as the process (never destroyed, so the exit handler can still use it).
const std::string& file() {
  static const std::string* f = [] {
    auto* p = new std::string(folder() + "/voice.json");
    std::atexit([] {
      unlink(file().c_str());
      unlink((file() + ".tmp").c_str());
      rmdir(file().substr(0, file().rfind('/')).c_str());
    });
    return p;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << fuzz::Bytes(data, size);
  }
  control::Control c;
  c.Path = file();
  if (c.Load()) {
    FUZZ_CHECK(c.state() == control::State{});
    return 0;
  }
  control::State loaded = c.state();
  if (loaded.Unread == 0) return 0;
  // Reading clears the unread count and saves: what was saved loads as what was loaded, less that.
  c.Read();
  control::Control again;
  again.Path = file();
  FUZZ_CHECK(!again.Load());
  loaded.Unread = 0;
  FUZZ_CHECK(again.state() == loaded);
  return 0;
}
