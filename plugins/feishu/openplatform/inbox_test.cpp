// The inbox through the long connection: what is acknowledged when, the journal, the order in
// which messages are handled, and button presses beside them.
#include "plugins/feishu/openplatform/inbox.h"

#include <gtest/gtest.h>

#include "plugins/feishu/openplatform/longconn_test.h"

namespace openplatform {
namespace {

// The inbox is met through the long connection that feeds it.
using InboxTest = LongConnTest;

TEST_F(InboxTest, AMessageIsAcknowledgedOnceJournalledNotOnceHandled) {
  dispatcher->OnMessageReceive(gate.handler());
  start();
  ASSERT_TRUE(fake.WaitConnections(1));
  auto seq = fake.PushEvent(messageEvent("om_1"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  auto ack = fake.WaitAck(seq);
  ASSERT_TRUE(ack) << "while the handler runs";
  EXPECT_EQ(ack->seqID, seq);
  EXPECT_EQ(ack->logID, seq * 10 + 7);
  EXPECT_EQ(ack->service, 77);
  EXPECT_EQ(ack->method, kMethodData);
  EXPECT_EQ(ack->Header("type"), "event");
  EXPECT_EQ(ack->Header("trace_id"), "trace_" + std::to_string(seq));
  EXPECT_FALSE(ack->Header("biz_rt").empty());
  auto a = readAck(*ack);
  EXPECT_EQ(a.code, 200);
  EXPECT_FALSE(a.data);
  gate.release.Send();
}

TEST_F(InboxTest, TheJournalKeepsEachMessageOnceAndRefusesWhatItCannotHold) {
  dispatcher->OnMessageReceive(gate.handler());
  auto o = options();
  o.inbox.journal = std::make_shared<MemoryJournal>(2);
  start(std::move(o));
  ASSERT_TRUE(fake.WaitConnections(1));

  auto first = fake.PushEvent(messageEvent("om_1"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));  // om_1 stays in the journal meanwhile
  auto again = fake.PushEvent(messageEvent("om_1"));            // a delivery again: acknowledged, not kept
  auto second = fake.PushEvent(messageEvent("om_2"));
  auto refused = fake.PushEvent(messageEvent("om_3"));
  for (auto seq : {first, again, second}) ASSERT_TRUE(fake.WaitAck(seq));
  ASSERT_TRUE(testsupport::Eventually("the warning", [&] { return warnings->Has("the journal is full"); }));
  EXPECT_FALSE(fake.WaitAck(refused, 100ms)) << "no acknowledgement: Feishu delivers it again";
  gate.release.Send();
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  gate.release.Send();

  // Feishu's delivery again finds room, and is handled after the others.
  auto later = fake.PushEvent(messageEvent("om_3"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  gate.release.Send();
  ASSERT_TRUE(fake.WaitAck(later));
  EXPECT_EQ(gate.Got(), (std::vector<std::string>{"om_1", "om_2", "om_3"}));
}

TEST_F(InboxTest, WhatARunCutShortLeftIsHandledFirstByTheNext) {
  auto journal = std::make_shared<MemoryJournal>();
  dispatcher->OnMessageReceive(gate.handler());
  auto o = options();
  o.inbox.journal = journal;
  start(o);
  ASSERT_TRUE(fake.WaitConnections(1));
  auto one = fake.PushEvent(messageEvent("om_1"));
  auto two = fake.PushEvent(messageEvent("om_2"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  ASSERT_TRUE(fake.WaitAck(one));
  ASSERT_TRUE(fake.WaitAck(two));
  stop();  // om_1's handler is cut short, om_2 never started
  tasks.Wait();
  EXPECT_EQ(journal->Pending().size(), 2u);

  start(o);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
    gate.release.Send();
  }
  ASSERT_TRUE(fake.WaitConnections(2));
  fake.PushEvent(messageEvent("om_3"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  gate.release.Send();
  EXPECT_EQ(gate.Got(), (std::vector<std::string>{"om_1", "om_1", "om_2", "om_3"}));
  EXPECT_TRUE(testsupport::Eventually("all done", [&] { return journal->Pending().empty(); }));
}

// A handler that cannot take an event yet (its state unreadable, say) leaves it at the head of the
// journal: it is offered again after a while, nothing behind it overtakes it, and once the handler
// takes it, the rest follow in order.
TEST_F(InboxTest, AnEventItsHandlerCannotTakeYetStaysAtTheHeadAndIsOfferedAgain) {
  std::atomic<bool> ready{false};
  std::mutex tm;
  std::vector<std::string> tries;
  auto tried = [&] {
    std::lock_guard l(tm);
    return tries;
  };
  dispatcher->OnMessageReceive([&](const base::Context&, const MessageReceiveEvent& e) {
    {
      std::lock_guard l(tm);
      tries.push_back(e.message.messageID);
    }
    return ready ? base::Error() : base::Error::Wrap("state.json", NotYet());
  });
  auto journal = std::make_shared<MemoryJournal>();
  auto o = options();
  o.inbox.journal = journal;
  o.inbox.again = 20ms;
  start(o);
  ASSERT_TRUE(fake.WaitConnections(1));
  for (const char* id : {"om_1", "om_2", "om_3"}) ASSERT_TRUE(fake.WaitAck(fake.PushEvent(messageEvent(id))));
  ASSERT_TRUE(testsupport::Eventually("om_1 offered again", [&] { return tried().size() >= 3; }));
  for (const auto& id : tried()) EXPECT_EQ(id, "om_1");
  EXPECT_EQ(journal->Pending().size(), 3u);

  ready = true;
  ASSERT_TRUE(testsupport::Eventually("all handled", [&] { return journal->Pending().empty(); }));
  auto all = tried();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()), (std::vector<std::string>{"om_1", "om_2", "om_3"}));
  std::lock_guard l(warnings->m);
  EXPECT_EQ(std::count_if(warnings->lines.begin(), warnings->lines.end(),
                          [](const std::string& w) { return w.starts_with("an event waits to be handled"); }),
            1)
      << "said once, not at every try";
}

TEST_F(InboxTest, MessagesAreHandledOneAtATimeInArrivalOrderAcrossAReconnection) {
  std::atomic<bool> ctxAlive{false};
  dispatcher->OnMessageReceive([&, h = gate.handler()](const base::Context& ctx, const MessageReceiveEvent& e) {
    auto err = h(ctx, e);
    ctxAlive = !ctx.Done();
    return err;
  });
  start(clock);
  ASSERT_TRUE(fake.WaitConnections(1));
  auto first = fake.PushEvent(messageEvent("om_1"));
  auto second = fake.PushEvent(messageEvent("om_2"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  EXPECT_EQ(base::Select(base::Context::Background(), {&gate.entered}, 100ms), base::kSelectTimeout)
      << "the second waits for the first";
  EXPECT_EQ(gate.Got(), std::vector<std::string>{"om_1"});

  // The connection is replaced while the first is handled: the queue and its worker live on.
  fake.Drop();
  ASSERT_TRUE(reconnected(2));
  auto third = fake.PushEvent(messageEvent("om_3"));
  for (int i = 0; i < 2; ++i) {
    gate.release.Send();
    ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  }
  gate.release.Send();
  ASSERT_TRUE(fake.WaitAck(third));
  EXPECT_EQ(gate.Got(), (std::vector<std::string>{"om_1", "om_2", "om_3"}));
  EXPECT_TRUE(ctxAlive);
  (void)first;
  (void)second;  // acknowledged, if at all, on the connection that is gone

  // The run's end ends a waiting handler, and Start returns only after it.
  fake.PushEvent(messageEvent("om_4"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  stop();
  tasks.Wait();
  EXPECT_FALSE(ctxAlive);
  EXPECT_TRUE(result.ok()) << result.Text();
}

TEST_F(InboxTest, ButtonPressesRunBesideMessagesAFewAtATime) {
  dispatcher->OnMessageReceive(gate.handler());
  std::atomic<int> running{0};
  base::Signal pressed, go;
  dispatcher->OnCardAction([&](const base::Context& ctx, const CardActionEvent&) -> base::Result<CardActionResponse> {
    ++running;
    pressed.Send();
    base::Select(ctx, {&go});
    return CardActionResponse{};
  });
  auto o = options();
  o.inbox.presses = 1;
  start(std::move(o));
  ASSERT_TRUE(fake.WaitConnections(1));

  fake.PushEvent(messageEvent("om_1"));
  ASSERT_TRUE(gate.entered.Wait(base::Context::Background()));
  auto first = fake.PushEvent(kPress, PushOptions{"card", 1, {}});
  ASSERT_TRUE(pressed.Wait(base::Context::Background())) << "a press does not wait for the message";
  auto second = fake.PushEvent(kPress, PushOptions{"card", 1, {}});
  EXPECT_FALSE(fake.WaitAck(second, 100ms)) << "one press at a time: the second is left unanswered";
  EXPECT_EQ(running, 1);
  go.Send();
  ASSERT_TRUE(fake.WaitAck(first));
  gate.release.Send();
  stop();
  tasks.Wait();
}

}  // namespace
}  // namespace openplatform
