// The host's event stream, read line by line however its bytes arrive: every "data: " line reaches
// the caller once, in order, under the event name in force, whatever the chunking.
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/memhttp.h"

namespace {

using Seen = std::vector<std::pair<std::string, std::string>>;

// What a line reader must make of the whole body: lines end at line feeds (a carriage return before
// one is dropped); "event: " names what follows, a blank line clears the name, and a last line
// without its line feed still counts when it holds data.
Seen expected(std::string_view body) {
  Seen out;
  std::string event;
  while (!body.empty()) {
    auto lf = body.find('\n');
    bool last = lf == std::string_view::npos;
    std::string_view line = body.substr(0, lf);
    body.remove_prefix(last ? body.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("event: ") && !last) {
      event = line.substr(7);
    } else if (line.starts_with("data: ")) {
      out.emplace_back(event, line.substr(6));
    } else if (line.empty()) {
      event.clear();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t seed = data[0];
  std::string body(fuzz::Bytes(data + 1, size - 1));
  auto http = std::make_shared<fuzz::MemHttp>(200, client::Headers{{"Content-Type", "text/event-stream"}}, body,
                                              seed);
  client::Client c = client::Client::New("http://velk", http, [] { return "token"; });
  Seen seen;
  base::Error err = c.Stream(base::Context::Background(), "/v1/events", {}, [&](const std::string& event, std::string d) {
    seen.emplace_back(event, std::move(d));
    return base::Error();
  });
  FUZZ_CHECK(!err);
  FUZZ_CHECK(seen == expected(body));
  return 0;
}
