/*
 * Builds the JSON of a received message event by hand, with the message content written first as a
 * document of its own and then set into the event as a string.
 */
#include "testing/e2e/events.h"

#include "base/json.h"

namespace e2e {

std::string MessageEvent(const std::optional<std::string>& openID, const std::string& messageID,
                         const std::string& text, const std::string& kind, const std::string& chat) {
  base::JsonWriter content;
  if (kind == "text")
    content.BeginObject().Key("text").String(text).EndObject();
  else
    content.BeginObject().Key("image_key").String("img").EndObject();
  base::JsonWriter w;
  w.BeginObject().Key("schema").String("2.0");
  w.Key("header").BeginObject().Key("event_type").String("im.message.receive_v1").Key("tenant_key").String("tk");
  w.EndObject();
  w.Key("event").BeginObject();
  w.Key("sender").BeginObject().Key("sender_id").BeginObject();
  // The sender_id object is written even without an open_id, so it is then empty.
  if (openID) w.Key("open_id").String(*openID);
  w.EndObject();
  w.Key("sender_type").String("user").Key("tenant_key").String("tk").EndObject();
  w.Key("message").BeginObject().Key("message_id").String(messageID).Key("chat_id").String("oc_1");
  // The content goes in through String, so its quotes are escaped and a reader has to parse it a
  // second time.
  w.Key("chat_type").String(chat).Key("message_type").String(kind).Key("content").String(content.str());
  w.EndObject().EndObject().EndObject();
  return w.take();
}

}  // namespace e2e
