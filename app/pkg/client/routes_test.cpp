/*
 * Pins the resolved route table to exact counts and positions, then calls the typed client methods
 * against a fake host over a socket. The host records each request, so the tests can compare the
 * encoded target and body that were really sent, and On swaps in a reply for one operation.
 * Together they follow a call from its row through binding and sending to the checks on the
 * answer.
 */
#include "app/pkg/client/routes.h"

#include <gtest/gtest.h>

#include <set>

#include "api/common/types.h"
#include "api/data/devices.h"
#include "api/data/sessions.h"
#include "testing/fakehost/fakehost.h"

using fakehost::Reply;

namespace client {
namespace {

TEST(Init, ResolvesEveryLookUpInOrder) {
  // The route table has to be set up before the client looks names up in it.
  routes::Init();
  Init();
  Init();  // a second call changes nothing
  const auto& rows = Resolved();
  // The 7 automation names plus the 207 in kRest. Organization-setting rows collected by Init are
  // not part of it, so the number changes only with those two tables.
  ASSERT_EQ(rows.size(), 214u);
  std::set<std::string> names;
  std::map<std::string, int> perService;
  for (const auto& op : rows) {
    names.insert(op.Name);
    ++perService[op.Service];
    // Catches a row filed under the wrong service.
    EXPECT_TRUE(op.Path.starts_with("/" + op.Service + "/v1/")) << op.Service << "." << op.Name;
  }
  EXPECT_EQ(names.size(), 211u);  // DeleteAgent, PauseAgent, ResumeAgent in agent and in sessions
  EXPECT_EQ(perService.size(), 18u);
  EXPECT_EQ(perService["session"], 31);
  EXPECT_EQ(perService["project"], 28);
  // Automation first, then the rest in the table's order.
  EXPECT_EQ(rows[0].Service + "." + rows[0].Name, "automation.CreateAutomation");
  EXPECT_EQ(rows[6].Service + "." + rows[6].Name, "automation.ListAutomationRuns");
  EXPECT_EQ(rows[7].Service + "." + rows[7].Name, "agent.CreateAgent");
  EXPECT_EQ(rows[213].Service + "." + rows[213].Name, "webhooks.ListObjectEvents");

  const auto& orgs = OrgSettingOps();
  // Only services with the list, set and reset operations together get an entry.
  ASSERT_EQ(orgs.size(), 3u);
  EXPECT_EQ(orgs[0].list.Service, "chat");
  EXPECT_EQ(orgs[1].set.Service, "memory");
  EXPECT_EQ(orgs[2].reset.Service + "." + orgs[2].reset.Name, "project.ResetOrgSetting");

  EXPECT_EQ(typedRow("sessions", "SendSessionOp").Path, "/sessions/v1/ops");
  EXPECT_EQ(typedRow("devices", "ListTree").Method, "GET");
}

TEST(RouteDeathTest, AMissingRowStopsTheProgram) {
  // In this style the child process runs the test program anew up to the death statement, which
  // avoids forking while other threads may hold locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Built by hand, so this overload is tested without the global table.
  routes::ServiceRoutes plugin{"plugin", "/plugin/v1/", {}};
  routes::Op self;
  self.Service = "plugin";
  self.Name = "GetPluginSelf";
  self.Method = "GET";
  self.Path = "/plugin/v1/self";
  plugin.Ops.push_back(self);
  EXPECT_EQ(route(plugin, "GetPluginSelf").Path, "/plugin/v1/self");
  // Only the case of one letter differs, which shows that names match exactly. The anchors demand
  // that this line is all that standard error holds.
  EXPECT_EXIT(route(plugin, "GetPluginself"), ::testing::ExitedWithCode(2),
              "^client: the route table has no plugin\\.GetPluginself\n$");
  EXPECT_EXIT(route("nowhere", "Nothing"), ::testing::ExitedWithCode(2),
              "client: the route table has no nowhere\\.Nothing");
}

// The order of the members matters: the client takes its socket path from the host, so the host is
// built first and destroyed last.
class TypedTest : public ::testing::Test {
 protected:
  fakehost::FakeHost host;  // also runs the start-up of the tables
  base::Context ctx = base::Context::Background();
  Client c = Client::NewSocket(host.SocketPath(), "t");
};

TEST_F(TypedTest, MessagePagesSendOnlyWhatIsAboveZero) {
  struct Case {
    std::function<base::Result<api::ListSessionCopyMessagesResult>()> call;
    std::string target;
  };
  // A zero for after, before or limit is left out of the query instead of being sent as 0. The
  // slash in "S/1" becomes %2F, so the id stays one path segment. Whole targets are compared, so
  // the order of the parameters is fixed as well.
  const Case cases[] = {
      {[&] { return c.ListSessionCopyMessages(ctx, "S/1", 0, 0); }, "/sessions/v1/copies/S%2F1/messages"},
      {[&] { return c.ListSessionCopyMessages(ctx, "s", 10, 200); },
       "/sessions/v1/copies/s/messages?after=10&limit=200"},
      {[&] { return c.LatestSessionCopyMessages(ctx, "s", 1); }, "/sessions/v1/copies/s/messages?latest=true&limit=1"},
      {[&] { return c.LatestSessionCopyMessages(ctx, "s", 0); }, "/sessions/v1/copies/s/messages?latest=true"},
      {[&] { return c.LatestSessionCopyMessages(ctx, "s", 1, 454); },
       "/sessions/v1/copies/s/messages?before=454&latest=true&limit=1"},
  };
  for (const auto& tc : cases) {
    auto res = tc.call();
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(host.Requests().back().target, tc.target);
  }
}

TEST_F(TypedTest, ReadsDecodeAndCheckTheirResults) {
  auto copy = [&] {
    api::GetSessionCopyRequest req;
    req.session = "s 1";
    return c.GetSessionCopy(ctx, req);
  }();
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ(copy->GetSession()->title, "Session s 1");
  // A space in the path is written as %20, not as a plus sign.
  EXPECT_EQ(host.Requests().back().target, "/sessions/v1/copies/s%201");

  // The device has an id but no name, two levels down, so the path in the error must carry both
  // the list index and the nested member.
  host.On("devices", "ListTree", Reply::Json(R"({"devices":[{"device":{"id":"d"},"sessions":[],"statuses":[]}]})"));
  auto tree = c.ListTree(ctx, {});
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().Text(),
            "client: device unavailable: malformed success response: missing required field devices[0].device.name");
}

TEST_F(TypedTest, ABadRequestFailsBeforeAnythingIsSent) {
  auto op = c.GetSessionOp(ctx, {});
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().Text(), "client: GetSessionOp needs id");

  // Leaves write_meta out altogether; further down it is present with an empty command id. Both
  // must give the same error.
  api::SendSessionOpRequest noMeta;
  noMeta.kind = api::SessionOpKind::INPUT;
  auto sent = c.SendSessionOp(ctx, noMeta);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(ErrCommandIDRequired()));
  EXPECT_EQ(sent.error().Text(), "client: write request requires command_id");

  noMeta.write_meta.emplace();  // present, but its command id empty
  EXPECT_TRUE(c.SendSessionOp(ctx, noMeta).error().Is(ErrCommandIDRequired()));
  // Covers all the calls above: each was refused before it reached the socket.
  EXPECT_TRUE(host.Requests().empty());
}

TEST_F(TypedTest, AWriteChecksItsReceipt) {
  api::SendSessionOpRequest req;
  req.write_meta.emplace().command_id = "c1";
  req.id = "op_1";
  req.kind = api::SessionOpKind::INPUT;
  req.session_id = "s";
  req.text = "hi";
  // The host's standard reply echoes the command id, so the receipt passes.
  auto ok = c.SendSessionOp(ctx, req);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->GetReceipt()->outcome, api::WriteOutcome::APPLIED);
  // The enum travels as its number, here 2 for INPUT.
  EXPECT_EQ(host.Requests().back().body,
            R"({"write_meta":{"command_id":"c1"},"id":"op_1","kind":2,"session_id":"s","text":"hi"})");

  // The host did the write, but its receipt names another command: reported as failed.
  host.On("sessions", "SendSessionOp", [](const fakehost::Request&) {
    // The op is complete, because required members are checked before the receipt and a gap there
    // would hide the mismatch. Only the command id, c2 against c1, is wrong.
    return Reply::Json(R"({"op":{"id":"op_1","session_id":"s","seq":1,"kind":2,"state":1,"requester":"r","owner":"o",)"
                       R"("device":"d","created_at":"c","updated_at":"u","expires_at":"e","version":1},)"
                       R"("receipt":{"command_id":"c2","outcome":1,"recorded_at":"t"}})");
  });
  auto bad = c.SendSessionOp(ctx, req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "client: device unavailable: malformed success response: receipt command_id \"c2\" "
            "does not match request \"c1\"");
}

}  // namespace
}  // namespace client
