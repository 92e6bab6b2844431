// The voice controller's voice.json as it loads it: a file that loads is written back by the next
// change and loads again to the same state; a file that does not load leaves the state fresh.
#include <cmath>
#include <fstream>
#include <string>

#include "fuzz/fuzz.h"
#include "plugins/feishu/control/control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string file = fuzz::Folder("voice") + "/voice.json";
  {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << fuzz::Bytes(data, size);
  }
  control::Control c;
  c.Path = file;
  if (c.Load()) {
    FUZZ_CHECK(c.state() == control::State{});
    return 0;
  }
  control::State loaded = c.state();
  // What loads can be kept and compared with a cap: a finite amount and a count, neither below 0.
  FUZZ_CHECK(std::isfinite(loaded.Spent) && loaded.Spent >= 0 && loaded.Unread >= 0);
  if (loaded.Unread == 0) return 0;
  // Reading clears the unread count and saves: what was saved loads as what was loaded, less that.
  c.Read();
  control::Control again;
  again.Path = file;
  FUZZ_CHECK(!again.Load());
  loaded.Unread = 0;
  FUZZ_CHECK(again.state() == loaded);
  return 0;
}
