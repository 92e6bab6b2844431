// The inbox journal's reader over any bytes, as a file left by a crash, a failing disk or anything
// else may hold: the result does not depend on how the text is cut into reads, what reads is written
// back as records that read alike, and a record appended after whatever is there reads.
#include <string>

#include "fuzz/fuzz.h"
#include "plugins/feishu/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the reads and whether a record may claim little.
  const std::size_t chunk = 1 + (data[0] & 63);
  const std::size_t entry = data[0] & 64 ? 48 : feishu::kJournalEntryBytes;
  const std::string text(fuzz::Bytes(data + 1, size - 1));

  const feishu::JournalRead whole = feishu::readJournal(text, entry);
  const feishu::JournalRead cut = feishu::readJournal(text, entry, chunk);
  FUZZ_CHECK(cut.records == whole.records);
  FUZZ_CHECK(cut.bad == whole.bad);
  FUZZ_CHECK(whole.bad.size() <= text.size());

  std::string again;
  for (const auto& r : whole.records) again += feishu::journalRecord(r.op, r.id, r.key, r.payload);
  const feishu::JournalRead reread = feishu::readJournal(again, entry, chunk);
  FUZZ_CHECK(reread.records == whole.records);
  FUZZ_CHECK(reread.bad.empty());

  const std::string next = feishu::journalRecord('+', 1u << 20, "m:next", "appended after");
  const feishu::JournalRead after = feishu::readJournal(text + next, entry, chunk);
  FUZZ_CHECK(!after.records.empty());
  const auto& last = after.records.back();
  // Only a record that reads from before could take it in, and then whole, up to its end.
  FUZZ_CHECK(last == (feishu::JournalRecord{'+', 1u << 20, "m:next", "appended after"}) ||
             (last.key + last.payload).ends_with(std::string_view(next).substr(0, next.size() - 1)));
  return 0;
}
