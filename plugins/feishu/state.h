#pragma once
// The bridge's state: everything that must outlast a pass or a restart, in one file, state.json, of
// the state folder the host names, read and written whole on every operation; and the folder's lock
// that keeps a second velk-feishu off it.
//
// state.json is the JSON of Data: two-space indentation, members in declaration order under the
// CamelCase names noted beside them, map keys sorted, "<" ">" "&" escaped, times in RFC 3339 with
// nanoseconds (trailing zeros dropped) in UTC. Members marked "left out when ..." are not written
// then. Reading matches member names without regard to case, ignores unknown members and keeps the
// zero value of absent ones; a member whose JSON type does not fit fails the whole read.
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "plugins/feishu/cards.h"

namespace feishu {

// The bound Feishu user.
struct Binding {
  std::string app_id;      // AppID: the app in force when the binding was made
  std::string tenant_key;  // TenantKey
  std::string open_id;     // OpenID
  std::string chat_id;     // ChatID: the one-to-one chat
  std::string message_id;  // MessageID, left out when empty: the message with the pairing code
  Stamp bound_at;          // BoundAt

  friend bool operator==(const Binding&, const Binding&) = default;
};

// Where reading the secretary's conversation has got to.
struct Cursor {
  std::string device;      // Device
  std::string session;     // Session
  std::int64_t messages = 0;  // Messages: the highest message sequence read

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// The reply cursor and the replies already posted. The cursor's members stand directly in the
// Replies object.
struct Replies : Cursor {
  std::vector<std::string> sent;  // Sent, left out when empty: host message ids, oldest first

  friend bool operator==(const Replies&, const Replies&) = default;
};

// A reply held back until its turn ends.
struct Held {
  std::string id;       // ID
  std::string text;     // Text
  std::string created;  // Created, as the host wrote it
  std::string updated;  // Updated, as the host wrote it
  bool texted = false;  // Texted, left out when false: already shown as cards

  friend bool operator==(const Held&, const Held&) = default;
};

struct Turns {
  std::string session;             // Session
  std::int64_t seq = 0;            // Seq
  std::map<std::string, Held> held;  // Held, left out when empty; by turn id

  friend bool operator==(const Turns&, const Turns&) = default;
};

// The text of the last reply read aloud in place of being shown.
struct Withheld {
  std::string message_id;  // MessageID
  std::string text;        // Text

  friend bool operator==(const Withheld&, const Withheld&) = default;
};

// Data is the content of state.json.
struct Data {
  std::optional<Binding> binding;  // Binding, left out while nobody is bound
  std::int64_t epoch = 0;          // Epoch: raised by one whenever a binding is made or dropped
  Replies replies;                 // Replies
  std::string stopped;             // Stopped, left out when empty: why forwarding stopped
  std::map<std::string, Card> cards;  // Cards, left out when empty; by "<session id>/<request id>"
  // Turns, left out when its session is empty, its seq 0 and nothing is held. (An empty table
  // counts as none: there is no table that exists but is empty.)
  Turns turns;
  std::optional<Withheld> withheld;  // Withheld, left out when there is none

  friend bool operator==(const Data&, const Data&) = default;
};

// sent records a message id as posted, keeping only the last 500 ids.
void sent(Replies& r, std::string id);
// wasSent tells whether a message id was posted.
bool wasSent(const Replies& r, std::string_view id);

// Unlock releases the folder's lock, once: when called, or else when it goes.
class Unlock {
 public:
  Unlock() = default;
  explicit Unlock(int fd) : fd_(fd) {}
  Unlock(Unlock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Unlock& operator=(Unlock&& o) noexcept;
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;
  ~Unlock() { (*this)(); }
  void operator()();

 private:
  int fd_ = -1;
};

// State is the store over one state folder. It caches nothing: every call reads the file anew, and
// every read and read-modify-write in the process holds one mutex for its whole duration.
class State {
 public:
  explicit State(std::string dir) : dir_(std::move(dir)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const std::string& dir() const { return dir_; }

  // Read gives the state; a missing file is an empty Data.
  base::Result<Data> Read();

  // Update reads the state, lets `change` change it in place and writes it back. When the read or
  // the change fails, or the new file cannot be written, nothing is written and the error is
  // returned. The new content goes to state.json.new, which is synced and renamed over state.json,
  // and the folder is synced, so that a crash at any moment leaves the old state or the new one.
  // `change` runs under the store's mutex and must not call the store again.
  base::Error Update(const std::function<base::Error(Data&)>& change);

  // Update with a change that cannot fail.
  template <class F>
    requires std::invocable<F&, Data&> && std::is_void_v<std::invoke_result_t<F&, Data&>>
  base::Error Update(F&& change) {
    return Update(std::function<base::Error(Data&)>([&change](Data& d) {
      change(d);
      return base::Error();
    }));
  }

  // Lock takes the folder's lock file without waiting, for as long as the Unlock lives. It fails
  // while another process, or another Lock of this one, holds it.
  base::Result<Unlock> Lock();

  // For tests: runs before each step of an update that touches the disk: "write" (state.json.new),
  // "rename" (once state.json.new is complete and synced) and "sync" (the folder, after the
  // rename). An error it returns fails that step, as a failing disk would.
  void onStep(std::function<base::Error(std::string_view step)> hook);

 private:
  base::Result<Data> read();
  base::Error step(std::string_view name);

  std::string dir_;
  std::mutex mu_;
  std::function<base::Error(std::string_view)> hook_;
};

// OpenState makes the folder with its parents, permission 0700, and sets the folder's permissions
// to 0700. A failure to make the folder gives no store; a failure to set its permissions gives the
// store along with that error. Callers treat both as failure.
std::pair<std::unique_ptr<State>, base::Error> OpenState(const std::string& dir);

// lockFile locks the first byte of an open file exclusively, failing at once when it is taken. The
// lock belongs to the open file, not to the process, so a second open of the same file in this
// process conflicts too, and it conflicts with every other byte-range lock of that byte.
base::Error lockFile(int fd);

}  // namespace feishu
