#include "plugins/feishu/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cerrno>
#include <charconv>

#include "base/file.h"
#include "plugins/feishu/errors.h"

namespace feishu {

namespace {

// Compaction pays once the done records are most of a file at least this large.
constexpr std::size_t kCompactAt = 4u << 20;

std::uint32_t crcOf(std::string_view fields, std::string_view key, std::string_view payload) {
  boost::crc_32_type crc;
  crc.process_bytes(fields.data(), fields.size());
  crc.process_bytes(key.data(), key.size());
  crc.process_bytes(payload.data(), payload.size());
  return crc.checksum();
}

template <class T>
bool number(std::string_view& s, T& out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  if (ec != std::errc() || p == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(p - s.data()));
  return true;
}

bool blank(std::string_view& s) {
  if (s.empty() || s.front() != ' ') return false;
  s.remove_prefix(1);
  return true;
}

// recordAt reads the record that starts at `at`; the position after it, or nothing when no whole,
// sound record starts there.
std::optional<std::size_t> recordAt(std::string_view text, std::size_t at, JournalRecord& out) {
  std::string_view s = text.substr(at);
  auto nl = s.find('\n');
  if (nl == std::string_view::npos || nl > 80 || s.size() < 2) return std::nullopt;
  std::string_view line = s.substr(0, nl);
  char op = line[0];
  if (op != '+' && op != '-') return std::nullopt;
  std::string_view rest = line.substr(1);
  std::uint64_t id = 0;
  std::size_t keyLen = 0, len = 0;
  std::uint32_t crc = 0;
  if (!blank(rest) || !number(rest, id) || !blank(rest) || !number(rest, keyLen) || !blank(rest) ||
      !number(rest, len) || !blank(rest))
    return std::nullopt;
  std::string_view fields = line.substr(0, line.size() - rest.size() - 1);
  if (rest.size() != 8 || !number(rest, crc, 16) || !rest.empty()) return std::nullopt;
  const std::size_t body = nl + 1;
  if (keyLen > s.size() || len > s.size() || s.size() - body < keyLen + len + 1) return std::nullopt;
  std::string_view key = s.substr(body, keyLen), payload = s.substr(body + keyLen, len);
  if (s[body + keyLen + len] != '\n' || crcOf(fields, key, payload) != crc) return std::nullopt;
  out = {op, id, std::string(key), std::string(payload)};
  return at + body + keyLen + len + 1;
}

}  // namespace

std::string journalRecord(char op, std::uint64_t id, std::string_view key, std::string_view payload) {
  std::string fields = fmt::format("{} {} {} {}", op, id, key.size(), payload.size());
  std::string out = fmt::format("{} {:08x}\n", fields, crcOf(fields, key, payload));
  out.append(key).append(payload).push_back('\n');
  return out;
}

JournalRead readJournal(std::string_view text) {
  JournalRead r;
  std::size_t at = 0;
  while (at < text.size()) {
    JournalRecord rec;
    if (auto next = recordAt(text, at, rec)) {
      r.records.push_back(std::move(rec));
      at = *next;
      continue;
    }
    // Unreadable from here (a torn tail, or damaged bytes): on at the next record start that reads.
    std::size_t from = at, resume = text.size();
    for (std::size_t nl = text.find('\n', at); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
      JournalRecord probe;
      if (nl + 1 < text.size() && recordAt(text, nl + 1, probe)) {
        resume = nl + 1;
        break;
      }
    }
    r.bad.append(text.substr(from, resume - from));
    at = resume;
  }
  return r;
}

InboxJournal::InboxJournal(State& state, const base::Logger& log, JournalLimits limits)
    : state_(state), log_(log), limits_(limits), path_(state.dir() + "/inbox.journal") {
  std::lock_guard l(mu_);
  if (auto err = load()) log_.Warn("the inbox journal was not read", {{"error", errorClass(err)}});
}

InboxJournal::~InboxJournal() { closeFile(); }

void InboxJournal::closeFile() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Error InboxJournal::load() {
  auto text = base::ReadFile(path_);
  if (!text) return text.error();
  entries_.clear();
  keys_.clear();
  live_ = size_ = 0;
  loaded_ = true;
  if (!*text) return {};
  JournalRead r = readJournal(**text);
  bool done = false;
  for (auto& rec : r.records) {
    next_ = std::max(next_, rec.id + 1);
    if (rec.op == '-') {
      done = true;
      if (auto it = entries_.find(rec.id); it != entries_.end()) {
        live_ -= it->second.bytes;
        keys_.erase(it->second.key);
        entries_.erase(it);
      }
      continue;
    }
    std::size_t bytes = journalRecord('+', rec.id, rec.key, rec.payload).size();
    if (!rec.key.empty()) keys_[rec.key] = rec.id;
    live_ += bytes;
    entries_[rec.id] = {std::move(rec.key), std::move(rec.payload), bytes};
  }
  size_ = (**text).size();
  if (!r.bad.empty()) {
    log_.Warn("unreadable records of the inbox journal were moved aside",
              {{"bytes", std::to_string(r.bad.size())}});
    if (auto err = base::WriteFile(path_ + ".bad", r.bad, {0600, path_ + ".bad.new", state_.stepHook()}); err && !err.Is(base::NotSynced()))
      return err;
  }
  if (!r.bad.empty() || done) return rewrite();
  return {};
}

base::Error InboxJournal::rewrite() {
  std::string all;
  all.reserve(live_);
  for (const auto& [id, e] : entries_) all += journalRecord('+', id, e.key, e.payload);
  closeFile();  // the new file takes the old one's name; appends go to it
  base::Error err = base::WriteFile(path_, all, {0600, path_ + ".new", state_.stepHook()});
  if (err && !err.Is(base::NotSynced())) return err;
  size_ = all.size();
  return {};
}

base::Error InboxJournal::openFile() {
  if (fd_ >= 0) return {};
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return base::SysError("open", path_, errno);
  return {};
}

base::Error InboxJournal::append(std::string_view bytes, bool sync) {
  if (auto hook = state_.stepHook())
    if (auto err = hook("append")) return err;
  if (auto err = openFile()) return err;
  base::Error err;
  for (std::size_t done = 0; done < bytes.size() && !err;) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = base::SysError("write", path_, errno);
    else
      done += static_cast<std::size_t>(n);
  }
  if (!err && sync && ::fdatasync(fd_) != 0) err = base::SysError("sync", path_, errno);
  if (err) {
    // What was written of a failed append is not kept: cut off, it cannot come back later as
    // entries nobody handles (the reader would move a torn part aside, but a whole record would read).
    (void)::ftruncate(fd_, static_cast<off_t>(size_));
    closeFile();
    return err;
  }
  size_ += bytes.size();
  return {};
}

base::Result<std::vector<InboxJournal::Answer>> InboxJournal::Add(std::span<const Event> events) {
  // A state that does not read names nobody a stranger: the bound person's events are kept then too.
  auto state = state_.Read();
  auto stranger = [&](const Event& e) {
    return state && !e.sender.empty() && !(state->Binding && state->Binding->is(e.sender, ""));
  };
  std::lock_guard l(mu_);
  base::Error err;
  if (!loaded_) err = load();
  std::vector<Answer> out;
  std::string bytes;
  std::map<std::uint64_t, Held> added;
  std::size_t live = live_;
  std::unordered_map<std::string, std::size_t> strangersAdded;
  std::size_t strangerEntries = strangerEntries_, strangerBytes = strangerBytes_;
  bool full = false;
  for (const auto& e : events) {
    if (!e.key.empty() && keys_.contains(e.key)) {
      out.push_back({Taken::Held, 0});
      continue;
    }
    std::uint64_t id = next_ + added.size();
    std::string rec = journalRecord('+', id, e.key, e.payload);
    const bool theirs = stranger(e);
    if (theirs) {
      // Their share alone decides: a stranger's event overtaking one of the bound person's that
      // found no room harms nobody.
      auto had = strangers_.find(e.sender);
      std::size_t mine = strangersAdded[e.sender] + (had == strangers_.end() ? 0 : had->second);
      if (mine >= limits_.stranger || strangerEntries >= limits_.strangers ||
          strangerBytes + rec.size() > limits_.strangersBytes) {
        out.push_back({Taken::Over, 0});
        continue;
      }
      ++strangersAdded[e.sender];
      ++strangerEntries;
      strangerBytes += rec.size();
    } else {
      full = full || entries_.size() + added.size() - strangerEntries >= limits_.entries ||
             live - strangerBytes + rec.size() > limits_.bytes;
      if (full) {
        out.push_back({Taken::Full, 0});
        continue;
      }
    }
    live += rec.size();
    bytes += rec;
    added[id] = {e.key, e.payload, rec.size(), theirs ? e.sender : std::string()};
    out.push_back({Taken::Added, id});
    if (!e.key.empty()) keys_[e.key] = id;  // a second delivery within the batch is held, not added
  }
  if (!err && !bytes.empty()) err = append(bytes, true);
  state_.noteJournal(err);
  if (err) {
    for (auto& [id, h] : added)
      if (!h.key.empty()) keys_.erase(h.key);
    return base::Fail(err);
  }
  next_ += added.size();
  live_ = live;
  entries_.merge(added);
  for (auto& [sender, n] : strangersAdded)
    if (n) strangers_[sender] += n;
  strangerEntries_ = strangerEntries;
  strangerBytes_ = strangerBytes;
  return out;
}

std::vector<InboxJournal::Entry> InboxJournal::Pending() {
  std::lock_guard l(mu_);
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back({id, e.payload});
  return out;
}

void InboxJournal::Done(std::uint64_t id) {
  std::lock_guard l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  live_ -= it->second.bytes;
  keys_.erase(it->second.key);
  if (auto s = strangers_.find(it->second.stranger); s != strangers_.end()) {
    if (--s->second == 0) strangers_.erase(s);
    --strangerEntries_;
    strangerBytes_ -= it->second.bytes;
  }
  entries_.erase(it);
  base::Error err;
  if (entries_.empty() && !openFile() && ::ftruncate(fd_, 0) == 0) {
    // Nothing left to keep: an empty file says so, and a crash that brings the old content back
    // only means handling its entries again.
    size_ = 0;
  } else {
    err = append(journalRecord('-', id, "", ""), false);
    if (!err && size_ >= kCompactAt && size_ > 2 * live_) err = rewrite();
  }
  if (err) log_.Warn("the inbox journal did not record a handled entry", {{"error", errorClass(err)}});
}

}  // namespace feishu
