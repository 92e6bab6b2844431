#include "plugins/feishu/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>

#include "base/file.h"
#include "plugins/feishu/errors.h"

namespace feishu {

namespace {

// Compaction pays once the done records are most of a file at least this large.
constexpr std::size_t kCompactAt = 4u << 20;
// A header line is far shorter: "+ <id> <key length> <payload length> <crc>".
constexpr std::size_t kHeaderMax = 80;
// The file is read this much at a time.
constexpr std::size_t kReadChunk = 64u << 10;
// Ids stay below this, which leaves the ids after any of them room enough never to wrap.
constexpr std::uint64_t kIdEnd = std::uint64_t{1} << 63;
// An id reads, and is handed out, only where the one after it is below kIdEnd: the id after the
// largest one read is never past the end.
bool idReads(std::uint64_t id) { return id < kIdEnd - 1; }

// zlib's CRC-32, and the algebra that gives the CRC of a range from the CRCs of the text before its
// two ends, crc(A B) == shift(crc(A), |B|) ^ crc(B): a record is checked without running over its
// bytes again, so that no run of damage is checked over and over.
std::uint32_t crcUpdate(std::uint32_t crc, std::string_view s) {
  return static_cast<std::uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}
std::uint32_t crcShift(std::uint32_t crc, std::uint64_t bytes) {
  return static_cast<std::uint32_t>(::crc32_combine(crc, 0, static_cast<z_off_t>(bytes)));
}

std::uint32_t crcOf(std::string_view fields, std::string_view key, std::string_view payload) {
  return crcUpdate(crcUpdate(crcUpdate(0, fields), key), payload);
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

// Scanner reads records from a text it pulls a chunk at a time, holding no more of it than one
// record may claim. Where no record reads it tries every later byte that could start one; each try
// costs its header and a few hundred bytes, whatever length the header claims.
class Scanner {
 public:
  // fill reads at most n bytes into dst: how many, 0 at the end.
  using Fill = std::function<base::Result<std::size_t>(char* dst, std::size_t n)>;
  using Bad = std::function<void(std::string_view)>;

  Scanner(Fill fill, std::size_t entry, std::size_t chunk)
      : fill_(std::move(fill)), entry_(entry), chunk_(std::max<std::size_t>(chunk, 1)) {}

  // next reads the next record into out, handing the bytes before it that do not read to bad; false
  // at the end of the text.
  base::Result<bool> next(JournalRecord& out, const Bad& bad) {
    if (!ensure(at_ + 1)) return done();
    if (auto end = recordAt(at_, out)) return took(*end);
    if (err_) return base::Fail(err_);
    // Unreadable from here (a torn tail, or damaged bytes): on at the next byte where a record reads.
    std::uint64_t from = at_, q = at_ + 1;
    for (;;) {
      if (!ensure(q + 1)) {
        if (!err_) flush(from, q, bad);
        at_ = q;
        return done();
      }
      const std::uint64_t stop = base_ + buf_.size();
      while (q < stop && byte(q) != '+' && byte(q) != '-') ++q;
      if (q < stop) {
        if (auto end = recordAt(q, out)) {
          flush(from, q, bad);
          return took(*end);
        }
        if (err_) return base::Fail(err_);
        ++q;
      }
      if (q - from >= chunk_) {
        flush(from, q, bad);
        from = q;
        drop(from);
      }
    }
  }

  // reserve makes room for a text of `n` bytes at most, so that the window never moves as it grows.
  void reserve(std::uint64_t n) {
    buf_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, (entry_ + 8 * chunk_ + kHeaderMax) * 4 / 3)));
  }
  std::uint64_t goodEnd() const { return goodEnd_; }  // where the last record read ends

 private:
  static constexpr std::uint64_t kMark = 64;  // bytes between two CRCs of the text so far

  base::Result<bool> done() {
    if (err_) return base::Fail(err_);
    return false;
  }
  base::Result<bool> took(std::uint64_t end) {
    at_ = goodEnd_ = end;
    drop(at_);
    return true;
  }
  char byte(std::uint64_t at) const { return buf_[at - base_]; }
  std::string_view view(std::uint64_t at, std::size_t n) const { return {buf_.data() + (at - base_), n}; }

  void flush(std::uint64_t from, std::uint64_t to, const Bad& bad) {
    if (to > from) bad(view(from, to - from));
  }

  // ensure holds the text up to `upto` (false where it ends before, or a read failed).
  bool ensure(std::uint64_t upto) {
    while (base_ + buf_.size() < upto && !eof_) {
      const std::size_t old = buf_.size();
      buf_.resize(old + chunk_);
      auto n = fill_(buf_.data() + old, chunk_);
      if (!n) {
        err_ = n.error();
        eof_ = true;
        buf_.resize(old);
        break;
      }
      buf_.resize(old + *n);
      eof_ = *n == 0;
      mark(old);
    }
    return base_ + buf_.size() >= upto;
  }

  // mark runs the CRC of the text so far over the bytes from buf_[from], noting it every kMark bytes.
  void mark(std::size_t from) {
    std::uint64_t pos = base_ + from;
    const std::uint64_t end = base_ + buf_.size();
    while (pos < end) {
      std::uint64_t next = std::min(end, (pos / kMark + 1) * kMark);
      running_ = crcUpdate(running_, view(pos, next - pos));
      pos = next;
      if (pos % kMark == 0) marks_.push_back(running_);
    }
  }
  // prefix is the CRC of the text before `at`, which is held. Damage that claims one end over and
  // over asks for the same one again.
  std::uint32_t prefix(std::uint64_t at) {
    if (at == lastAt_) return lastPrefix_;
    const std::uint64_t m = at / kMark;
    lastAt_ = at;
    return lastPrefix_ = crcUpdate(marks_[m - firstMark_], view(m * kMark, at - m * kMark));
  }

  // drop lets go of the text before `keep` once that is worth a move: a quarter of what is held at
  // least, so that the bytes moved stay a few times those read.
  void drop(std::uint64_t keep) {
    const std::uint64_t to = keep / kMark * kMark;
    if (to < base_ + std::max<std::uint64_t>({4 * chunk_, kMark, buf_.size() / 4})) return;
    buf_.erase(0, to - base_);
    base_ = to;
    while (firstMark_ < to / kMark) {
      marks_.pop_front();
      ++firstMark_;
    }
  }

  // recordAt reads the record that starts at `at`; the position after it, or nothing when no whole,
  // sound record starts there.
  std::optional<std::uint64_t> recordAt(std::uint64_t at, JournalRecord& out) {
    ensure(at + kHeaderMax + 1);
    std::string_view s = view(at, std::min<std::uint64_t>(base_ + buf_.size() - at, kHeaderMax + 1));
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
    auto nl = s.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = s.substr(0, nl), rest = line.substr(1);
    std::uint64_t id = 0;
    std::size_t keyLen = 0, len = 0;
    std::uint32_t crc = 0;
    if (!blank(rest) || !number(rest, id) || !blank(rest) || !number(rest, keyLen) || !blank(rest) ||
        !number(rest, len) || !blank(rest))
      return std::nullopt;
    std::string_view fields = line.substr(0, line.size() - rest.size() - 1);
    if (rest.size() != 8 || !number(rest, crc, 16) || !rest.empty()) return std::nullopt;
    // A header claims no more than an entry may hold: damage cannot make the reader hold more.
    if (keyLen > entry_ || len > entry_ - keyLen || !idReads(id)) return std::nullopt;
    // The header is taken in before more is read: the text may move.
    const char op = line[0];
    const std::uint32_t head = crcUpdate(0, fields);
    const std::uint64_t body = at + nl + 1, end = body + keyLen + len;
    if (!ensure(end + 1) || byte(end) != '\n') return std::nullopt;
    // crc(fields body) = shift(crc(fields), |body|) ^ crc(body), and crc(body) = prefix(end) ^
    // shift(prefix(body), |body|): one shift of the two together.
    if ((crcShift(head ^ prefix(body), end - body) ^ prefix(end)) != crc) return std::nullopt;
    out = {op, id, std::string(view(body, keyLen)), std::string(view(body + keyLen, len))};
    return end + 1;
  }

  const Fill fill_;
  const std::size_t entry_, chunk_;
  std::string buf_;         // the text from base_ on
  std::uint64_t base_ = 0;  // where buf_ starts in the text
  std::uint64_t at_ = 0, goodEnd_ = 0;
  bool eof_ = false;
  base::Error err_;
  std::uint32_t running_ = 0;  // the CRC of the text read so far
  std::deque<std::uint32_t> marks_{0};  // the CRC of the text before each multiple of kMark
  std::uint64_t firstMark_ = 0;        // of marks_.front()
  std::uint64_t lastAt_ = UINT64_MAX;  // the last prefix asked for
  std::uint32_t lastPrefix_ = 0;
};

// BadTail keeps the last `bound` bytes of what it is given.
class BadTail {
 public:
  explicit BadTail(std::size_t bound) : bound_(bound) {}
  void add(std::string_view s) {
    total_ += s.size();
    if (s.size() >= bound_) {
      kept_.assign(s.substr(s.size() - bound_));
      return;
    }
    kept_.append(s);
    if (kept_.size() > 2 * bound_) kept_.erase(0, kept_.size() - bound_);
  }
  void skip(std::uint64_t n) {  // bytes between those kept so far and the next ones, not kept
    if (n == 0) return;
    total_ += n;
    kept_.clear();
  }
  std::string_view kept() const {
    std::string_view k = kept_;
    return k.substr(k.size() > bound_ ? k.size() - bound_ : 0);
  }
  std::uint64_t total() const { return total_; }

 private:
  const std::size_t bound_;
  std::string kept_;
  std::uint64_t total_ = 0;
};

std::pair<std::uint64_t, std::uint64_t> fileID(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
// No file has inode 0: the name leads to nothing.
constexpr std::pair<std::uint64_t, std::uint64_t> kNoFile{0, 0};

// openTarget opens what the link `path` names, to be read, where that is a regular file; -1 where it
// is none (nothing, a device, a FIFO), which is never opened.
base::Result<int> openTarget(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return base::OpenRegular(path);  // without waiting, and only while it is still a regular file
}

// isLink tells whether the path names a link, dangling or not.
bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

base::Result<std::size_t> readSome(int fd, const std::string& path, char* dst, std::size_t n, off_t at = -1) {
  for (;;) {
    ssize_t got = at < 0 ? ::read(fd, dst, n) : ::pread(fd, dst, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Fail(base::SysError("read", path, errno));
    return static_cast<std::size_t>(got);
  }
}

// readTail reads the bytes [from, to) of a file that fit the tail's bound into it.
base::Error readTail(int fd, const std::string& path, std::uint64_t from, std::uint64_t to, std::size_t bound,
                     BadTail& tail) {
  if (to <= from) return {};
  std::uint64_t start = to - from > bound ? to - bound : from;
  tail.skip(start - from);
  std::string buf(to - start, '\0');
  for (std::size_t got = 0; got < buf.size();) {
    auto n = readSome(fd, path, buf.data() + got, buf.size() - got, static_cast<off_t>(start + got));
    if (!n) return n.error();
    if (*n == 0) {
      buf.resize(got);
      break;
    }
    got += *n;
  }
  tail.add(buf);
  return {};
}

}  // namespace

std::string journalRecord(char op, std::uint64_t id, std::string_view key, std::string_view payload) {
  std::string fields = fmt::format("{} {} {} {}", op, id, key.size(), payload.size());
  std::string out = fmt::format("{} {:08x}\n", fields, crcOf(fields, key, payload));
  out.append(key).append(payload).push_back('\n');
  return out;
}

JournalRead readJournal(std::string_view text, std::size_t entry, std::size_t chunk) {
  JournalRead r;
  std::size_t at = 0;
  Scanner scan(
      [&](char* dst, std::size_t n) -> base::Result<std::size_t> {
        n = std::min(n, text.size() - at);
        std::copy_n(text.data() + at, n, dst);
        at += n;
        return n;
      },
      entry, chunk);
  JournalRecord rec;
  while (scan.next(rec, [&](std::string_view b) { r.bad.append(b); }).value_or(false))
    r.records.push_back(std::move(rec));
  return r;
}

InboxJournal::InboxJournal(State& state, const base::Logger& log, JournalLimits limits)
    : state_(state), log_(log), limits_(limits), path_(state.dir() + "/inbox.journal") {
  std::lock_guard l(mu_);
  if (auto err = load()) {
    // A file that was read but not written anew still gives its entries: the log names the step.
    const char* what = !loaded_                    ? "the inbox journal was not read"
                       : err.Is(base::NotSynced()) ? "the inbox journal was written anew but its folder not synced"
                                                   : "the inbox journal was not written anew";
    log_.Warn(what, {{"error", said(err)}});
    if (!err.Is(LockLost())) state_.noteJournal(err);
  }
}

InboxJournal::~InboxJournal() { closeFile(); }

void InboxJournal::closeFile() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void InboxJournal::holdKey(const std::string& key) {
  if (!key.empty()) ++keys_[key];
}

void InboxJournal::dropKey(const std::string& key) {
  if (auto it = keys_.find(key); it != keys_.end() && --it->second == 0) keys_.erase(it);
}

base::Error InboxJournal::load() {
  // A link is no file of the folder, whatever it names (nothing, a device, a file elsewhere): the
  // journal's own file takes its place, and nothing is written through it. A regular file it names
  // may hold entries Feishu was told arrived: they are read first, as the journal's own would be.
  const bool link = isLink(path_);
  auto opened = link ? openTarget(path_) : base::OpenRegular(path_);
  if (!opened) return opened.error();
  entries_.clear();
  keys_.clear();
  live_ = size_ = 0;
  file_.reset();
  if (*opened < 0) {
    loaded_ = true;
    if (!link) file_ = kNoFile;
    return link ? replaceLink() : base::Error();
  }
  base::Error err = read(*opened, link);
  ::close(*opened);
  if (!loaded_) {  // not read, or refused: nothing of it counts
    entries_.clear();
    keys_.clear();
    live_ = size_ = 0;
    lateBelow_ = 0;
  }
  return err;
}

base::Error InboxJournal::read(int fd, bool link) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::SysError("stat", path_, errno);
  if (!link) file_ = fileID(st);
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t got = 0;
  Scanner scan(
      [&](char* dst, std::size_t n) -> base::Result<std::size_t> {
        const std::uint64_t left = limits_.file - std::min<std::uint64_t>(got, limits_.file);
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
        if (n == 0) return std::size_t{0};
        auto r = readSome(fd, path_, dst, n);
        if (r) got += *r;
        return r;
      },
      limits_.entry, kReadChunk);
  scan.reserve(std::min<std::uint64_t>(fileSize, limits_.file));
  BadTail bad(limits_.bad);
  bool done = false;
  JournalRecord rec;
  for (;;) {
    auto more = scan.next(rec, [&](std::string_view b) { bad.add(b); });
    if (!more) return more.error();
    if (!*more) break;
    next_ = std::max(next_, rec.id + 1);
    auto it = entries_.find(rec.id);
    if (it != entries_.end()) {
      live_ -= it->second.bytes;
      dropKey(it->second.key);
      entries_.erase(it);
    }
    if (rec.op == '-') {
      done = true;
      continue;
    }
    std::size_t bytes = journalRecord('+', rec.id, rec.key, rec.payload).size();
    holdKey(rec.key);
    live_ += bytes;
    entries_[rec.id] = {std::move(rec.key), std::move(rec.payload), bytes};
  }
  // Past the bound the journal never writes: not read, but moved aside with the rest.
  if (fileSize > got)
    if (auto err = readTail(fd, path_, got, fileSize, limits_.bad, bad)) return err;
  loaded_ = true;
  lateBelow_ = next_;
  size_ = std::max(fileSize, got);
  const std::uint64_t goodEnd = scan.goodEnd();
  if (bad.total() == 0) return link ? replaceLink() : done ? rewrite() : base::Error();

  const std::string bytes = std::to_string(bad.total());
  base::Error err = moveAside(bad.kept(), bad.total() - bad.kept().size());
  if (err)
    log_.Warn("unreadable records of the inbox journal could not be moved aside",
              {{"bytes", bytes}, {"error", said(err)}});
  else
    log_.Warn("unreadable records of the inbox journal were moved aside", {{"bytes", bytes}});
  if (!err) err = link ? replaceLink() : rewrite();
  // The file holds what reads, and only that; or, for a link, it is replaced at the next write.
  if (link || !err || err.Is(base::NotSynced())) return err;
  // Whatever is appended next must not follow bytes that do not read: the file ends at its last
  // record. A run of damage before that stays; the reader passes over it again.
  if (size_ > goodEnd) {
    base::Error cut = state_.Held();
    if (!cut) cut = openFile();
    if (!cut && ::ftruncate(fd_, static_cast<off_t>(goodEnd)) != 0) cut = base::SysError("truncate", path_, errno);
    if (cut) {
      closeFile();
      loaded_ = false;  // nothing is appended until the damage is gone
      return cut;
    }
    log_.Warn("the inbox journal was cut back to its last record", {{"bytes", std::to_string(size_ - goodEnd)}});
    size_ = goodEnd;
  }
  return err;
}

base::Error InboxJournal::moveAside(std::string_view bad, std::uint64_t dropped) {
  if (auto err = state_.Held()) return err;
  const std::string file = path_ + ".bad";
  std::string all;
  // A link there holds nothing of ours: it is replaced.
  auto opened = isLink(file) ? base::Result<int>(-1) : base::OpenRegular(file);
  if (!opened) return opened.error();
  if (*opened >= 0) {
    struct stat st {};
    BadTail old(limits_.bad);
    base::Error err = ::fstat(*opened, &st) != 0 ? base::SysError("stat", file, errno)
                                                 : readTail(*opened, file, 0, static_cast<std::uint64_t>(st.st_size),
                                                            limits_.bad, old);
    ::close(*opened);
    if (err) return err;
    dropped += old.total() - old.kept().size();
    all = old.kept();
  }
  all.append(bad);
  if (all.size() > limits_.bad) {
    dropped += all.size() - limits_.bad;
    all.erase(0, all.size() - limits_.bad);
  }
  if (dropped > 0)
    log_.Warn("the oldest bytes of inbox.journal.bad were dropped", {{"bytes", std::to_string(dropped)}});
  base::Error err = base::WriteFile(file, all, {0600, file + ".new", state_.stepHook()});
  return err.Is(base::NotSynced()) ? base::Error() : err;
}

base::Error InboxJournal::rewrite() {
  if (auto err = state_.Held()) return err;
  std::string all;
  all.reserve(live_);
  for (const auto& [id, e] : entries_) all += journalRecord('+', id, e.key, e.payload);
  closeFile();  // the new file takes the old one's name; appends go to it
  base::Error err = base::WriteFile(path_, all, {0600, path_ + ".new", state_.stepHook()});
  if (err && !err.Is(base::NotSynced())) return err;
  size_ = all.size();
  // The new file's name may not be on the disk: what is appended to it is not safe until it is.
  if (err) unsynced_ = true;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0)
    file_ = fileID(st);
  else
    file_.reset();
  return err;
}

base::Error InboxJournal::replaceLink() {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path_.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  base::Error err = rewrite();
  if (!err || err.Is(base::NotSynced()))
    log_.Warn("a link in place of the inbox journal was replaced by the journal's own file",
              {{"target", target}, {"entries", std::to_string(entries_.size())}});
  return err;
}

base::Error InboxJournal::openFile() {
  if (fd_ >= 0) return {};
  // Gone meanwhile, the file would be made anew empty, without the entries it held.
  if (auto err = named(); err && !err.Is(base::NotSynced())) return err;
  // Without blocking: a FIFO put in its place would hold the open until someone reads it. Not
  // through a link: one put in its place is replaced, with what the journal holds.
  const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
  fd_ = ::open(path_.c_str(), flags);
  if (fd_ < 0 && errno == ELOOP && isLink(path_)) {
    if (auto err = replaceLink(); err && !err.Is(base::NotSynced())) return err;
    fd_ = ::open(path_.c_str(), flags);
  }
  if (fd_ < 0 && errno == ENOENT) {
    fd_ = ::open(path_.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd_ >= 0) unsynced_ = true;  // a new name in the folder
  }
  if (fd_ < 0) return base::SysError("open", path_, errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    closeFile();
    return base::Error::Format("open {}: not a regular file", path_);
  }
  file_ = fileID(st);
  return {};
}

base::Error InboxJournal::named() {
  if (!file_) return {};
  struct stat st {};
  const bool found = ::lstat(path_.c_str(), &st) == 0;
  if (found ? fileID(st) == *file_ : errno == ENOENT && *file_ == kNoFile) return {};
  if (!found && errno != ENOENT) return base::SysError("stat", path_, errno);
  if (found && S_ISLNK(st.st_mode)) return replaceLink();
  // Removed by hand or by a cleaner, or another file put in its place (where there was none too):
  // what the journal appends would go where no later run looks, or follow what it never read.
  const std::string what = found ? "replaced" : "removed";
  base::Error err = rewrite();
  if (err && !err.Is(base::NotSynced()))
    log_.Warn(fmt::format("the inbox journal was {} while in use, and could not be written anew", what),
              {{"error", said(err)}});
  else
    log_.Warn(fmt::format("the inbox journal was {} while in use, and was written anew", what),
              {{"entries", std::to_string(entries_.size())}});
  return err;
}

base::Error InboxJournal::append(std::string_view bytes, bool sync) {
  if (auto err = state_.Held()) return err;
  auto hook = state_.stepHook();
  if (hook)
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
  if (!err && sync && unsynced_) {
    // Entries are acknowledged once this returns: the file must be found after a crash.
    if (hook) err = hook("sync folder");
    if (!err) err = base::SyncFolder(state_.dir());
    if (!err) unsynced_ = false;
  }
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
  base::Error loadErr;
  if (!loaded_) loadErr = load();
  if (!loaded_) {
    state_.noteJournal(loadErr);
    return base::Fail(loadErr);
  }
  // Once an event is answered, Feishu does not deliver it again: the entries must be in the file a
  // later run reads. One look at the name per batch.
  if (auto err = named(); err && !err.Is(base::NotSynced())) {
    if (!err.Is(LockLost())) state_.noteJournal(err);
    return base::Fail(err);
  }
  // A hand-made id near the end leaves none to hand out: once nothing is pending and the file
  // holds nothing that reads, ids start again.
  if (entries_.empty() && !idReads(next_) && !rewrite()) {
    next_ = 1;
    lateBelow_ = 0;
  }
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
    // An entry the reader would refuse is never written, whoever sent it.
    const bool unreadable = size_ + bytes.size() + rec.size() > limits_.file ||
                            e.key.size() + e.payload.size() > limits_.entry || !idReads(id);
    if (theirs) {
      // Their share alone decides: a stranger's event overtaking one of the bound person's that
      // found no room harms nobody.
      auto had = strangers_.find(e.sender);
      std::size_t mine = strangersAdded[e.sender] + (had == strangers_.end() ? 0 : had->second);
      if (unreadable || mine >= limits_.stranger || strangerEntries >= limits_.strangers ||
          strangerBytes + rec.size() > limits_.strangersBytes) {
        out.push_back({Taken::Over, 0});
        continue;
      }
      ++strangersAdded[e.sender];
      ++strangerEntries;
      strangerBytes += rec.size();
    } else {
      full = full || unreadable || entries_.size() + added.size() - strangerEntries >= limits_.entries ||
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
    holdKey(e.key);  // a second delivery within the batch is held, not added
  }
  if (bytes.empty()) {
    // Nothing written tells nothing of the disk: a failure named before stays named.
    if (loadErr) state_.noteJournal(loadErr);
    return out;
  }
  base::Error err = append(bytes, true);
  if (!err.Is(LockLost())) state_.noteJournal(err);
  if (err) {
    for (auto& [id, h] : added) dropKey(h.key);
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
  lateBelow_ = 0;  // given here
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back({id, e.payload});
  return out;
}

std::vector<InboxJournal::Entry> InboxJournal::Loaded() {
  std::lock_guard l(mu_);
  std::vector<Entry> out;
  const std::uint64_t below = std::exchange(lateBelow_, 0);
  for (auto it = entries_.begin(); it != entries_.end() && it->first < below; ++it)
    out.push_back({it->first, it->second.payload});
  return out;
}

void InboxJournal::Done(std::uint64_t id) {
  std::lock_guard l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  live_ -= it->second.bytes;
  dropKey(it->second.key);
  if (auto s = strangers_.find(it->second.stranger); s != strangers_.end()) {
    if (--s->second == 0) strangers_.erase(s);
    --strangerEntries_;
    strangerBytes_ -= it->second.bytes;
  }
  entries_.erase(it);
  if (!entries_.empty()) {
    // The others must stay where a later run reads them: written anew, the file needs no done record.
    const auto before = file_;
    if (named() || file_ != before) return;
  }
  const std::string done = journalRecord('-', id, "", "");
  if (entries_.empty() && !state_.Held() && !openFile() && ::ftruncate(fd_, 0) == 0) {
    // Nothing left to keep: an empty file says so, and a crash that brings the old content back
    // only means handling its entries again.
    size_ = 0;
  } else if (size_ + done.size() > limits_.file) {
    // The reader stops at the bound, so a done record past it would be lost: the entry handled again.
    rewritten(rewrite());
  } else if (auto err = append(done, false)) {
    log_.Warn("the inbox journal did not record a handled entry", {{"error", said(err)}});
  } else if (size_ >= kCompactAt && size_ > 2 * live_) {
    rewritten(rewrite());
  }
}

void InboxJournal::Check() {
  std::lock_guard l(mu_);
  if (loaded_ && !entries_.empty()) (void)named();
}

void InboxJournal::rewritten(const base::Error& err) {
  if (!err) return;
  if (err.Is(base::NotSynced()))
    log_.Warn("the inbox journal was written anew but its folder not synced", {{"error", said(err)}});
  else
    log_.Warn("the inbox journal was not written anew", {{"error", said(err)}});
}

}  // namespace feishu
