/*
 * Creates and edits messages: each method writes a JSON body, hands the request to the shared
 * call, and passes on either its error or the answer it brought back.
 */
#include "plugins/feishu/openplatform/client.h"

#include "base/strings.h"

namespace openplatform {

namespace {

std::string escaped(std::string_view segment) {
  std::string out;
  base::PercentEncode(out, segment, base::kPathSegmentKeep);
  return out;
}

// Gives the empty text when there is no parsed document or no "data" member, so callers need no
// checks of their own.
std::string dataMember(const std::optional<base::JsonDoc>& doc, std::string_view key) {
  if (!doc) return "";
  auto data = base::Member(doc->root(), "data");
  return data ? base::MemberString(*data, key) : "";
}

}  // namespace

base::Result<MessageAnswer> Client::CreateMessage(const base::Context& ctx, const NewMessage& m) {
  base::JsonWriter w;
  w.BeginObject().Key("receive_id").String(m.receiveID).Key("msg_type").String(m.msgType);
  // The content is written as a JSON string: a caller's {"text":"hi"} goes out quoted and escaped,
  // not as a nested object.
  w.Key("content").String(m.content);
  if (!m.uuid.empty()) w.Key("uuid").String(m.uuid);
  w.EndObject();
  net::Request req{"POST", "/open-apis/im/v1/messages?receive_id_type=" + escaped(m.receiveIDType),
              {{"Content-Type", "application/json; charset=utf-8"}}, w.take()};
  auto raw = call(ctx, "message create", std::move(req));
  if (!raw) return base::Fail(raw.error());
  MessageAnswer a;
  // This fills only the Answer part of the result; the message id is set apart and may be empty
  // even without an error.
  static_cast<Answer&>(a) = raw->answer;
  a.messageID = dataMember(raw->doc, "message_id");
  return a;
}

base::Result<Answer> Client::UpdateMessage(const base::Context& ctx, std::string_view messageID,
                                           std::string_view content) {
  base::JsonWriter w;
  w.BeginObject().Key("content").String(content).EndObject();
  net::Request req{"PATCH", "/open-apis/im/v1/messages/" + escaped(messageID),
              {{"Content-Type", "application/json; charset=utf-8"}}, w.take()};
  auto raw = call(ctx, "message update", std::move(req));
  if (!raw) return base::Fail(raw.error());
  return raw->answer;
}

}  // namespace openplatform
