#include "plugins/feishu/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace feishu {
namespace {

using base::Error;
using simdjson::dom::element;

constexpr std::size_t kSentKept = 500;
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Error texts of system calls read as Go's do: "open /x/state.json: permission denied".
std::string errText(int err) {
  char buf[128];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error sysError(std::string_view op, std::string_view path, int err) {
  return Error::Format("{} {}: {}", op, path, errText(err));
}

// ---- writing

void writeTime(base::JsonWriter& w, const Stamp& t) {
  if (t)
    w.String(base::FormatUTCNano(*t));
  else
    w.String(kZeroTime);
}

void writeStrings(base::JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void writeCard(base::JsonWriter& w, const Card& c) {
  w.BeginObject();
  w.Key("Session").String(c.session);
  w.Key("Message").String(c.message);
  w.Key("Kind").String(c.kind);
  w.Key("Title").String(c.title);
  w.Key("Tool").String(c.tool);
  w.Key("Text").String(c.text);
  w.Key("Question").String(c.question);
  w.Key("Choices");
  if (c.choices)
    writeStrings(w, *c.choices);
  else
    w.Null();
  if (!c.op.empty()) w.Key("Op").String(c.op);
  if (!c.final.empty()) w.Key("Final").String(c.final);
  if (c.patched) w.Key("Patched").Bool(true);
  w.Key("ClosedAt");
  writeTime(w, c.closed_at);
  w.EndObject();
}

std::string encodeState(const Data& d) {
  base::JsonWriter w(true);
  w.BeginObject();
  if (const auto& b = d.binding) {
    w.Key("Binding").BeginObject();
    w.Key("AppID").String(b->app_id);
    w.Key("TenantKey").String(b->tenant_key);
    w.Key("OpenID").String(b->open_id);
    w.Key("ChatID").String(b->chat_id);
    if (!b->message_id.empty()) w.Key("MessageID").String(b->message_id);
    w.Key("BoundAt");
    writeTime(w, b->bound_at);
    w.EndObject();
  }
  w.Key("Epoch").Int(d.epoch);

  const Replies& r = d.replies;
  w.Key("Replies").BeginObject();
  w.Key("Device").String(r.device);
  w.Key("Session").String(r.session);
  w.Key("Messages").Int(r.messages);
  if (!r.sent.empty()) {
    w.Key("Sent");
    writeStrings(w, r.sent);
  }
  w.EndObject();

  if (!d.stopped.empty()) w.Key("Stopped").String(d.stopped);
  if (!d.cards.empty()) {
    w.Key("Cards").BeginObject();
    for (const auto& [key, card] : d.cards) {
      w.Key(key);
      writeCard(w, card);
    }
    w.EndObject();
  }
  const Turns& t = d.turns;
  if (!t.session.empty() || t.seq != 0 || !t.held.empty()) {
    w.Key("Turns").BeginObject();
    w.Key("Session").String(t.session);
    w.Key("Seq").Int(t.seq);
    if (!t.held.empty()) {
      w.Key("Held").BeginObject();
      for (const auto& [turn, h] : t.held) {
        w.Key(turn).BeginObject();
        w.Key("ID").String(h.id);
        w.Key("Text").String(h.text);
        w.Key("Created").String(h.created);
        w.Key("Updated").String(h.updated);
        if (h.texted) w.Key("Texted").Bool(true);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndObject();
  }
  if (const auto& wh = d.withheld) {
    w.Key("Withheld").BeginObject();
    w.Key("MessageID").String(wh->message_id);
    w.Key("Text").String(wh->text);
    w.EndObject();
  }
  w.EndObject();
  return w.take();
}

// ---- reading
//
// The reading rules are those of the writer of the file's first versions: JSON null leaves a value
// as it is (and empties an optional record, a list or a table), a repeated member is read again
// over what the earlier one gave, and a JSON type that does not fit the member fails the read.


// At names the member being read, for error texts: "Data.Cards.Choices".
struct At {
  std::string_view parent;
  std::string_view field;
  std::string path() const { return std::string(parent) + "." + std::string(field); }
};

Error mismatch(element e, const At& at, std::string_view type) {
  return Error::Format("json: cannot unmarshal {} into {} of type {}", base::JsonTypeName(e.type()), at.path(), type);
}

Error readString(element e, std::string& out, const At& at) {
  if (e.is_null()) return {};
  if (!e.is_string()) return mismatch(e, at, "string");
  out = std::string(e.get_string().value_unsafe());
  return {};
}

Error readInt(element e, std::int64_t& out, const At& at) {
  if (e.is_null()) return {};
  // A fraction, an exponent or a value beyond int64 does not fit, as it would not when written.
  if (e.type() != simdjson::dom::element_type::INT64) return mismatch(e, at, "int64");
  out = e.get_int64().value_unsafe();
  return {};
}

Error readBool(element e, bool& out, const At& at) {
  if (e.is_null()) return {};
  if (!e.is_bool()) return mismatch(e, at, "bool");
  out = e.get_bool().value_unsafe();
  return {};
}

// parseTime reads RFC 3339 with an optional fraction into seconds and nanoseconds since 1970,
// wide enough for every year from 0 to 9999.
bool parseTime(std::string_view s, std::int64_t& secs, std::int64_t& nanos) {
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' ||
      !digits(17, 2, sec))
    return false;
  std::size_t i = 19;
  nanos = 0;
  if (s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) nanos = nanos * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return false;
    for (std::size_t k = i - start; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59)
      return false;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  using namespace std::chrono;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (i != s.size() || !ymd.ok() || h > 23 || m > 59 || sec > 59) return false;
  secs = sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600 + m * 60 + sec - offset;
  return true;
}

Error readTime(element e, Stamp& out, const At& at) {
  if (e.is_null()) return {};
  if (!e.is_string()) return mismatch(e, at, "time");
  std::string_view s = e.get_string().value_unsafe();
  std::int64_t secs, nanos;
  if (!parseTime(s, secs, nanos)) return Error::Format("json: {}: {} is no RFC 3339 time", at.path(), base::Quote(s));
  constexpr std::int64_t kZeroSecs = -62135596800;  // 0001-01-01T00:00:00Z
  if (secs == kZeroSecs && nanos == 0) {
    out.reset();
    return {};
  }
  // WallTime counts nanoseconds in 64 bits: from 1677 to 2262.
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit)
    return Error::Format("json: {}: {} lies outside the years this program keeps", at.path(), base::Quote(s));
  out = base::WallTime(
      std::chrono::duration_cast<base::WallTime::duration>(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos)));
  return {};
}

Error readStrings(element e, std::vector<std::string>& out, const At& at) {
  if (e.is_null()) {
    out.clear();
    return {};
  }
  if (!e.is_array()) return mismatch(e, at, "[]string");
  out.clear();
  for (element v : simdjson::dom::array(e.get_array().value_unsafe())) {
    std::string s;
    if (auto err = readString(v, s, at)) return err;
    out.push_back(std::move(s));
  }
  return {};
}

// readObject calls field(name, value) for each member of an object, in order.
template <class F>
Error readObject(element e, const At& at, std::string_view type, F&& field) {
  if (e.is_null()) return {};
  if (!e.is_object()) return mismatch(e, at, type);
  for (auto m : simdjson::dom::object(e.get_object().value_unsafe()))
    if (auto err = field(m.key, m.value)) return err;
  return {};
}

// readTable reads an object of records by key; each entry starts from the zero record.
template <class T, class F>
Error readTable(element e, std::map<std::string, T>& out, const At& at, std::string_view type, F&& entry) {
  if (e.is_null()) {
    out.clear();
    return {};
  }
  if (!e.is_object()) return mismatch(e, at, type);
  for (auto m : simdjson::dom::object(e.get_object().value_unsafe())) {
    T v{};
    if (auto err = entry(m.value, v)) return err;
    out.insert_or_assign(std::string(m.key), std::move(v));
  }
  return {};
}

// readOptional reads a record that may be absent: null drops it, an object fills it (making it
// when absent).
template <class T, class F>
Error readOptional(element e, std::optional<T>& out, const At& at, std::string_view type, F&& fill) {
  if (e.is_null()) {
    out.reset();
    return {};
  }
  if (!e.is_object()) return mismatch(e, at, type);
  if (!out) out.emplace();
  return fill(*out);
}

Error readCard(element e, Card& c) {
  return readObject(e, {"Data", "Cards"}, "Card", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Card", f}; };
    if (base::EqualFoldName(k, "Session")) return readString(v, c.session, at("Session"));
    if (base::EqualFoldName(k, "Message")) return readString(v, c.message, at("Message"));
    if (base::EqualFoldName(k, "Kind")) return readString(v, c.kind, at("Kind"));
    if (base::EqualFoldName(k, "Title")) return readString(v, c.title, at("Title"));
    if (base::EqualFoldName(k, "Tool")) return readString(v, c.tool, at("Tool"));
    if (base::EqualFoldName(k, "Text")) return readString(v, c.text, at("Text"));
    if (base::EqualFoldName(k, "Question")) return readString(v, c.question, at("Question"));
    if (base::EqualFoldName(k, "Choices")) {
      if (v.is_null()) {
        c.choices.reset();
        return {};
      }
      if (!c.choices) c.choices.emplace();
      return readStrings(v, *c.choices, at("Choices"));
    }
    if (base::EqualFoldName(k, "Op")) return readString(v, c.op, at("Op"));
    if (base::EqualFoldName(k, "Final")) return readString(v, c.final, at("Final"));
    if (base::EqualFoldName(k, "Patched")) return readBool(v, c.patched, at("Patched"));
    if (base::EqualFoldName(k, "ClosedAt")) return readTime(v, c.closed_at, at("ClosedAt"));
    return {};
  });
}

Error readHeld(element e, Held& h) {
  return readObject(e, {"Turns", "Held"}, "Held", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Held", f}; };
    if (base::EqualFoldName(k, "ID")) return readString(v, h.id, at("ID"));
    if (base::EqualFoldName(k, "Text")) return readString(v, h.text, at("Text"));
    if (base::EqualFoldName(k, "Created")) return readString(v, h.created, at("Created"));
    if (base::EqualFoldName(k, "Updated")) return readString(v, h.updated, at("Updated"));
    if (base::EqualFoldName(k, "Texted")) return readBool(v, h.texted, at("Texted"));
    return {};
  });
}

Error readBinding(element e, Binding& b) {
  return readObject(e, {"Data", "Binding"}, "Binding", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Binding", f}; };
    if (base::EqualFoldName(k, "AppID")) return readString(v, b.app_id, at("AppID"));
    if (base::EqualFoldName(k, "TenantKey")) return readString(v, b.tenant_key, at("TenantKey"));
    if (base::EqualFoldName(k, "OpenID")) return readString(v, b.open_id, at("OpenID"));
    if (base::EqualFoldName(k, "ChatID")) return readString(v, b.chat_id, at("ChatID"));
    if (base::EqualFoldName(k, "MessageID")) return readString(v, b.message_id, at("MessageID"));
    if (base::EqualFoldName(k, "BoundAt")) return readTime(v, b.bound_at, at("BoundAt"));
    return {};
  });
}

Error readReplies(element e, Replies& r) {
  return readObject(e, {"Data", "Replies"}, "Replies", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Replies", f}; };
    if (base::EqualFoldName(k, "Device")) return readString(v, r.device, at("Device"));
    if (base::EqualFoldName(k, "Session")) return readString(v, r.session, at("Session"));
    if (base::EqualFoldName(k, "Messages")) return readInt(v, r.messages, at("Messages"));
    if (base::EqualFoldName(k, "Sent")) return readStrings(v, r.sent, at("Sent"));
    return {};
  });
}

Error readTurns(element e, Turns& t) {
  return readObject(e, {"Data", "Turns"}, "Turns", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Turns", f}; };
    if (base::EqualFoldName(k, "Session")) return readString(v, t.session, at("Session"));
    if (base::EqualFoldName(k, "Seq")) return readInt(v, t.seq, at("Seq"));
    if (base::EqualFoldName(k, "Held"))
      return readTable(v, t.held, at("Held"), "map[string]Held", [](element e, Held& h) { return readHeld(e, h); });
    return {};
  });
}

Error readWithheld(element e, Withheld& w) {
  return readObject(e, {"Data", "Withheld"}, "Withheld", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Withheld", f}; };
    if (base::EqualFoldName(k, "MessageID")) return readString(v, w.message_id, at("MessageID"));
    if (base::EqualFoldName(k, "Text")) return readString(v, w.text, at("Text"));
    return {};
  });
}

Error readData(element root, Data& d) {
  if (!root.is_null() && !root.is_object())
    return Error::Format("json: cannot unmarshal {} into Data", base::JsonTypeName(root.type()));
  return readObject(root, {"Data", ""}, "Data", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Data", f}; };
    if (base::EqualFoldName(k, "Binding"))
      return readOptional(v, d.binding, at("Binding"), "Binding", [&](Binding& b) { return readBinding(v, b); });
    if (base::EqualFoldName(k, "Epoch")) return readInt(v, d.epoch, at("Epoch"));
    if (base::EqualFoldName(k, "Replies")) return readReplies(v, d.replies);
    if (base::EqualFoldName(k, "Stopped")) return readString(v, d.stopped, at("Stopped"));
    if (base::EqualFoldName(k, "Cards"))
      return readTable(v, d.cards, at("Cards"), "map[string]Card", [](element e, Card& c) { return readCard(e, c); });
    if (base::EqualFoldName(k, "Turns")) return readTurns(v, d.turns);
    if (base::EqualFoldName(k, "Withheld"))
      return readOptional(v, d.withheld, at("Withheld"), "Withheld", [&](Withheld& w) { return readWithheld(v, w); });
    return {};
  });
}

base::Result<Data> decodeState(std::string_view text) {
  auto doc = base::JsonDoc::Parse(text);
  if (!doc) return base::Fail(doc.error());
  Data d;
  if (auto err = readData(doc->root(), d)) return base::Fail(err);
  return d;
}

// ---- files

// readFile gives a file's content, or nothing when it does not exist.
base::Result<std::optional<std::string>> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(sysError("open", path, errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = sysError("read", path, errno);
      ::close(fd);
      return base::Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// writeSynced writes a new file and waits until its content is on the disk.
Error writeSynced(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  Error err;
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysError("write", path, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = sysError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = sysError("close", path, errno);
  return err;
}

// syncDir makes a rename in the folder durable.
Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = sysError("sync", dir, errno);
  ::close(fd);
  return err;
}

Error mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return sysError("mkdir", dir, ENOENT);
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if ((i < dir.size() && dir[i] != '/') || dir[i - 1] == '/') continue;
    std::string p = dir.substr(0, i);
    if (::mkdir(p.c_str(), mode) == 0) continue;
    int e = errno;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      e = ENOTDIR;
    }
    return sysError("mkdir", p, e);
  }
  return {};
}

}  // namespace

void sent(Replies& r, std::string id) {
  r.sent.push_back(std::move(id));
  if (r.sent.size() > kSentKept) r.sent.erase(r.sent.begin(), r.sent.end() - kSentKept);
}

bool wasSent(const Replies& r, std::string_view id) {
  for (const auto& s : r.sent)
    if (s == id) return true;
  return false;
}

Unlock& Unlock::operator=(Unlock&& o) noexcept {
  if (this != &o) {
    (*this)();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Unlock::operator()() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<Data> State::read() {
  auto text = readFile(dir_ + "/state.json");
  if (!text) return base::Fail(text.error());
  if (!*text) return Data{};
  auto d = decodeState(**text);
  if (!d) return base::Fail(Error::Wrap("state.json", d.error()));
  return d;
}

base::Result<Data> State::Read() {
  std::lock_guard lock(mu_);
  return read();
}

Error State::step(std::string_view name) { return hook_ ? hook_(name) : Error(); }

void State::onStep(std::function<Error(std::string_view)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

Error State::Update(const std::function<Error(Data&)>& change) {
  std::lock_guard lock(mu_);
  auto d = read();
  if (!d) return d.error();
  if (auto err = change(*d)) return err;
  std::string text = encodeState(*d);

  const std::string file = dir_ + "/state.json", tmp = file + ".new";
  ::unlink(tmp.c_str());  // a leftover of an interrupted update; a failure shows at the write
  Error err = step("write");
  if (!err) err = writeSynced(tmp, text);
  if (!err) err = step("rename");
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0)
    err = Error::Format("rename {} {}: {}", tmp, file, errText(errno));
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (auto err = step("sync")) return err;
  return syncDir(dir_);
}

base::Result<Unlock> State::Lock() {
  const std::string path = dir_ + "/lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  if (auto err = lockFile(fd)) {
    ::close(fd);
    return base::Fail(Error::Wrapf(err, "another velk-feishu holds this state directory? {}", err));
  }
  return Unlock(fd);
}

std::pair<std::unique_ptr<State>, Error> OpenState(const std::string& dir) {
  if (auto err = mkdirAll(dir, 0700)) return {nullptr, err};
  auto st = std::make_unique<State>(dir);
  if (::chmod(dir.c_str(), 0700) != 0) return {std::move(st), sysError("chmod", dir, errno)};
  return {std::move(st), Error()};
}

Error lockFile(int fd) {
  // An open-file-description lock: a classic record lock would let a second open in this process
  // through, and flock would not see other programs' record locks.
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return Error::New(errText(errno));
  return {};
}

}  // namespace feishu
