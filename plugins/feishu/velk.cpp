/*
 * Turns the bridge's questions and commands into host API requests and the answers into plain
 * results. The route rows live in one static table, which initVelk fills once and which the
 * methods read through ready(), so initVelk has to run first. Writes to a session get ids derived
 * from the account and from what is written, so a repeated call names the same operation. Errors
 * come back to the caller with the contract code still findable by codeOf. Only Input looks
 * further after a failure, since its write may have reached the host all the same.
 */
#include "plugins/feishu/velk.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/pkg/client/routes.h"
#include "base/format.h"
#include "plugins/feishu/keys.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {

// The rows sent through Do and Stream; the other four operations go through the client's typed ones.
struct VelkRows {
  // Named after the Velk methods that use them. A new row also needs its line in initVelk, or it
  // stays empty.
  routes::Op Secretary, Requests, Events, Self, Report, Turns, SetSelf, Voice, VoiceOff;
};

// The table is built on first use, so it does not depend on the order in which static objects of
// different files are set up. Only initVelk writes through this reference.
VelkRows& rows() {
  static VelkRows r;
  return r;
}

// One row's path stands for the whole table, because initVelk moves the rows in together. Reading
// takes no lock, so initVelk must have finished before other threads send.
const VelkRows& ready() {
  const VelkRows& r = rows();
  if (r.Self.Path.empty()) {
    std::fputs("feishu: Velk used before initVelk\n", stderr);
    std::abort();
  }
  return r;
}

// fill is the row's path with its one parameter, `name`, set to value.
base::Result<std::string> fill(const routes::Op& row, std::string_view name, std::string_view value) {
  // A parameter of another name is filled with the empty string, which FillPath reports as an
  // error, as it does for an empty value.
  return routes::FillPath(row, [&](std::string_view n) { return n == name ? std::string(value) : std::string(); });
}

// Sends the row's path as it stands, so it suits only rows without a path parameter. A null req is
// for operations that send no body.
base::Error call(const client::Client& c, const base::Context& ctx, const routes::Op& row, const rec::Record* req,
                 rec::Record& result) {
  return c.Do(ctx, row.Method, row.Path, {}, req, result);
}

// For example, after 7 and limit 200 become after=7&limit=200.
client::Query page(std::int64_t after, std::int32_t limit) {
  return {{"after", {std::to_string(after)}}, {"limit", {std::to_string(limit)}}};
}

// Both ids come from one key: key K gives command id feishu-K and operation id op_K. Equal keys
// therefore let the host recognise a repeated write.
api::SendSessionOpRequest sessionOp(const std::string& key, api::SessionOpKind kind, std::string_view session) {
  api::SendSessionOpRequest req;
  req.write_meta.emplace().command_id = "feishu-" + key;
  req.id = "op_" + key;
  req.kind = kind;
  req.session_id = std::string(session);
  return req;
}

// An outcome is unclear when the host may have done the write: no contract error, or UNAVAILABLE,
// and the caller did not give up. A passed deadline is no giving up.
bool unclear(const base::Context& ctx, const base::Error& err) {
  // After a cancel nobody waits for the answer, so no lookup is worth making. A passed deadline is
  // told apart here because the request may have been carried out before time ran out.
  bool cancelled = ctx.Done() && !ctx.Err().Is(base::DeadlineExceeded());
  api::Code code = codeOf(err);
  return !cancelled && (code == api::Code::UNSPECIFIED || code == api::Code::UNAVAILABLE);
}

}  // namespace

api::Code codeOf(const base::Error& err) {
  const client::Error* e = err.Find<client::Error>();
  return e ? e->Code : api::Code::UNSPECIFIED;
}

void initVelk() {
  static std::once_flag once;
  // A later call does nothing. The rows are gathered in a local table first and moved in at the
  // end, so ready() finds either no row or the full set.
  std::call_once(once, [] {
    VelkRows r;
    r.Secretary = client::route("devices", "GetAccountSecretary");
    r.Requests = client::route("sessions", "ListSessionCopyRequests");
    r.Events = client::route("host", "StreamEvents");
    r.Self = client::route("plugin", "GetPluginSelf");
    r.Report = client::route("plugin", "ReportPluginStatus");
    r.Turns = client::route("sessions", "ListSessionCopyTurns");
    r.SetSelf = client::route("plugin", "SetPluginSelfSetting");
    r.Voice = client::route("voice", "ListAccountSettings");
    r.VoiceOff = client::route("voice", "SwitchVoiceOff");
    rows() = std::move(r);
  });
}

base::Result<api::PluginSelf> Velk::Self(const base::Context& ctx) const {
  api::PluginSelfResult res;
  if (auto err = call(client_, ctx, ready().Self, nullptr, res)) return base::Fail(err);
  if (!res.self) return base::Fail(base::Error::New("the host said nothing of this plugin"));
  return std::move(*res.self);
}

base::Error Velk::Report(const base::Context& ctx, std::string_view text) const {
  api::ReportPluginStatusRequest req;
  req.text = std::string(text);
  api::ReportPluginStatusResult res;
  return call(client_, ctx, ready().Report, &req, res);
}

base::Error Velk::SetSelf(const base::Context& ctx, std::string_view setting, std::string_view value) const {
  const routes::Op& row = ready().SetSelf;
  api::SetPluginSelfSettingRequest req;
  req.setting = std::string(setting);
  req.value = std::string(value);
  api::PluginSelfResult res;
  // The setting's name goes into the path, escaped, and unchanged into the body. A path that can't
  // be filled ends the call before anything is sent.
  auto path = fill(row, "setting", setting);
  if (!path) return path.error();
  return client_.Do(ctx, row.Method, *path, {}, &req, res);
}

base::Error Velk::Events(const base::Context& ctx, const std::function<void(const api::HostEvent&)>& fn,
                         const std::function<void()>& opened) const {
  return client_.Stream(
      ctx, ready().Events.Path, {},
      [&](const std::string& event, std::string data) {
        // Events of other names and data that does not decode are skipped without an error, so one
        // odd event does not end the stream.
        if (event != "event") return base::Error();
        api::HostEvent ev;
        if (!rec::Decode(data, ev)) fn(ev);
        return base::Error();
      },
      opened);
}

base::Result<Whereabouts> Velk::Secretary(const base::Context& ctx) const {
  api::GetAccountSecretaryResult res;
  if (auto err = call(client_, ctx, ready().Secretary, nullptr, res)) return base::Fail(err);
  // Device and conversation are handed over even when the secretary is offline; only Ready tells
  // whether they can be used now.
  Whereabouts w{res.GetHost(), res.GetSession(), false};
  w.Ready = res.online && !w.Device.empty() && !w.Conversation.empty();
  return w;
}

base::Result<std::vector<std::string>> Velk::NeedsYou(const base::Context& ctx) const {
  auto tree = client_.ListTree(ctx, api::ListTreeRequest{});
  if (!tree) return base::Fail(tree.error());
  std::vector<std::string> out;
  for (const auto& d : tree->GetDevices())
    for (const auto& s : d.GetStatuses())
      if (s.needs_you) out.push_back(s.session);
  return out;
}

base::Error Velk::Input(const base::Context& ctx, std::string_view conversation, std::string_view messageID,
                        std::string_view text) const {
  // The text is not part of the key, so the Feishu message id alone decides whether two calls to
  // the same account are the same operation.
  std::string key = derive({account_, "input", messageID});
  auto req = sessionOp(key, api::SessionOpKind::INPUT, conversation);
  req.text = std::string(text);
  auto res = client_.SendSessionOp(ctx, req);
  if (res) return {};
  if (!unclear(ctx, res.error())) return res.error();
  // The caller's deadline may be what just passed, and a lookup under it would fail at once. The
  // lookup therefore drops that deadline and gets one second of its own.
  auto [look, cancel] = base::WithTimeout(base::WithoutCancel(ctx), 1s);
  api::GetSessionOpRequest find;
  find.id = *req.id;
  // Finding the operation is enough, whatever its state. If the lookup fails, the caller gets the
  // error of the send and not that of the lookup.
  if (client_.GetSessionOp(look, find)) return {};
  return res.error();
}

base::Result<std::string> Velk::Answer(const base::Context& ctx, std::string_view session, std::string_view request,
                                       std::string_view question, std::string_view choice) const {
  // The question is left out of the key: pressing the same choice on the same request gives the
  // same id with or without a question.
  std::string key = derive({account_, "answer", session, request, choice});
  auto req = sessionOp(key, api::SessionOpKind::ANSWER, session);
  req.request_id = std::string(request);
  // A request without a question takes the bare choice; one with a question takes a list of
  // answers, here one answer with one selection. Only one of the two fields is set.
  if (question.empty()) {
    req.choice = std::string(choice);
  } else {
    api::QuestionAnswer a;
    a.question_id = std::string(question);
    a.selections = std::vector<std::string>{std::string(choice)};
    req.answers = std::vector<api::QuestionAnswer>{std::move(a)};
  }
  auto res = client_.SendSessionOp(ctx, req);
  if (!res) return base::Fail(res.error());
  return *req.id;
}

base::Result<api::ListSessionCopyRequestsResult> Velk::Requests(const base::Context& ctx, std::string_view session,
                                                                std::int64_t after, std::int32_t limit) const {
  const routes::Op& row = ready().Requests;
  api::ListSessionCopyRequestsResult res;
  auto path = fill(row, "session", session);
  if (!path) return base::Fail(path.error());
  if (auto err = client_.Do(ctx, row.Method, *path, page(after, limit), nullptr, res)) return base::Fail(err);
  return res;
}

base::Result<api::ListSessionCopyTurnsResult> Velk::Turns(const base::Context& ctx, std::string_view session,
                                                          std::int64_t after, std::int32_t limit) const {
  const routes::Op& row = ready().Turns;
  api::ListSessionCopyTurnsResult res;
  auto path = fill(row, "session", session);
  if (!path) return base::Fail(path.error());
  if (auto err = client_.Do(ctx, row.Method, *path, page(after, limit), nullptr, res)) return base::Fail(err);
  return res;
}

base::Result<std::map<std::string, std::string>> Velk::Voice(const base::Context& ctx) const {
  api::ListAccountSettingsResult res;
  if (auto err = call(client_, ctx, ready().Voice, nullptr, res)) return base::Fail(err);
  std::map<std::string, std::string> out;
  for (const auto& item : res.GetItems()) out[item.name] = item.value;
  return out;
}

base::Error Velk::SwitchVoiceOff(const base::Context& ctx) const {
  api::SwitchVoiceOffRequest req;
  // The clock's time is part of the key, so a call at a later time gets a new command id and is
  // not taken for a repeat of the earlier one.
  req.write_meta.emplace().command_id =
      "feishu-off-" + derive({account_, "voice-off", base::FormatUTCNano(ctx.clock().Now())});
  api::AccountSettingResult res;
  return call(client_, ctx, ready().VoiceOff, &req, res);
}

}  // namespace feishu
