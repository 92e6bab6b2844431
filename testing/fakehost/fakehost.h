#pragma once
// A fake velk host for tests: an HTTP/1.1 server on a Unix socket in a fresh temporary folder. It
// answers the operations the plugin sends with sensible defaults, answers any operation of the
// route table as scripted, serves event streams that tests push to, end and cut, can hold answers
// back or connections unread or trickle a body, and records every request it received.
//
//   fakehost::FakeHost host;
//   auto c = client::Client::NewSocket(host.SocketPath(), "token");
//   host.On("sessions", "SendSessionOp", fakehost::Reply::Fail(409, api::Code::FAILED_PRECONDITION, "closed"));
//   host.Push(R"({"plugins":1})");
//   host.WaitRequests("plugin", "GetPluginSelf", 2);
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/common/errors.h"
#include "api/data/devices.h"
#include "api/data/host.h"
#include "api/data/plugin.h"
#include "api/data/sessions.h"
#include "server/api/model/api/record.h"
#include "testing/support/server.h"

namespace fakehost {

using namespace std::chrono_literals;
using Headers = testsupport::Headers;

// One request as the host received it: method, target, path, query, headers and body, their
// look-ups, and what the host made of it.
struct Request : testsupport::Request {
  std::string service, op;                    // the route it matched; empty when none did
  std::map<std::string, std::string> params;  // path parameters, unescaped
  // When its connection was accepted, and when the answer had been written (unset for streams and
  // requests not answered), so that a benchmark can tell the host's own time from its caller's.
  std::chrono::steady_clock::time_point accepted{}, answered{};

  // Decode reads the JSON body into a record of type T (an empty one when it does not decode).
  template <class T>
  T Decode() const {
    T r;
    (void)rec::Decode(body, r);
    return r;
  }
};

// One scripted answer.
struct Reply {
  enum class Kind { Answer, Stream, Stall, Drop, Trickle };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  Headers headers;
  std::chrono::milliseconds gap{};  // Trickle: between two bytes

  static Reply Json(std::string body, int status = 200);
  static Reply Of(const rec::Record& r, int status = 200);  // the record's JSON
  // A contract error: {"error":{"code","message","field"?,"retry_after_ms"?},"request_id"?}; field,
  // retry advice (when above 0) and request id are written only when given.
  static Reply Fail(int status, api::Code code, std::string message = "refused", std::string field = "",
                    std::int64_t retryAfterMs = 0, std::string requestID = "");
  static Reply Raw(int status, std::string contentType, std::string body);
  // An event stream (chunked): what Push sends goes to every open stream.
  static Reply Stream(int status = 200, std::string contentType = "text/event-stream");
  // No answer at all: the connection stays open until ReleaseStalls or the host stops.
  static Reply Stall();
  // The connection closes without an answer.
  static Reply Drop();
  // The body goes out (chunked) one byte at a time, `gap` apart, as from a host or proxy that
  // trickles; the connection closes after it.
  static Reply Trickle(std::string body, std::chrono::milliseconds gap, int status = 200);
};

// Handlers run on the thread of the connection they answer, several at once.
using Handler = std::function<Reply(const Request&)>;

class FakeHost {
 public:
  // Listens at once. Makes sure the route table and the client's rows are in place.
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  const std::string& SocketPath() const;
  const std::string& Dir() const;  // the temporary folder; removed when the host stops

  // --- scripting ---
  // On answers every request of one operation (service and name as in the route table).
  void On(std::string_view service, std::string_view op, Handler h);
  void On(std::string_view service, std::string_view op, Reply r);
  // Next answers only the next request of the operation; several queue up, before On's handler.
  void Next(std::string_view service, std::string_view op, Reply r);
  // OnPath answers a method and path template ("/x/v1/:id") that may lie outside the table; it is
  // tried before the table's operations.
  void OnPath(std::string_view method, std::string_view pathTemplate, Handler h);
  // Default puts the built-in answer of an operation back.
  void Default(std::string_view service, std::string_view op);

  // --- the defaults' data ---
  // GetPluginSelf and SetPluginSelfSetting serve this record (account "acct-1", name "feishu",
  // state_dir Dir()/state, no settings).
  void SetSelf(api::PluginSelf self);
  api::PluginSelf Self() const;
  void SetSetting(std::string_view key, std::string_view value);
  // GetAccountSecretary serves this (host "dev-1", online, session "sec-1").
  void SetSecretary(api::GetAccountSecretaryResult r);
  // ListAccountSettings serves these account settings (name to value; none at first), and
  // SwitchVoiceOff sets voice.feishu to "false" among them, as the host does.
  void SetVoiceSettings(std::map<std::string, std::string> settings);
  std::map<std::string, std::string> VoiceSettings() const;
  // The texts ReportPluginStatus received, in order.
  std::vector<std::string> Statuses() const;
  // The session operations SendSessionOp recorded, which GetSessionOp finds; a repeat of a command
  // id is answered REPLAYED.
  std::optional<api::SessionOp> Op(std::string_view id) const;
  void AddOp(api::SessionOp op);

  // --- event streams ---
  // Push sends one event ("event: NAME", "data: DATA", a blank line) to every open stream.
  void Push(std::string_view data, std::string_view event = "event");
  void Push(const api::HostEvent& ev);
  void Heartbeat();  // an event "heartbeat" with data {}
  // PushRaw sends bytes as they are.
  void PushRaw(std::string_view bytes);
  // EndStreams ends every open stream properly; DropStreams cuts them off mid-stream.
  void EndStreams();
  void DropStreams();
  std::size_t OpenStreams() const;
  bool WaitStreams(std::size_t n, std::chrono::milliseconds limit = 10s) const;

  // --- holding back ---
  // While on, new connections are accepted and never read (a host that hangs before the request).
  void HoldConnections(bool on);
  // ReleaseStalls closes every connection held by Stall or HoldConnections.
  void ReleaseStalls();
  // How many connections are held now.
  std::size_t Held() const;
  bool WaitHeld(std::size_t n, std::chrono::milliseconds limit = 10s) const;

  // --- what was received ---
  std::vector<Request> Requests() const;
  std::vector<Request> Requests(std::string_view service, std::string_view op) const;
  std::size_t Count(std::string_view service, std::string_view op) const;
  bool WaitRequests(std::string_view service, std::string_view op, std::size_t n,
                    std::chrono::milliseconds limit = 10s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// InitTables runs the route table's and the client's start-up once; FakeHost calls it.
void InitTables();

// Permission is a held request that asks the person "Go on?" with allow or deny, as a session's
// runtime "rt" holds it: in `state`, at `seq`.
api::HeldRequest Permission(std::string id, api::HeldRequestState state, std::int64_t seq = 0);

}  // namespace fakehost
