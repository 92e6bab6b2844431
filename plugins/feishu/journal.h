#pragma once
// The inbox journal: the received messages and read receipts that are not handled yet, in the file
// inbox.journal of the state folder, so that neither the end of a pass nor of the process (a kill
// included) loses one that Feishu was told it need not deliver again.
//
// The file is a sequence of records, each a header line and its bytes:
//   "+ <id> <key length> <payload length> <crc>\n" <key> <payload> "\n"   an entry
//   "- <id> 0 0 <crc>\n" "\n"                                             its handling finished
// where crc is the CRC-32 (hex) of the header's other fields and the bytes. Ids count up from 1 and
// stay below 2^63 - 1, so that the id after any of them is below 2^63 and none wraps: a record with
// a larger one does not read. Ids that run out (a hand-made record near the end) start again from 1
// once nothing is pending. Entries are appended and synced once per batch; done records are not
// synced (one lost to a crash only means the entry is handled again). The file is written anew,
// compacted, when it is read, when it grew large with done entries, and when a done record would
// carry it past its bound; it is cut to nothing when every entry is done. Nothing is appended after
// bytes that do not read, and the reader takes up again at the next byte where a record reads, so a
// damaged record costs that record alone. The file is the folder's own: a link in its place,
// whatever it names, is replaced by the journal's file and never written through; found at the
// load, the entries of a regular file it names are read first. Before events are taken, the journal
// finds that its name still leads to the file it writes; removed or replaced, the file is written
// anew there with every entry the journal holds.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "plugins/feishu/openplatform/inbox.h"
#include "plugins/feishu/store.h"

namespace feishu {

// What the journal holds at most: beyond either, events are left for Feishu to deliver again.
inline constexpr std::size_t kJournalEntries = 10000;
inline constexpr std::size_t kJournalBytes = 64u << 20;  // of the entries' records
// The key and payload of one entry: the long connection carries no larger message.
inline constexpr std::size_t kJournalEntryBytes = 16u << 20;
// The file: done records stay until they are most of a file of at least 4 MiB, or until one more
// would carry the file past this. Past it, the file is not read: the excess is moved aside.
inline constexpr std::size_t kJournalFileBytes = 2 * kJournalBytes + (4u << 20);
// inbox.journal.bad keeps the latest bytes moved aside, up to this; older ones are dropped.
inline constexpr std::size_t kJournalBadBytes = 4u << 20;

// Strangers (senders other than the bound person; everyone while nobody is bound) have a share of
// their own beside that, so that however many of them write, the bound person's events find room.
inline constexpr std::size_t kStrangerEntries = 8;      // of each stranger
inline constexpr std::size_t kStrangersEntries = 1000;  // of all strangers together
inline constexpr std::size_t kStrangersBytes = 4u << 20;

struct JournalLimits {
  std::size_t entries = kJournalEntries;
  std::size_t bytes = kJournalBytes;
  std::size_t stranger = kStrangerEntries;
  std::size_t strangers = kStrangersEntries;
  std::size_t strangersBytes = kStrangersBytes;
  std::size_t file = kJournalFileBytes;
  std::size_t entry = kJournalEntryBytes;
  std::size_t bad = kJournalBadBytes;
};

class InboxJournal final : public openplatform::Journal {
 public:
  // The journal of the state folder under `state` (whose lock the caller holds). It reads the file
  // at once; records that do not read are added to inbox.journal.bad and the rest are kept. A file
  // that cannot be read (not a regular file, a failing disk) is read again at the next Add, which
  // fails until then. Every write's outcome, and a read's failure, goes to the store, which names a
  // failure in the status line; the store's step hook (for tests) runs before each write, and
  // nothing is written once the store says its folder's lock is lost (State::Held). The state
  // also tells whose share an event takes; entries read from the file, which does not name senders,
  // take the bound person's.
  InboxJournal(State& state, const base::Logger& log, JournalLimits limits = {});
  ~InboxJournal() override;
  InboxJournal(const InboxJournal&) = delete;
  InboxJournal& operator=(const InboxJournal&) = delete;

  base::Result<std::vector<Answer>> Add(std::span<const Event> events) override;
  std::vector<Entry> Pending() override;
  std::vector<Entry> Loaded() override;
  void Done(std::uint64_t id) override;
  // Check makes sure that the journal's name still leads to the file it writes, and where it does
  // not, writes the file anew there with every entry, as each batch of events does first: so that a
  // pass that ends with entries pending after the file was removed under it loses none.
  void Check();

  const std::string& path() const { return path_; }

 private:
  struct Held {
    std::string key, payload;
    std::size_t bytes = 0;  // of its record
    std::string stranger{};  // its sender, when in the strangers' share
  };
  base::Error load();
  base::Error read(int fd, bool link);  // link: fd is what a link in the file's place names
  base::Error moveAside(std::string_view bad, std::uint64_t dropped);
  base::Error rewrite();
  void rewritten(const base::Error& err);  // logs a failed rewrite outside of the load
  base::Error replaceLink();
  base::Error named();
  base::Error openFile();
  base::Error append(std::string_view bytes, bool sync);
  void closeFile();
  void holdKey(const std::string& key);
  void dropKey(const std::string& key);

  State& state_;
  const base::Logger& log_;
  const JournalLimits limits_;
  const std::string path_;

  std::mutex mu_;
  bool loaded_ = false;
  std::uint64_t lateBelow_ = 0;  // entries below this id were read and not given by Pending yet
  bool unsynced_ = false;        // the file's name in the folder may not be on the disk yet
  int fd_ = -1;
  // The file the journal last read or wrote, device and inode, while its name led to it; (0, 0)
  // where it led to none.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Held> entries_;
  // The pending entries that carry each key: damage can leave two with one key (a done record
  // that no longer reads), and the key stays held while either is.
  std::unordered_map<std::string, std::size_t> keys_;
  std::size_t live_ = 0;  // bytes of the entries' records
  std::unordered_map<std::string, std::size_t> strangers_;  // entries in the strangers' share, by sender
  std::size_t strangerEntries_ = 0, strangerBytes_ = 0;
  std::size_t size_ = 0;  // bytes of the file
};

// For tests and the reader: one record, and the reading of a whole file. A record may claim at most
// `entry` bytes of key and payload; the text is read `chunk` bytes at a time, as a file is.
std::string journalRecord(char op, std::uint64_t id, std::string_view key, std::string_view payload);
struct JournalRecord {
  char op = 0;
  std::uint64_t id = 0;
  std::string key, payload;
  bool operator==(const JournalRecord&) const = default;
};
struct JournalRead {
  std::vector<JournalRecord> records;
  std::string bad;  // the bytes that did not read, one run after another
};
JournalRead readJournal(std::string_view text, std::size_t entry = kJournalEntryBytes, std::size_t chunk = 64u << 10);

}  // namespace feishu
