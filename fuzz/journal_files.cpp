// The inbox journal over its own files, with small bounds the input picks: batches of events added,
// entries done, and the journal closed, its file damaged, added to or replaced by a link (to
// nothing, or to a file that holds it), and opened again; or its file removed or replaced under it
// before a batch. Whenever it is closed, its file reads whole, within its bound, as exactly the
// entries it holds; opened again, it holds what its reader finds in the file, no more and no less;
// inbox.journal.bad ends with the latest bytes that did not read, up to its bound; no id is handed
// out that an entry holds; and an event whose key a pending entry carries is held, not added.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "plugins/feishu/journal.h"

namespace {

namespace fs = std::filesystem;
using openplatform::Journal;

// Input hands out the input's bytes; zeros once they are used up.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{u8()} << (8 * i);
    return v;
  }
  // Bytes that neither start a record nor end a line, as no payload from Feishu holds raw: a record
  // hidden in a payload is not the journal's to find.
  std::string noise(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      char c = static_cast<char>(u8());
      s.push_back(c == '+' || c == '-' ? '#' : c);
    }
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Held {
  std::string key, payload;
  bool operator==(const Held&) const = default;
};
using Entries = std::map<std::uint64_t, Held>;

// replay is what a journal holds after reading these records.
Entries replay(const std::vector<feishu::JournalRecord>& records) {
  Entries out;
  for (const auto& r : records) {
    if (r.op == '+')
      out[r.id] = {r.key, r.payload};
    else
      out.erase(r.id);
  }
  return out;
}

std::string tail(const std::string& s, std::size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = fuzz::Folder("journal_files");
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  const std::string file = dir + "/inbox.journal", bad = file + ".bad", elsewhere = dir + "/elsewhere";

  Input in(data, size);
  feishu::JournalLimits l;
  l.entries = 1 + in.u8() % 8;
  l.bytes = 40 + in.u8() * 4;
  l.stranger = 1 + in.u8() % 3;
  l.strangers = 1 + in.u8() % 6;
  l.strangersBytes = 40 + in.u8() * 2;
  l.file = 60 + in.u8() * 8;
  l.entry = 4 + in.u8();
  l.bad = 1 + in.u8();

  feishu::State state(dir);
  FUZZ_CHECK(!state.Update([](feishu::Data& d) {
    d.Binding = feishu::Binding{"cli_app", "tk", "ou_me", "oc_1", "", std::nullopt};
  }));
  auto journal = std::make_unique<feishu::InboxJournal>(state, base::Logger::Discard(), l);
  Entries held;            // what the journal must hold
  std::uint64_t made = 0;  // events and records made so far, for payloads and keys of their own

  auto reopen = [&](bool damage) {
    journal.reset();
    std::string text = slurp(file);
    const feishu::JournalRead before = feishu::readJournal(text, l.entry);
    FUZZ_CHECK(before.bad.empty());
    FUZZ_CHECK(replay(before.records) == held);
    FUZZ_CHECK(text.size() <= l.file);

    enum { None, Dangling, ToAFile } link = None;
    for (int n = damage ? 1 + in.u8() % 3 : 0; n > 0; --n) {
      const std::size_t at = text.empty() ? 0 : in.u16() % (text.size() + 1);
      switch (in.u8() % 7) {
        case 1:  // a flipped byte
          if (!text.empty()) text[at % text.size()] ^= static_cast<char>(1 + in.u8() % 255);
          break;
        case 2:  // a torn tail
          text.resize(at);
          break;
        case 3:  // noise between or inside records
          text.insert(at, in.noise(1 + in.u8() % 32));
          break;
        case 4:  // noise after the last record
          text += in.noise(1 + in.u8() % 64);
          break;
        case 5: {  // a record made by hand, with any id
          const char op = in.u8() & 1 ? '-' : '+';
          const std::uint64_t id = in.u64();
          const std::string key = "h:" + std::to_string(++made);
          text += op == '+' ? feishu::journalRecord(op, id, key, std::string(in.u8() % 16, 'h'))
                            : feishu::journalRecord(op, id, "", "");
          break;
        }
        case 6:  // a link in the file's place, to nothing or to a file that holds the text
          link = at & 1 ? ToAFile : Dangling;
          break;
      }
    }
    fs::remove(file);
    if (link == Dangling) {
      fs::create_symlink(dir + "/gone", file);
    } else if (link == ToAFile) {
      put(elsewhere, text);
      fs::create_symlink(elsewhere, file);
    } else {
      put(file, text);
    }

    const std::string badBefore = slurp(bad);
    Entries want;
    std::string badNow;
    if (link != Dangling) {
      const feishu::JournalRead r = feishu::readJournal(std::string_view(text).substr(0, l.file), l.entry);
      want = replay(r.records);
      badNow = r.bad + (text.size() > l.file ? text.substr(l.file) : std::string());
    }
    journal = std::make_unique<feishu::InboxJournal>(state, base::Logger::Discard(), l);
    Entries got;
    for (const auto& e : journal->Pending()) got[e.id] = {want.contains(e.id) ? want[e.id].key : "", e.payload};
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(journal->Loaded().empty());
    FUZZ_CHECK(slurp(bad) == (badNow.empty() ? badBefore : tail(badBefore + badNow, l.bad)));
    FUZZ_CHECK(state.Failure().empty());
    if (link == ToAFile) FUZZ_CHECK(slurp(elsewhere) == text && fs::is_regular_file(fs::symlink_status(file)));
    held = std::move(want);
  };

  // Each operation writes and syncs files: a few dozen of them show what more would.
  for (int ops = 0; ops < 64 && in.more(); ++ops) {
    const std::uint8_t op = in.u8();
    if (op % 4 < 2) {  // a batch of events, perhaps once the file was removed or replaced under the journal
      if (op & 0x80) {
        if (op & 0x40) {
          put(dir + "/other", "another file\n");
          fs::rename(dir + "/other", file);
        } else {
          fs::remove(file);
        }
      }
      std::vector<Journal::Event> batch(1 + op / 4 % 4);
      for (auto& e : batch) {
        const std::uint8_t k = in.u8(), s = in.u8();
        e.key = k % 8 ? "m:" + std::to_string(k % 8) : "";
        static const char* const kSenders[] = {"", "ou_me", "ou_a", "ou_b"};
        e.sender = kSenders[s % 4];
        e.payload = std::to_string(++made) + std::string(s / 4 % (l.entry + 8), 'p');
      }
      auto answers = journal->Add(batch);
      FUZZ_CHECK(answers.has_value());
      FUZZ_CHECK(answers->size() == batch.size());
      std::set<std::string> keys;
      for (const auto& [id, h] : held) keys.insert(h.key);
      bool full = false;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& a = (*answers)[i];
        const auto& e = batch[i];
        const bool keyHeld = !e.key.empty() && keys.contains(e.key);
        switch (a.taken) {
          case Journal::Taken::Added:
            FUZZ_CHECK(!held.contains(a.id));
            FUZZ_CHECK(!keyHeld);
            FUZZ_CHECK(!full || (e.sender != "" && e.sender != "ou_me"));
            held[a.id] = {e.key, e.payload};
            keys.insert(e.key);
            break;
          case Journal::Taken::Held:
            FUZZ_CHECK(keyHeld);
            break;
          case Journal::Taken::Full:
            full = true;
            break;
          case Journal::Taken::Over:
            FUZZ_CHECK(e.sender == "ou_a" || e.sender == "ou_b");
            break;
        }
      }
    } else if (op % 4 == 2) {  // an entry done, or one that is not there
      const std::uint8_t pick = in.u8();
      if (held.empty() || pick & 0x80) {
        if (const std::uint64_t id = in.u64(); !held.contains(id)) journal->Done(id);
        continue;
      }
      auto it = std::next(held.begin(), pick % held.size());
      journal->Done(it->first);
      held.erase(it);
    } else {
      reopen(op & 4);
    }
  }
  reopen(false);
  return 0;
}
