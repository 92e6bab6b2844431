/*
 * Serves the host's HTTP API over a Unix socket for tests, with canned or scripted answers and a
 * record of what arrived. The constructor fills the route table and the default handlers, then
 * starts the server, whose connections run through serve: read a request, match it to an
 * operation, record it, dispatch it to a reply and write that reply in the way its kind asks. Test
 * code scripts replies, pushes stream bytes and waits for counts from other threads, so this
 * shared state sits behind one mutex, and one condition variable signals its changes. Stalled
 * connections and open streams sleep on that same variable until a test or the destructor wakes
 * them.
 */
#include "testing/fakehost/fakehost.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>

#include "api/common/errors.h"
#include "api/common/types.h"
#include "api/data/devices.h"
#include "api/data/host.h"
#include "api/data/plugin.h"
#include "api/data/session.h"
#include "api/data/sessions.h"
#include "api/data/voice.h"
#include "app/pkg/client/routes.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "server/api/routes/routes.h"
#include "testing/support/tempdir.h"

namespace fakehost {

namespace {

// Cuts both route templates and request paths, so the two sides yield segments that can be
// compared one to one.
std::vector<std::string> split(std::string_view path) {
  auto parts = base::Split(path, '/');
  return {parts.begin(), parts.end()};
}

// A method and a path template whose segments starting with ':' stand for one non-empty segment of
// the request.
struct pattern {
  std::string method;
  std::vector<std::string> segments;

  // Fills params only on a full match, so a caller can try pattern after pattern with the same
  // map. With segments "ops", ":id" the request "ops", "op-1" matches and gives id = "op-1";
  // "ops", "" does not match.
  bool match(const std::string& method, const std::vector<std::string>& segs,
             std::map<std::string, std::string>* params) const {
    if (method != this->method || segs.size() != segments.size()) return false;
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (segments[i].starts_with(':')) {
        if (segs[i].empty()) return false;
        // Decoded after the split, so a slash that comes out of the decoding stays inside the
        // value and adds no segment.
        found[segments[i].substr(1)] = base::PercentDecode(segs[i], false);
      } else if (segments[i] != segs[i]) {
        return false;
      }
    }
    if (params) *params = std::move(found);
    return true;
  }
};

std::string now() { return base::FormatUTCNano(std::chrono::system_clock::now()); }

// settingField is one account setting as the voice service lists it.
api::SettingField settingField(const std::string& name, const std::string& value) {
  api::SettingField f;
  f.name = name;
  f.module = "voice";
  // "voice.feishu" gives the key "feishu". A name without a dot is its own key, since npos + 1
  // wraps to 0.
  f.key = name.substr(name.find('.') + 1);
  f.kind = "string";
  f.scope = "account";
  f.value = value;
  f.source = "account";
  f.origin = "plugin";
  f.options = std::vector<std::string>{};
  f.label_en = name;
  f.label_zh = name;
  return f;
}

std::string key(std::string_view service, std::string_view op) { return std::string(service) + "." + std::string(op); }

// A record that fails to encode becomes an empty object, so the reply is still valid JSON.
std::string encode(const rec::Record& r) {
  auto out = rec::Encode(r);
  return out ? *out : std::string("{}");
}

// What a stream's connection is asked to write next.
struct streamItem {
  // Bytes go out as one chunk; End finishes the body properly; Cut leaves without the finish, so
  // the client sees a body broken off.
  enum What { Bytes, End, Cut } what;
  std::string bytes;
};

// The items waiting for one open stream connection. Broadcasts append and runStream takes from the
// front, both under the host's mutex.
struct stream {
  std::deque<streamItem> queue;
};

}  // namespace

// --- requests and replies ----------------------------------------------------------------------

Reply Reply::Json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Of(const rec::Record& rec, int status) { return Json(encode(rec), status); }

// Builds the error body: code and message are present in all cases, field only if not empty,
// retry_after_ms only if above zero. request_id goes beside the error object, not inside it.
Reply Reply::Fail(int status, api::Code code, std::string message, std::string field, std::int64_t retryAfterMs,
                  std::string requestID) {
  base::JsonWriter w;
  w.BeginObject().Key("error").BeginObject();
  w.Key("code").Int(static_cast<std::int64_t>(code)).Key("message").String(message);
  if (!field.empty()) w.Key("field").String(field);
  if (retryAfterMs > 0) w.Key("retry_after_ms").Int(retryAfterMs);
  w.EndObject();
  if (!requestID.empty()) w.Key("request_id").String(requestID);
  w.EndObject();
  return Json(w.take(), status);
}

Reply Reply::Raw(int status, std::string contentType, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.body = std::move(body);
  return r;
}

Reply Reply::Stream(int status, std::string contentType) {
  Reply r;
  r.kind = Kind::Stream;
  r.status = status;
  r.contentType = std::move(contentType);
  return r;
}

// The request is read and recorded, but the connection then waits for ReleaseStalls or shutdown
// and closes without an answer.
Reply Reply::Stall() {
  Reply r;
  r.kind = Kind::Stall;
  return r;
}

Reply Reply::Drop() {
  Reply r;
  r.kind = Kind::Drop;
  return r;
}

// Sends the body one byte per chunk with a pause after each: 20 bytes with a gap of 10 ms take at
// least about 200 ms.
Reply Reply::Trickle(std::string body, std::chrono::milliseconds gap, int status) {
  Reply r = Json(std::move(body), status);
  r.kind = Kind::Trickle;
  r.gap = gap;
  return r;
}

// Must run before routes::Services() is read; the FakeHost constructor calls it first for that
// reason.
void InitTables() {
  routes::Init();
  client::Init();
}

// --- the host ----------------------------------------------------------------------------------

struct FakeHost::Impl {
  // Declared ahead of dir and path, which are computed from it, and destroyed after them and the
  // server, so the socket's folder outlasts its use.
  testsupport::TempDir folder = testsupport::TempDir::ForSockets("fakehost");
  std::string dir = folder.Path(), path = folder.File("host.sock");

  mutable std::mutex m;
  // Shared by waiters with different conditions (streams, holds, request counts), so changes are
  // announced with notify_all; waking just one could pick the wrong waiter.
  mutable std::condition_variable cv;
  bool stopping = false;
  bool holdNew = false;
  // A counter rather than a flag: a hold ends when the number differs from the one it started
  // with, so a release never carries over to later holds.
  std::uint64_t releases = 0;  // ReleaseStalls calls so far
  std::size_t held = 0;

  struct route {
    pattern p;
    std::string service, op;
  };
  // Filled by the constructor before the server starts and not changed afterwards, which is why
  // match reads it without the lock.
  std::vector<route> table;
  std::vector<std::pair<pattern, Handler>> pathHandlers;
  std::map<std::string, Handler> handlers, defaults;
  // One-shot replies per operation, used in the order they were queued and ahead of handlers and
  // defaults.
  std::map<std::string, std::deque<Reply>> next;

  api::PluginSelf self;
  api::GetAccountSecretaryResult secretary;
  std::map<std::string, std::string> voice;
  std::vector<std::string> statuses;
  std::map<std::string, api::SessionOp> ops;
  std::map<std::string, std::string> commands;  // command id to op id
  std::int64_t seq = 0;
  // Only ever appended to, so an index taken by serve stays valid for the life of the host.
  std::vector<Request> requests;
  std::list<std::shared_ptr<stream>> streams;
  // Started last, once everything its connections use is in place.
  std::optional<testsupport::HttpServer> server;

  void serve(testsupport::Conn& conn);
  static testsupport::Response head(const Reply& r);
  void runStream(testsupport::Conn& conn, const Reply& r);
  void hold();
  Reply dispatch(const Request& r);
  void match(Request& r);
  void installDefaults();
  void broadcast(streamItem item);
};

// The first matching route wins, so table order decides between overlapping templates. With no
// match, service and op stay empty, which dispatch turns into a 404 unless a path handler applies.
void FakeHost::Impl::match(Request& r) {
  auto segs = split(r.path);
  for (const auto& rt : table) {
    if (rt.p.match(r.method, segs, &r.params)) {
      r.service = rt.service;
      r.op = rt.op;
      return;
    }
  }
}

// Picks the answer in a fixed order: path handler, 404 for an unknown operation, queued reply,
// handler set by On, default, then 501. A queued reply is not used up when a path handler takes
// the request.
Reply FakeHost::Impl::dispatch(const Request& r) {
  Handler h;
  {
    std::lock_guard l(m);
    auto segs = split(r.path);
    // The loop runs to the end, so of several matching path handlers the one added last wins. No
    // params are collected here; the handler sees only those the route table gave the request.
    for (const auto& [p, ph] : pathHandlers)
      if (p.match(r.method, segs, nullptr)) h = ph;
    if (!h && r.op.empty())
      return Reply::Fail(404, api::Code::NOT_FOUND, "no such operation: " + r.method + " " + r.path);
    if (!h) {
      std::string k = key(r.service, r.op);
      // A queue that has been used up stays in the map, so it has to be checked for being empty
      // too.
      if (auto it = next.find(k); it != next.end() && !it->second.empty()) {
        Reply out = std::move(it->second.front());
        it->second.pop_front();
        return out;
      }
      if (auto it = handlers.find(k); it != handlers.end())
        h = it->second;
      else if (auto d = defaults.find(k); d != defaults.end())
        h = d->second;
    }
  }
  if (!h) return Reply::Fail(501, api::Code::UNAVAILABLE, "the fake host has no answer for " + key(r.service, r.op));
  // Called with the lock released: the default handlers take the same non-recursive mutex and
  // would deadlock otherwise.
  return h(r);
}

void FakeHost::Impl::installDefaults() {
  defaults["plugin.GetPluginSelf"] = [this](const Request&) {
    std::lock_guard l(m);
    api::PluginSelfResult res;
    res.self = self;
    return Reply::Of(res);
  };
  defaults["plugin.ReportPluginStatus"] = [this](const Request& r) {
    auto req = r.Decode<api::ReportPluginStatusRequest>();
    // Counts characters, not bytes: 200 three-byte characters are 600 bytes and still pass.
    if (base::RuneCount(req.text) > 200)
      return Reply::Fail(400, api::Code::INVALID_ARGUMENT, "status over 200 characters", "text");
    std::lock_guard l(m);
    statuses.push_back(req.text);
    return Reply::Json("{}");
  };
  defaults["plugin.SetPluginSelfSetting"] = [this](const Request& r) {
    auto req = r.Decode<api::SetPluginSelfSettingRequest>();
    std::lock_guard l(m);
    // The map is optional and may be absent after SetSelf. The name from the path takes precedence
    // over the one in the body.
    if (!self.settings) self.settings = std::map<std::string, std::string>{};
    (*self.settings)[r.params.count("setting") ? r.params.at("setting") : req.setting] = req.value;
    api::PluginSelfResult res;
    res.self = self;
    return Reply::Of(res);
  };
  // The stream carries nothing until a test pushes to it and stays open until EndStreams,
  // DropStreams, a failed write or shutdown.
  defaults["host.StreamEvents"] = [](const Request&) { return Reply::Stream(); };
  defaults["devices.GetAccountSecretary"] = [this](const Request&) {
    std::lock_guard l(m);
    return Reply::Of(secretary);
  };
  defaults["devices.ListTree"] = [](const Request&) { return Reply::Json(R"({"devices":[]})"); };
  defaults["sessions.SendSessionOp"] = [this](const Request& r) {
    auto req = r.Decode<api::SendSessionOpRequest>();
    std::string command = req.GetWriteMeta() ? req.GetWriteMeta()->GetCommandID() : "";
    // The command id is what a repeated send is recognised by, so a write without one is refused
    // before anything changes.
    if (command.empty())
      return Reply::Fail(400, api::Code::INVALID_ARGUMENT, "command_id is required", "write_meta.command_id");
    std::lock_guard l(m);
    api::SessionOpResult res;
    api::Receipt receipt;
    receipt.command_id = command;
    receipt.recorded_at = now();
    // A known command creates nothing: it returns the op as it is stored now, even if the rest of
    // the request differs, and seq stays put.
    if (auto c = commands.find(command); c != commands.end()) {
      res.op = ops[c->second];
      receipt.outcome = api::WriteOutcome::REPLAYED;
    } else {
      api::SessionOp op;
      // Uses seq + 1 because seq is raised two lines below: the first op is "op-1" with seq 1. An
      // op with an id of its own takes a number as well, so if that one comes first, the next
      // generated id is "op-2".
      op.id = req.GetID().empty() ? "op-" + std::to_string(seq + 1) : req.GetID();
      op.session_id = req.GetSessionID();
      op.seq = ++seq;
      op.kind = req.kind;
      op.state = api::SessionOpState::ACCEPTED;
      op.requester = "plugin:" + self.name;
      op.owner = self.account_id;
      op.device = secretary.GetHost();
      if (req.text) op.text = *req.text;
      if (req.request_id) op.request_id = *req.request_id;
      if (req.choice) op.choice = *req.choice;
      if (req.answers) op.answers = *req.answers;
      op.created_at = op.updated_at = receipt.recorded_at;
      op.expires_at = base::FormatUTCNano(std::chrono::system_clock::now() + std::chrono::hours(24));
      op.version = 1;
      ops[op.id] = op;
      commands[command] = op.id;
      // Moved last, since the two maps above still need the op and its id.
      res.op = std::move(op);
      receipt.outcome = api::WriteOutcome::APPLIED;
    }
    res.receipt = std::move(receipt);
    return Reply::Of(res);
  };
  defaults["sessions.GetSessionOp"] = [this](const Request& r) {
    std::lock_guard l(m);
    auto it = ops.find(r.params.count("id") ? r.params.at("id") : "");
    if (it == ops.end()) return Reply::Fail(404, api::Code::NOT_FOUND, "no such op");
    api::GetSessionOpResult res;
    res.op = it->second;
    return Reply::Of(res);
  };
  // Any id is found: the session is made up on the spot around the id from the path, and nothing
  // is stored.
  defaults["sessions.GetSessionCopy"] = [](const Request& r) {
    std::string id = r.params.count("session") ? r.params.at("session") : "";
    api::Session s;
    s.id = id;
    s.project_id = "proj-1";
    s.title = "Session " + id;
    s.harness = "claude";
    s.state = api::SessionState::ACTIVE;
    s.device_id = "dev-1";
    s.version = "1";
    s.created_at = s.updated_at = now();
    api::GetSessionCopyResult res;
    res.session = std::move(s);
    res.device = "dev-1";
    res.level = api::SessionCopyLevel::OWNER;
    return Reply::Of(res);
  };
  for (const char* op : {"ListSessionCopyMessages", "ListSessionCopyTurns", "ListSessionCopyRequests"})
    defaults[key("sessions", op)] = [](const Request&) { return Reply::Json(R"({"items":[],"more":false})"); };
  defaults["voice.ListAccountSettings"] = [this](const Request&) {
    api::ListAccountSettingsResult res;
    // Creates the optional list up front, so that having no settings gives an empty list rather
    // than an absent one.
    res.items.emplace();
    std::lock_guard l(m);
    for (const auto& [name, value] : voice) res.items->push_back(settingField(name, value));
    return Reply::Of(res);
  };
  // Command ids are not remembered here, so a repeated call reports APPLIED again, unlike
  // SendSessionOp. The other voice settings are left alone.
  defaults["voice.SwitchVoiceOff"] = [this](const Request& r) {
    auto req = r.Decode<api::SwitchVoiceOffRequest>();
    {
      std::lock_guard l(m);
      voice["voice.feishu"] = "false";
    }
    api::AccountSettingResult res;
    res.setting = settingField("voice.feishu", "false");
    api::Receipt receipt;
    receipt.command_id = req.GetWriteMeta() ? req.GetWriteMeta()->GetCommandID() : "";
    receipt.outcome = api::WriteOutcome::APPLIED;
    receipt.recorded_at = now();
    res.receipt = std::move(receipt);
    return Reply::Of(res);
  };
}

// Blocks the calling connection until the next ReleaseStalls or shutdown. If releases is 3 on
// entry, it returns once the count is 4; raising held and notifying first lets WaitHeld see the
// connection as parked.
void FakeHost::Impl::hold() {
  std::unique_lock l(m);
  std::uint64_t at = releases;
  ++held;
  cv.notify_all();
  cv.wait(l, [&] { return stopping || releases != at; });
  --held;
}

// head is the head of an answer: its status, Content-Type and the reply's own headers.
testsupport::Response FakeHost::Impl::head(const Reply& r) {
  testsupport::Response res;
  res.status = r.status;
  if (!r.contentType.empty()) res.headers.emplace_back("Content-Type", r.contentType);
  res.headers.insert(res.headers.end(), r.headers.begin(), r.headers.end());
  return res;
}

// Writes one stream from registration to removal, taking items in the order they were broadcast.
// While the queue is empty nothing is written, so a client that has left is noticed only at the
// next push and counts as open until then.
void FakeHost::Impl::runStream(testsupport::Conn& conn, const Reply& r) {
  auto s = std::make_shared<stream>();
  testsupport::Response res = head(r);
  res.headers.emplace_back("Cache-Control", "no-cache");
  res.close = true;
  {
    // Registered before the head goes out, so that whoever sees the stream open can push to it.
    std::lock_guard l(m);
    streams.push_back(s);
    cv.notify_all();
  }
  bool ok = conn.Stream(res);
  while (ok) {
    streamItem item;
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return stopping || !s->queue.empty(); });
      // Waking with an empty queue can only mean shutdown. Items already queued are still written
      // first, even when stopping is set.
      if (s->queue.empty()) break;
      item = std::move(s->queue.front());
      s->queue.pop_front();
    }
    if (item.what == streamItem::Cut) break;
    if (item.what == streamItem::End) {
      conn.End();
      break;
    }
    // Written outside the lock, so a slow client holds up neither the pushes nor the other
    // connections. A failed write ends the loop.
    ok = conn.Chunk(item.bytes);
  }
  // Reached from each way out of the loop, so the stream count drops however the stream ended.
  std::lock_guard l(m);
  streams.remove(s);
  cv.notify_all();
}

// serve answers one connection; returning closes it.
void FakeHost::Impl::serve(testsupport::Conn& conn) {
  bool holdThis;
  {
    std::lock_guard l(m);
    if (stopping) return;
    // Read once per connection: switching HoldConnections later affects neither connections
    // already being served nor those already held.
    holdThis = holdNew;
  }
  if (holdThis) {
    hold();
    return;
  }
  while (auto msg = conn.Read()) {
    Request r;
    // Moves the transport's part into the base of Request; the fields that the fake adds keep
    // their initial values until set below.
    static_cast<testsupport::Request&>(r) = std::move(*msg);
    r.accepted = conn.Accepted();
    // Must come before the request is recorded, because Count, Requests and WaitRequests filter
    // the records by service and op.
    match(r);
    std::size_t index;
    {
      std::lock_guard l(m);
      // An index and not a reference, since other connections append to the vector and may make it
      // reallocate. Recording before dispatch also lets WaitRequests see requests that then stall
      // or are dropped.
      index = requests.size();
      requests.push_back(r);
      cv.notify_all();
    }
    Reply reply = dispatch(r);
    if (reply.kind == Reply::Kind::Stall) {
      hold();
      return;
    }
    if (reply.kind == Reply::Kind::Drop) return;
    if (reply.kind == Reply::Kind::Stream) {
      runStream(conn, reply);
      return;
    }
    if (reply.kind == Reply::Kind::Trickle) {
      testsupport::Response res = head(reply);
      // The connection is not reused after a trickled answer, whatever the client asked for.
      res.close = true;
      if (!conn.Stream(res)) return;
      for (char c : reply.body)
        if (!conn.Chunk(std::string_view(&c, 1)) || !conn.Pause(reply.gap)) return;
      conn.End();
      return;
    }
    testsupport::Response res = head(reply);
    res.body = std::move(reply.body);
    res.close = !r.keepAlive;
    res.head = r.method == "HEAD";
    conn.Write(res);
    {
      // Set after the write, so a client may hold its answer slightly before this time appears.
      // Stalled, dropped, streamed and trickled requests return earlier and never get it.
      std::lock_guard l(m);
      requests[index].answered = std::chrono::steady_clock::now();
    }
    if (!r.keepAlive) return;
  }
}

// Gives each open stream its own copy. With no stream open the item is lost, not kept for later
// ones, so a test should call WaitStreams before it pushes.
void FakeHost::Impl::broadcast(streamItem item) {
  std::lock_guard l(m);
  for (auto& s : streams) s->queue.push_back(item);
  cv.notify_all();
}

FakeHost::FakeHost() : impl_(std::make_unique<Impl>()) {
  InitTables();
  Impl& im = *impl_;
  // Templates are split once here; requests are then compared segment by segment.
  for (const auto& s : routes::Services())
    for (const auto& op : s.Ops) im.table.push_back({{op.Method, split(op.Path)}, op.Service, op.Name});

  im.self.name = "feishu";
  im.self.account_id = "acct-1";
  im.self.settings = std::map<std::string, std::string>{};
  im.self.state_dir = im.dir + "/state";
  im.secretary.host = "dev-1";
  im.secretary.online = true;
  im.secretary.session = "sec-1";
  im.installDefaults();

  // Last step, as connections may arrive at once and read the table, the defaults and self. The
  // body limit is 1 << 30 bytes, or 1 GiB, so large uploads fit.
  im.server.emplace([&im](testsupport::Conn& c) { im.serve(c); },
                    testsupport::ServerOptions{.unixPath = im.path, .maxBody = std::size_t(1) << 30});
}

FakeHost::~FakeHost() {
  Impl& im = *impl_;
  {
    // Holds and streams end first; the server then ends what still reads or writes.
    std::lock_guard l(im.m);
    im.stopping = true;
    im.cv.notify_all();
  }
  // Called after the lock is released, because hold and runStream need it to wake and leave.
  im.server->Stop();
}

const std::string& FakeHost::SocketPath() const { return impl_->path; }
const std::string& FakeHost::Dir() const { return impl_->dir; }

// Replaces an earlier handler for the operation; replies queued by Next still go first. The
// handler runs on the connection's thread without the host's lock, so it may call the host's
// methods.
void FakeHost::On(std::string_view service, std::string_view op, Handler h) {
  std::lock_guard l(impl_->m);
  impl_->handlers[key(service, op)] = std::move(h);
}

// The reply is kept and copied for each request, so it answers any number of them.
void FakeHost::On(std::string_view service, std::string_view op, Reply r) {
  On(service, op, [r = std::move(r)](const Request&) { return r; });
}

void FakeHost::Next(std::string_view service, std::string_view op, Reply r) {
  std::lock_guard l(impl_->m);
  impl_->next[key(service, op)].push_back(std::move(r));
}

// Works for paths outside the route table too, and goes ahead of what On and Next set for the same
// request.
void FakeHost::OnPath(std::string_view method, std::string_view pathTemplate, Handler h) {
  std::lock_guard l(impl_->m);
  impl_->pathHandlers.emplace_back(pattern{std::string(method), split(pathTemplate)}, std::move(h));
}

// Drops the handler and the replies still queued for the operation. Path handlers and recorded
// requests stay.
void FakeHost::Default(std::string_view service, std::string_view op) {
  std::lock_guard l(impl_->m);
  impl_->handlers.erase(key(service, op));
  impl_->next.erase(key(service, op));
}

void FakeHost::SetSelf(api::PluginSelf self) {
  std::lock_guard l(impl_->m);
  impl_->self = std::move(self);
}

api::PluginSelf FakeHost::Self() const {
  std::lock_guard l(impl_->m);
  return impl_->self;
}

void FakeHost::SetSetting(std::string_view k, std::string_view v) {
  std::lock_guard l(impl_->m);
  if (!impl_->self.settings) impl_->self.settings = std::map<std::string, std::string>{};
  (*impl_->self.settings)[std::string(k)] = std::string(v);
}

void FakeHost::SetVoiceSettings(std::map<std::string, std::string> settings) {
  std::lock_guard l(impl_->m);
  impl_->voice = std::move(settings);
}

std::map<std::string, std::string> FakeHost::VoiceSettings() const {
  std::lock_guard l(impl_->m);
  return impl_->voice;
}

void FakeHost::SetSecretary(api::GetAccountSecretaryResult r) {
  std::lock_guard l(impl_->m);
  impl_->secretary = std::move(r);
}

std::vector<std::string> FakeHost::Statuses() const {
  std::lock_guard l(impl_->m);
  return impl_->statuses;
}

std::optional<api::SessionOp> FakeHost::Op(std::string_view id) const {
  std::lock_guard l(impl_->m);
  auto it = impl_->ops.find(std::string(id));
  if (it == impl_->ops.end()) return std::nullopt;
  return it->second;
}

// Adds an op or replaces the one with the same id, without touching seq or the command ids.
// Replacing "op-1" with a later state makes both GetSessionOp and a replay of its command return
// that state.
void FakeHost::AddOp(api::SessionOp op) {
  std::lock_guard l(impl_->m);
  std::string id = op.id;
  impl_->ops[id] = std::move(op);
}

// The blank line at the end completes the event. Data must be a single line, since text after a
// line break would fall outside the data field.
void FakeHost::Push(std::string_view data, std::string_view event) {
  PushRaw("event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n");
}

void FakeHost::Push(const api::HostEvent& ev) { Push(encode(ev)); }

void FakeHost::Heartbeat() { Push("{}", "heartbeat"); }

// Sends the bytes as they are, with no event framing added, so a test can split an event over
// several pushes or send a malformed one.
void FakeHost::PushRaw(std::string_view bytes) { impl_->broadcast({streamItem::Bytes, std::string(bytes)}); }

// Goes through the queue like data, so bytes pushed earlier are written before the stream ends.
void FakeHost::EndStreams() { impl_->broadcast({streamItem::End, {}}); }

void FakeHost::DropStreams() { impl_->broadcast({streamItem::Cut, {}}); }

std::size_t FakeHost::OpenStreams() const {
  std::lock_guard l(impl_->m);
  return impl_->streams.size();
}

// Waits for at least n streams open at the same time, not n opened in total; false means the limit
// passed first.
bool FakeHost::WaitStreams(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->m);
  return impl_->cv.wait_for(l, limit, [&] { return impl_->streams.size() >= n; });
}

// Turning this off does not free the connections already held; ReleaseStalls does that.
void FakeHost::HoldConnections(bool on) {
  std::lock_guard l(impl_->m);
  impl_->holdNew = on;
}

// Frees stalled replies and held connections alike, and they close unanswered. Connections that
// stall later wait for the next call.
void FakeHost::ReleaseStalls() {
  std::lock_guard l(impl_->m);
  ++impl_->releases;
  impl_->cv.notify_all();
}

std::size_t FakeHost::Held() const {
  std::lock_guard l(impl_->m);
  return impl_->held;
}

bool FakeHost::WaitHeld(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->m);
  return impl_->cv.wait_for(l, limit, [&] { return impl_->held >= n; });
}

// A copy taken under the lock, so requests that arrive later, or answer times set later, do not
// show up in it.
std::vector<Request> FakeHost::Requests() const {
  std::lock_guard l(impl_->m);
  return impl_->requests;
}

std::vector<Request> FakeHost::Requests(std::string_view service, std::string_view op) const {
  std::lock_guard l(impl_->m);
  std::vector<Request> out;
  for (const auto& r : impl_->requests)
    if (r.service == service && r.op == op) out.push_back(r);
  return out;
}

std::size_t FakeHost::Count(std::string_view service, std::string_view op) const {
  std::lock_guard l(impl_->m);
  std::size_t n = 0;
  for (const auto& r : impl_->requests)
    if (r.service == service && r.op == op) ++n;
  return n;
}

// Counts from the start of the host, not from the call: to wait for one more request after 2 have
// come, pass 3.
bool FakeHost::WaitRequests(std::string_view service, std::string_view op, std::size_t n,
                            std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->m);
  return impl_->cv.wait_for(l, limit, [&] {
    std::size_t found = 0;
    for (const auto& r : impl_->requests)
      if (r.service == service && r.op == op) ++found;
    return found >= n;
  });
}

// Builds a held permission request with a fixed creation time, so results do not depend on the
// clock.
api::HeldRequest Permission(std::string id, api::HeldRequestState state, std::int64_t seq) {
  api::HeldRequest r;
  r.id = std::move(id);
  r.kind = "permission";
  r.text = "Go on?";
  r.choices = std::vector<std::string>{"allow", "deny"};
  r.state = state;
  r.runtime_id = "rt";
  r.created_at = "2027-01-15T08:00:00Z";
  r.seq = seq;
  return r;
}

}  // namespace fakehost
