/*
 * Parses event envelopes, copies the fields it knows into typed events and passes them to the
 * registered handlers. Look reads just enough of a payload to say how it is acknowledged, how a
 * repeat is recognised and who sent it; Do parses the payload again and runs the handler. Missing
 * members become empty strings or absent optionals instead of errors, so handlers must check the
 * fields they rely on. A payload that is no JSON object, an encrypted envelope or a handler's
 * error makes Do fail.
 */
#include "plugins/feishu/openplatform/events.h"

#include "base/json.h"

namespace openplatform {

namespace {

using simdjson::dom::element;

// An absent parent gives an empty string, so a chain of lookups needs no check at each level.
std::string str(std::optional<element> e, std::string_view key) { return e ? base::MemberString(*e, key) : ""; }

// Passes absence on: if event is missing, looking up message in it and then message_id in that
// comes to nothing without touching an element.
std::optional<element> member(std::optional<element> e, std::string_view key) {
  return e ? base::Member(*e, key) : std::nullopt;
}

// The values are placed by position and must follow the order of the fields in UserID; all are
// strings, so a swap would still compile.
UserID userID(std::optional<element> e) { return {str(e, "union_id"), str(e, "user_id"), str(e, "open_id")}; }

EventHeader header(element root) {
  auto h = base::Member(root, "header");
  return {str(h, "event_id"), str(h, "event_type"), str(h, "create_time"),
          str(h, "token"),    str(h, "app_id"),     str(h, "tenant_key")};
}

MessageReceiveEvent messageEvent(element root) {
  MessageReceiveEvent ev;
  ev.header = header(root);
  auto e = base::Member(root, "event");
  auto s = member(e, "sender");
  ev.sender = {userID(member(s, "sender_id")), str(s, "sender_type"), str(s, "tenant_key")};
  auto m = member(e, "message");
  auto& msg = ev.message;
  msg.messageID = str(m, "message_id");
  msg.rootID = str(m, "root_id");
  msg.parentID = str(m, "parent_id");
  msg.createTime = str(m, "create_time");
  msg.updateTime = str(m, "update_time");
  msg.chatID = str(m, "chat_id");
  msg.threadID = str(m, "thread_id");
  msg.chatType = str(m, "chat_type");
  msg.messageType = str(m, "message_type");
  msg.content = str(m, "content");
  // A mentions member that is absent or no array leaves the list empty. The type check is what
  // permits value_unsafe, which reads the array without looking for an error.
  if (auto ms = member(m, "mentions"); ms && ms->is_array()) {
    simdjson::dom::array arr = ms->get_array().value_unsafe();
    for (element x : arr)
      msg.mentions.push_back({str(x, "key"), userID(member(x, "id")), str(x, "name"), str(x, "tenant_key")});
  }
  return ev;
}

MessageReadEvent readEvent(element root) {
  MessageReadEvent ev;
  ev.header = header(root);
  auto e = base::Member(root, "event");
  // The reader is set only when the JSON holds an object for it, so a handler can tell a missing
  // reader from one with empty fields. The same goes for its id.
  if (auto r = member(e, "reader"); r && r->is_object()) {
    MessageReadEvent::Reader reader;
    if (auto id = member(r, "reader_id"); id && id->is_object()) reader.readerID = userID(id);
    reader.readTime = str(r, "read_time");
    reader.tenantKey = str(r, "tenant_key");
    ev.reader = reader;
  }
  if (auto l = member(e, "message_id_list"); l && l->is_array()) {
    simdjson::dom::array arr = l->get_array().value_unsafe();
    // Entries that are not strings are skipped, so the list can be shorter than the array in the
    // payload.
    for (element x : arr)
      if (x.is_string()) ev.messageIDList.emplace_back(x.get_string().value_unsafe());
  }
  return ev;
}

CardActionEvent cardEvent(element root) {
  CardActionEvent ev;
  ev.header = header(root);
  auto e = base::Member(root, "event");
  if (auto o = member(e, "operator"); o && o->is_object())
    ev.operator_ = CardActionEvent::Operator{str(o, "tenant_key"), str(o, "user_id"), str(o, "open_id"),
                                             str(o, "union_id")};
  if (auto a = member(e, "action"); a && a->is_object()) {
    CardActionEvent::Action act;
    auto v = member(a, "value");
    // An absent value becomes an empty object that can be parsed as usual, while an absent
    // form_value below becomes an empty string, which is not JSON and marks that there was no
    // form.
    act.valueJSON = v ? base::Serialize(*v) : "{}";
    act.tag = str(a, "tag");
    act.option = str(a, "option");
    act.name = str(a, "name");
    auto fv = member(a, "form_value");
    act.formValueJSON = fv ? base::Serialize(*fv) : "";
    ev.action = act;
  }
  ev.token = str(e, "token");
  auto c = member(e, "context");
  ev.openMessageID = str(c, "open_message_id");
  ev.openChatID = str(c, "open_chat_id");
  return ev;
}

}  // namespace

const base::Error& NotYet() {
  // One shared instance for the whole program, built on first use; the reference stays valid until
  // the program ends.
  static const base::Error e = base::Error::New("not handled yet");
  return e;
}

std::string CardActionResponse::JSON() const {
  base::JsonWriter w;
  w.BeginObject();
  // The toast key is written only when there is a toast, so a response without one is an empty
  // object and still a valid answer.
  if (toast) w.Key("toast").BeginObject().Key("type").String(toast->type).Key("content").String(toast->content).EndObject();
  w.EndObject();
  return w.take();
}

// Replaces any handler set before and returns the dispatcher so that calls can be chained.
// Handlers belong in place before events are dispatched, as Do reads them without a lock; this
// holds for the other two setters as well.
Dispatcher& Dispatcher::OnMessageReceive(MessageHandler h) {
  onMessage_ = std::move(h);
  return *this;
}

Dispatcher& Dispatcher::OnMessageRead(ReadHandler h) {
  onRead_ = std::move(h);
  return *this;
}

Dispatcher& Dispatcher::OnCardAction(CardHandler h) {
  onCard_ = std::move(h);
  return *this;
}

Dispatcher::Peek Dispatcher::Look(std::string_view payload) const {
  auto doc = base::JsonDoc::Parse(payload);
  // A payload that cannot be read gets the defaults: acknowledged first, with no key and no
  // sender. Its error comes up later, in Do.
  if (!doc || !doc->root().is_object()) return {};
  element root = doc->root();
  EventHeader h = header(root);
  // No key or sender is worked out for a card action.
  if (h.eventType == kCardAction) return {false, ""};
  auto e = base::Member(root, "event");
  std::string key, sender;
  if (h.eventType == kMessageReceive) {
    key = str(member(e, "message"), "message_id");
    sender = str(member(member(e, "sender"), "sender_id"), "open_id");
  } else if (h.eventType == kMessageRead) {
    sender = str(member(member(e, "reader"), "reader_id"), "open_id");
  }
  // The prefix keeps the two kinds of id apart: message om_1 gives m:om_1, and a read receipt with
  // event id e2 gives e:e2. With neither id the key is empty and says nothing about repeats.
  if (!key.empty()) return {true, "m:" + key, std::move(sender)};
  return {true, h.eventID.empty() ? "" : "e:" + h.eventID, std::move(sender)};
}

base::Result<std::string> Dispatcher::Do(const base::Context& ctx, std::string_view payload) const {
  auto doc = base::JsonDoc::Parse(payload);
  if (!doc || !doc->root().is_object()) return base::Fail(base::Error::New("event is not a JSON object"));
  // The element points into doc, so doc must live until the handler returns. The typed events own
  // their strings, and a handler may keep a copy of one.
  element root = doc->root();
  // Checked before the type, because an encrypted envelope shows no event type and would otherwise
  // be dropped quietly as an event without a handler.
  if (base::Member(root, "encrypt"))
    return base::Fail(base::Error::New("encrypted event; the app has an encryption key set, remove it"));
  std::string type = header(root).eventType;
  if (type == kMessageReceive) {
    if (onMessage_)
      if (auto err = onMessage_(ctx, messageEvent(root))) return base::Fail(err);
    return std::string();
  }
  if (type == kMessageRead) {
    if (onRead_)
      if (auto err = onRead_(ctx, readEvent(root))) return base::Fail(err);
    return std::string();
  }
  if (type == kCardAction) {
    // A card action needs a JSON answer even when nobody handles it, so this gives an empty object
    // where the other events give an empty string.
    if (!onCard_) return CardActionResponse{}.JSON();
    auto r = onCard_(ctx, cardEvent(root));
    if (!r) return base::Fail(r.error());
    return r->JSON();
  }
  report_.Debug(ctx, {"no handler for ", type});
  return std::string();
}

}  // namespace openplatform
