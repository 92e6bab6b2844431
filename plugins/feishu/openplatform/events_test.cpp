/*
 * Feeds the dispatcher literal envelopes and checks the typed events its handlers receive, the
 * answers it gives back and what Look reports before handling. The handlers copy their event into
 * a local variable, so the fields can be examined after Do has returned. No network or fake server
 * is involved.
 */
#include "plugins/feishu/openplatform/events.h"

#include <gtest/gtest.h>

namespace openplatform {
namespace {

// The sender has no user_id and the message no thread or parent, so this also runs the path where
// absent members are read. The message test and the refusal test both use it.
const char* kMessage = R"({"schema":"2.0","header":{"event_id":"e1","event_type":"im.message.receive_v1",
  "tenant_key":"tk","app_id":"cli"},"event":{"sender":{"sender_id":{"open_id":"ou_1","union_id":"on_1"},
  "sender_type":"user"},"message":{"message_id":"om_1","chat_id":"oc_1","chat_type":"p2p","message_type":"text",
  "content":"{\"text\":\"hi\"}","mentions":[{"key":"@_user_1","id":{"open_id":"ou_2"},"name":"Li"}]}}})";

TEST(Dispatcher, MessageEvent) {
  MessageReceiveEvent got;
  Dispatcher d;
  d.OnMessageReceive([&](const base::Context&, const MessageReceiveEvent& e) {
    got = e;
    return base::Error();
  });
  EXPECT_TRUE(d.AnswerFirst(kMessage));
  EXPECT_EQ(d.Look(kMessage).key, "m:om_1") << "a delivery again is known by its message";
  // A read receipt has no message id of its own to serve as a key, so its event id is taken.
  EXPECT_EQ(d.Look(R"({"header":{"event_id":"e2","event_type":"im.message.message_read_v1"}})").key, "e:e2");
  EXPECT_EQ(d.Look("not json").key, "");
  EXPECT_EQ(d.Look(kMessage).sender, "ou_1");
  // This envelope has no event id, so it would give an empty key; only the sender is checked.
  EXPECT_EQ(d.Look(R"({"header":{"event_type":"im.message.message_read_v1"},"event":{"reader":{"reader_id":)"
                   R"({"open_id":"ou_r"}}}})")
                .sender,
            "ou_r")
      << "a receipt comes from its reader";
  auto r = d.Do(base::Context::Background(), kMessage);
  ASSERT_TRUE(r) << r.error().Text();
  // A message has no answer to send back, so success is an empty string and not an empty object.
  EXPECT_EQ(*r, "");
  EXPECT_EQ(got.header.tenantKey, "tk");
  EXPECT_EQ(got.sender.senderID.openID, "ou_1");
  EXPECT_EQ(got.sender.senderType, "user");
  EXPECT_EQ(got.message.messageID, "om_1");
  // Reading the envelope removes one layer of escaping, and what remains is itself a JSON text for
  // the handler to parse.
  EXPECT_EQ(got.message.content, R"({"text":"hi"})");
  ASSERT_EQ(got.message.mentions.size(), 1u);
  EXPECT_EQ(got.message.mentions[0].name, "Li");
  EXPECT_EQ(got.message.mentions[0].id.openID, "ou_2");
}

TEST(Dispatcher, ReadReceiptWithAndWithoutReader) {
  std::vector<MessageReadEvent> got;
  Dispatcher d;
  d.OnMessageRead([&](const base::Context&, const MessageReadEvent& e) {
    got.push_back(e);
    return base::Error();
  });
  ASSERT_TRUE(d.Do(base::Context::Background(),
                   R"({"header":{"event_type":"im.message.message_read_v1"},"event":{"reader":{"reader_id":
                   {"open_id":"ou_r"},"read_time":"1"},"message_id_list":["om_1","om_2"]}})"));
  // An event object without a reader still reaches the handler, which gets an absent optional.
  ASSERT_TRUE(d.Do(base::Context::Background(), R"({"header":{"event_type":"im.message.message_read_v1"},"event":{}})"));
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].reader && got[0].reader->readerID);
  EXPECT_EQ(got[0].reader->readerID->openID, "ou_r");
  EXPECT_EQ(got[0].messageIDList, (std::vector<std::string>{"om_1", "om_2"}));
  EXPECT_FALSE(got[1].reader);
}

TEST(Dispatcher, CardActionAnswers) {
  const char* press = R"({"schema":"2.0","header":{"event_type":"card.action.trigger"},"event":{"operator":
    {"open_id":"ou_1"},"action":{"value":{"k":"key","c":2},"tag":"button"},"context":{"open_message_id":"om_9"}}})";
  std::optional<CardActionEvent> got;
  Dispatcher d;
  EXPECT_FALSE(d.AnswerFirst(press));
  // This must run before the handler is registered below, as the same dispatcher is used for both
  // cases.
  EXPECT_EQ(d.Do(base::Context::Background(), press).value(), "{}");  // no handler: still an answer
  d.OnCardAction([&](const base::Context&, const CardActionEvent& e) -> base::Result<CardActionResponse> {
    got = e;
    return CardActionResponse{Toast{"info", "已收到 <ok>"}};
  });
  // Angle brackets are escaped in the answer, while the Chinese text stays as it is in UTF-8.
  EXPECT_EQ(d.Do(base::Context::Background(), press).value(),
            R"({"toast":{"type":"info","content":"已收到 \u003cok\u003e"}})");
  ASSERT_TRUE(got && got->operator_ && got->action);
  EXPECT_EQ(got->operator_->openID, "ou_1");
  // The button's value comes back as compact JSON with its members in their order and the number
  // still a number.
  EXPECT_EQ(got->action->valueJSON, R"({"k":"key","c":2})");
  EXPECT_EQ(got->openMessageID, "om_9");
}

TEST(Dispatcher, Refusals) {
  Dispatcher d;
  EXPECT_FALSE(d.Do(base::Context::Background(), "not json"));
  // The envelope has neither header nor event; the encrypt member alone must lead to the error
  // that names the cause.
  auto enc = d.Do(base::Context::Background(), R"({"encrypt":"abc"})");
  ASSERT_FALSE(enc);
  EXPECT_NE(enc.error().Text().find("encryption key"), std::string::npos);
  // An event nobody handles is taken, so Feishu does not push it again.
  EXPECT_TRUE(d.Do(base::Context::Background(), R"({"header":{"event_type":"im.chat.updated_v1"}})"));
  // The same message that succeeds in the first test fails here, since the handler's error becomes
  // the result of Do.
  d.OnMessageReceive([](const base::Context&, const MessageReceiveEvent&) { return base::Error::New("boom"); });
  EXPECT_FALSE(d.Do(base::Context::Background(), kMessage));
}

}  // namespace
}  // namespace openplatform
