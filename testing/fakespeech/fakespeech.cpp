/*
 * Plays the service side of a WebSocket task protocol and notes where the client departs from it.
 * A connection enters take, which claims a script and a record through open, then answer handles
 * the upgrade and loops: check judges and records each command, and send writes the messages
 * scripted for it. Scripts and connection records are shared with the test thread under one mutex.
 * Each connection works on its own copy of a script, so socket writes happen outside the lock, and
 * it reaches its record by index.
 */
#include "testing/fakespeech/fakespeech.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/json.h"
#include "base/strings.h"
#include "testing/fakespeech/behind.h"

namespace fakespeech {

namespace {

// Rewrites a value recursively with sorted object members; arrays keep their order because it
// carries meaning. {"b":1,"a":[2,1]} becomes {"a":[2,1],"b":1}.
void canon(base::JsonWriter& w, simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::ARRAY:
      w.BeginArray();
      for (auto x : simdjson::dom::array(e.get_array().value_unsafe())) canon(w, x);
      w.EndArray();
      break;
    case T::OBJECT: {
      std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
      for (auto f : simdjson::dom::object(e.get_object().value_unsafe())) members.emplace_back(f.key, f.value);
      // The stable sort keeps members with the same name in their order of arrival, so the output
      // is deterministic for duplicates too.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      w.BeginObject();
      for (const auto& [k, v] : members) {
        w.Key(k);
        canon(w, v);
      }
      w.EndObject();
      break;
    }
    case T::INT64: w.Int(e.get_int64().value_unsafe()); break;
    case T::UINT64: w.Uint(e.get_uint64().value_unsafe()); break;
    case T::DOUBLE: w.Double(e.get_double().value_unsafe()); break;
    case T::STRING: w.String(e.get_string().value_unsafe()); break;
    case T::BOOL: w.Bool(e.get_bool().value_unsafe()); break;
    case T::NULL_VALUE: w.Null(); break;
  }
}

bool lowerHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The error members appear only when the script gives a code, so task-started carries none. The
// task id is the client's own, passed in by send.
std::string event(const std::string& taskID, const Out& o) {
  base::JsonWriter w;
  w.BeginObject().Key("header").BeginObject().Key("task_id").String(taskID).Key("event").String(o.event);
  if (!o.code.empty()) w.Key("error_code").String(o.code).Key("error_message").String("scripted failure");
  w.Key("attributes").BeginObject().EndObject().EndObject();
  w.Key("payload").BeginObject().EndObject().EndObject();
  return w.take();
}

}  // namespace

std::string Connection::Header(std::string_view name) const { return testsupport::HeaderValue(headers, name); }

std::string FakeSpeech::Canonical(std::string_view json) {
  auto doc = base::JsonDoc::Parse(json);
  if (!doc) return "invalid: " + std::string(json);
  base::JsonWriter w;
  canon(w, doc->root());
  return w.take();
}

// The mutex guards scripts, fallback and connections; the condition variable signals each change
// to connections.
struct FakeSpeech::Impl {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::deque<Script> scripts;
  Script fallback;
  std::vector<Connection> connections;
  // With a listener of its own; last: its connections end before what they use.
  std::optional<testsupport::HttpServer> server;

  template <class F>
  void update(std::size_t i, F&& f) {
    // The record is looked up again under the lock on each update, since a new connection can
    // reallocate the vector and invalidate references. f must not lock m itself.
    std::lock_guard l(m);
    f(connections[i]);
    cv.notify_all();
  }

  // check reads one command, records it and tells which it was (empty when it is no command).
  std::string check(std::size_t i, const std::string& text, std::string& taskID) {
    // A single problem string serves the whole command, so a later finding replaces an earlier one
    // and at most one is recorded per message.
    std::string action, problem;
    Command c;
    auto err = base::WithJson(text, [&](simdjson::dom::element root) -> base::Error {
      auto header = base::Member(root, "header");
      auto payload = base::Member(root, "payload");
      if (!root.is_object() || !header || !header->is_object() || !payload || !payload->is_object()) {
        // This is no parse error, so the message is still recorded below, as a command with empty
        // fields, and takes up a place in the order.
        problem = "not a command: " + text;
        return {};
      }
      for (auto f : simdjson::dom::object(header->get_object().value_unsafe()))
        if (f.key != "action" && f.key != "task_id" && f.key != "streaming")
          problem = "header member " + std::string(f.key);
      c.action = base::MemberString(*header, "action");
      c.taskID = base::MemberString(*header, "task_id");
      c.streaming = base::MemberString(*header, "streaming");
      base::JsonWriter w;
      canon(w, *payload);
      c.payload = w.take();
      return {};
    });
    // Text that does not parse is listed as a problem but not as a command, so it does not shift
    // the expected order.
    if (err) problem = "not JSON: " + text;
    update(i, [&](Connection& conn) {
      static const char* kOrder[] = {"run-task", "continue-task", "finish-task"};
      // The number of commands so far selects the expected action. With run-task and continue-task
      // recorded, n is 2 and a second continue-task is out of order, as finish-task is due.
      // Testing n >= 3 first keeps the index inside kOrder.
      std::size_t n = conn.commands.size();
      if (problem.empty()) {
        if (n >= 3 || c.action != kOrder[n]) problem = "action " + c.action + " out of order";
        if (!lowerHex32(c.taskID)) problem = "task id " + c.taskID;
        if (n > 0 && c.taskID != conn.commands[0].taskID) problem = "task id changed to " + c.taskID;
        if (c.streaming != "duplex") problem = "streaming " + c.streaming;
      }
      if (!problem.empty()) conn.problems.push_back(problem);
      // A faulty command is recorded too, so tests can inspect it, and later commands are judged
      // by the position after it.
      if (!err) conn.commands.push_back(c);
    });
    // Only run-task sets the id that events carry; a different id in a later command is noted as a
    // problem but does not change the replies.
    if (c.action == "run-task") taskID = c.taskID;
    return err ? "" : c.action;
  }

  // send writes the script's messages; false when the connection is to end.
  bool send(testsupport::WebSocket& ws, const std::vector<Out>& outs, const std::string& taskID) {
    for (const auto& o : outs) {
      bool ok = true;
      switch (o.kind) {
        case Out::kDrop:
          // False makes answer return, which ends the connection without sending the rest of the
          // list.
          return false;
        case Out::kEndless:  // until a write fails: the client closed
          while (ws.Write({o.data, true})) {
          }
          return false;
        case Out::kAudio:
          // The flag marks the message as binary; events and raw text go out with it false.
          ok = ws.Write({o.data, true});
          break;
        case Out::kText:
          ok = ws.Write({o.data, false});
          break;
        case Out::kEvent:
          ok = ws.Write({event(taskID, o), false});
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  // open takes the script of a new connection and records the connection.
  std::pair<std::size_t, Script> open() {
    std::lock_guard l(m);
    // The fallback is copied because it serves any number of connections, while a pushed script is
    // moved out and used once.
    Script script = fallback;
    if (!scripts.empty()) {
      script = std::move(scripts.front());
      scripts.pop_front();
    }
    connections.emplace_back();
    cv.notify_all();
    // The index stays valid for the fake's lifetime, as entries are only ever appended.
    return {connections.size() - 1, std::move(script)};
  }

  // take serves a new connection as its script says; req is its first request when a server
  // before the fake read it.
  void take(testsupport::Conn& conn, std::optional<testsupport::Request> req) {
    auto [i, script] = open();
    // Tested before reading or recording a request, so a mute connection appears in Connections
    // with an empty target and no headers.
    if (script.mute) {
      conn.Hold();  // until the client gives up or the fake stops
      return;
    }
    if (!req) req = conn.Read();
    if (req) answer(i, script, conn, *req);
  }

  // answer serves connection i from its upgrade request on; returning ends the connection.
  void answer(std::size_t i, const Script& script, testsupport::Conn& conn, const testsupport::Request& req) {
    // Recorded before the refusal is decided, so tests can check the target and headers of a
    // refused upgrade as well.
    update(i, [&](Connection& c) {
      c.target = req.target;
      c.headers = req.headers;
    });
    if (script.refuse != 0 || !req.webSocket) {
      // A scripted refusal sets the status, so refuse = 401 answers 401; a plain HTTP request
      // without one gets 400.
      conn.Write({script.refuse ? script.refuse : 400, {{"Content-Type", "application/json"}},
                  R"({"code":"InvalidApiKey","message":"refused"})"});
      return;
    }
    auto ws = conn.Accept(req);
    if (!ws) return;
    std::string taskID;
    while (auto msg = ws->Read()) {
      if (msg->binary) {
        update(i, [](Connection& c) { c.problems.push_back("a binary message"); });
        continue;
      }
      std::string action = check(i, msg->data, taskID);
      // Replies follow the action alone, even when check found a problem. With the default script
      // run-task brings task-started, continue-task nothing, and finish-task the audio and then
      // task-finished. An unknown action gets no reply and reading goes on.
      const std::vector<Out>* outs = action == "run-task"        ? &script.onRun
                                     : action == "continue-task" ? &script.onContinue
                                     : action == "finish-task"   ? &script.onFinish
                                                                 : nullptr;
      if (outs && !send(*ws, *outs, taskID)) return;
    }
  }

  template <class Pred>
  bool waitFor(std::chrono::milliseconds limit, Pred p) const {
    // The predicate runs with m held, so it may read connections directly but must not call
    // methods that lock.
    std::unique_lock l(m);
    return cv.wait_for(l, limit, p);
  }
};

FakeSpeech::FakeSpeech() : impl_(std::make_unique<Impl>()) {
  // The callback holds a raw pointer to Impl, so Impl is built first. No request has been read
  // yet, hence the nullopt.
  impl_->server.emplace([impl = impl_.get()](testsupport::Conn& c) { impl->take(c, std::nullopt); });
}

FakeSpeech::FakeSpeech(const Behind&) : impl_(std::make_unique<Impl>()) {}

FakeSpeech::~FakeSpeech() = default;

void Behind::Serve(FakeSpeech& fake, testsupport::Conn& conn, testsupport::Request req) {
  // The request already read is passed along, so take does not wait for another one.
  fake.impl_->take(conn, std::move(req));
}

std::string FakeSpeech::URL() const {
  // Needs the fake's own listener; server is empty after the Behind constructor.
  return "ws://127.0.0.1:" + std::to_string(impl_->server->Port()) + "/api-ws/v1/inference";
}

void FakeSpeech::Push(Script s) {
  std::lock_guard l(impl_->m);
  impl_->scripts.push_back(std::move(s));
}

void FakeSpeech::SetDefault(Script s) {
  std::lock_guard l(impl_->m);
  // Affects connections opened from now on; those already open keep the copy they took.
  impl_->fallback = std::move(s);
}

std::vector<Connection> FakeSpeech::Connections() const {
  std::lock_guard l(impl_->m);
  return impl_->connections;
}

bool FakeSpeech::WaitCommands(std::size_t i, std::size_t n, std::chrono::milliseconds limit) const {
  // The size test comes first because connection i may not exist yet. Faulty commands count
  // towards n, but text that is not JSON does not.
  return impl_->waitFor(limit, [&] { return impl_->connections.size() > i && impl_->connections[i].commands.size() >= n; });
}

bool FakeSpeech::WaitConnections(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->connections.size() >= n; });
}

}  // namespace fakespeech
