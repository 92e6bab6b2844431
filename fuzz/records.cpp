// Host API records from JSON: the record engine's decoding, the required-member check that the
// client makes of every successful answer, and the round trip of what was decoded. The input is a
// record's name on the first line and the JSON after it.
#include <string>

#include "app/pkg/client/decode.h"
#include "base/json.h"
#include "fuzz/fuzz.h"
#include "server/api/model/api/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Bytes(data, size);
  std::string_view name = fuzz::Line(in);
  const rec::RecordDesc* desc = rec::FindRecord(name);
  if (!desc) {
    const auto& all = rec::AllRecords();
    desc = all[std::hash<std::string_view>{}(name) % all.size()];
  }

  auto r = desc->make();
  bool decoded = !rec::Decode(in, *r);
  (void)rec::Display(*r);
  auto checked = desc->make();
  bool accepted = !client::decodeResult(in, *checked);
  FUZZ_CHECK(decoded || !accepted);
  if (!decoded) return 0;

  // What was read writes out again, reads back to the same record, and writes the same bytes.
  auto once = rec::Encode(*r);
  FUZZ_CHECK(once.has_value());
  auto again = desc->make();
  FUZZ_CHECK(!rec::Decode(*once, *again));
  auto twice = rec::Encode(*again);
  FUZZ_CHECK(twice.has_value() && *twice == *once);
  FUZZ_CHECK(rec::Display(*again) == rec::Display(*r));
  if (accepted) {
    // An answer that passed the check still passes once written out again.
    auto rewritten = desc->make();
    FUZZ_CHECK(!client::decodeResult(*once, *rewritten));
    FUZZ_CHECK(*rec::Encode(*checked) == *once);
  }
  return 0;
}
