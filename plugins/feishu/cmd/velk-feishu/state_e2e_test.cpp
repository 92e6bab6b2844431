// The real velk-feishu binary under the fake host and the fake Feishu, on a state folder that goes
// wrong under it: state.json unreadable while it runs, its lock file removed, state.json that cannot
// be written across a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "api/data/sessions.h"
#include "base/json.h"
#include "testing/e2e/conversation.h"
#include "testing/e2e/events.h"
#include "testing/e2e/plugin.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class StateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.SetSetting("app_id", "cli_app");
    host.SetSetting("app_secret", "secret-xyz");
  }

  std::unique_ptr<e2e::Plugin> start() {
    return e2e::Bridged(VELK_FEISHU_BINARY, host.SocketPath(), feishu.BaseURL());
  }

  std::string dir() const { return host.Self().state_dir; }

  // statusFrom tells whether a status line from the n-th one on contains part.
  bool statusFrom(std::size_t n, const std::string& part) {
    auto all = host.Statuses();
    for (std::size_t i = n; i < all.size(); ++i)
      if (all[i].find(part) != std::string::npos) return true;
    return false;
  }

  // bind pairs ou_me with the code the status line shows.
  void bind(e2e::Plugin& p) {
    std::smatch m;
    std::string status;
    ASSERT_TRUE(testsupport::Eventually("a pairing code", [&] {
      auto all = host.Statuses();
      if (all.empty()) return false;
      status = all.back();
      return std::regex_search(status, m, std::regex("发送 ([A-Z0-9]{4}-[A-Z0-9]{4})"));
    }, 20s)) << p.Log();
    ASSERT_TRUE(feishu.WaitConnections(1)) << p.Log();
    const std::string code = m[1].str();
    feishu.PushEvent(e2e::MessageEvent("ou_me", "om_code", code));
    ASSERT_TRUE(testsupport::Eventually("bound", [&] { return statusFrom(0, "已绑定飞书用户"); })) << p.Log();
  }

  // send sends the bound person's messages and waits until Feishu has every acknowledgement.
  std::vector<std::string> send(const std::string& prefix, int n) {
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) {
      texts.push_back(prefix + " " + std::to_string(i));
      auto seq = feishu.PushEvent(e2e::MessageEvent("ou_me", "om_" + prefix + std::to_string(i), texts.back()));
      EXPECT_TRUE(feishu.WaitAck(seq)) << texts.back();
    }
    return texts;
  }

  // The texts the host's INPUT operations carried, each once, in the order they first arrived.
  std::vector<std::string> inputs() const {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto& r : host.Requests("sessions", "SendSessionOp"))
      if (auto t = r.Decode<api::SendSessionOpRequest>().GetText(); seen.insert(t).second) out.push_back(t);
    return out;
  }

  fakehost::FakeHost host;
  fakefeishu::FakeFeishu feishu;
};

// state.json overwritten with bytes that are no JSON while the plugin runs: the person's messages
// are acknowledged and kept, the status line says why nothing moves, and once the file is mended they
// reach the host in the order sent.
TEST_F(StateFolderTest, MessagesSentWhileTheStateCannotBeReadArriveOnceItReadsAgain) {
  auto p = start();
  bind(*p);
  const std::string file = dir() + "/state.json";
  const std::string good = slurp(file);
  ASSERT_FALSE(good.empty());
  put(file, "{\"Binding\": not json");

  auto want = send("broken", 3);
  ASSERT_TRUE(testsupport::Eventually("the status names it", [&] {
    return statusFrom(0, "状态无法读取 (state cannot be read): state.json");
  })) << testing::PrintToString(host.Statuses());
  EXPECT_TRUE(testsupport::Never("a message at the host", [&] { return !inputs().empty(); }, 500ms));

  put(file, good);
  ASSERT_TRUE(testsupport::Eventually("every message at the host", [&] { return inputs().size() >= want.size(); }))
      << p->Log();
  EXPECT_EQ(inputs(), want);
  EXPECT_TRUE(testsupport::Eventually("the bound status again", [&] {
    return host.Statuses().back().starts_with("已绑定飞书用户");
  }));
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0);
}

// state.json that cannot be read when a pass starts: nothing runs, and the status line says why in
// place of the last run's line, once while the supervisor tries again every 5 s.
TEST_F(StateFolderTest, AStateThatCannotBeReadWhenThePassStartsIsSaidInTheStatusLine) {
  fs::create_directories(dir());
  put(dir() + "/state.json", "{\"Binding\": not json");
  auto p = start();
  const std::string line = "状态无法读取 (state cannot be read): state.json";
  ASSERT_TRUE(testsupport::Eventually("the status names it", [&] { return statusFrom(0, line); }))
      << p->Log();
  ASSERT_TRUE(p->WaitLog("msg=\"velk-feishu did not run\"", 20s, 2)) << p->Log();
  auto all = host.Statuses();
  EXPECT_EQ(std::ranges::count_if(all, [&](const std::string& s) { return s.starts_with(line); }), 1)
      << testing::PrintToString(all);

  fs::remove(dir() + "/state.json");
  ASSERT_TRUE(testsupport::Eventually("the pairing prompt", [&] { return statusFrom(all.size(), "未绑定"); }, 20s))
      << p->Log();
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0);
}

// The lock file removed under a running plugin: a second plugin on the folder still does not run,
// and every message goes through the first, once and in order.
TEST_F(StateFolderTest, ASecondPluginDoesNotRunWhenTheLockFileWasRemoved) {
  auto first = start();
  bind(*first);
  ASSERT_TRUE(fs::remove(dir() + "/lock"));
  const std::size_t connections = feishu.Connections();
  auto second = start();
  ASSERT_TRUE(second->WaitLog("velk-feishu did not run")) << second->Log();
  EXPECT_NE(second->Log().find("another velk-feishu holds this state directory"), std::string::npos);

  auto want = send("meanwhile", 10);
  ASSERT_TRUE(testsupport::Eventually("every message at the host", [&] { return inputs().size() >= want.size(); }))
      << first->Log();
  EXPECT_EQ(inputs(), want);
  EXPECT_EQ(second->Log().find("velk-feishu runs"), std::string::npos) << second->Log();
  EXPECT_EQ(feishu.Connections(), connections) << "the second opened no long connection";
  second->CloseInput();
  EXPECT_EQ(second->Wait(), 0);
  first->CloseInput();
  EXPECT_EQ(first->Wait(), 0);
}

// state.json cannot be written (its temporary file's name taken by a folder, which even root cannot
// write over): a reply posted before anyone knew is not posted again by the next run, which tests
// the folder first; once writes work, the reply goes out once more under its first key, recorded.
TEST_F(StateFolderTest, AReplyWhoseRecordFailedIsNotPostedAgainAfterARestart) {
  e2e::Conversation conversation(host);
  auto p = start();
  bind(*p);
  ASSERT_TRUE(host.WaitStreams(1));
  fs::create_directories(dir() + "/state.json.new/keep");

  const std::string text = "reply 5c1e";
  auto posts = [&] {
    std::vector<std::string> uuids;
    for (auto& c : feishu.Calls("create"))
      if (c.body.find(text) != std::string::npos)
        uuids.push_back(base::MemberString(base::JsonDoc::Parse(c.body)->root(), "uuid"));
    return uuids;
  };
  conversation.reply("m1", text);
  host.Push(R"({"status":1})");  // any event wakes the follow loop
  ASSERT_TRUE(testsupport::Eventually("the record failed", [&] { return statusFrom(0, "状态无法保存"); }))
      << p->Log();
  ASSERT_EQ(posts().size(), 1u) << "this run's writes had worked until then";
  p->CloseInput();
  ASSERT_EQ(p->Wait(), 0);

  const std::size_t before = host.Statuses().size();
  p = start();
  ASSERT_TRUE(testsupport::Eventually("the next run finds the folder unwritable", [&] {
    host.Push(R"({"status":2})");
    return statusFrom(before, "状态无法保存 (state cannot be saved): state.json");
  })) << p->Log();
  EXPECT_TRUE(testsupport::Never("the reply posted again", [&] { return posts().size() > 1; }, 500ms));

  fs::remove_all(dir() + "/state.json.new");
  ASSERT_TRUE(testsupport::Eventually("posted and recorded", [&] {
    host.Push(R"({"status":3})");
    return slurp(dir() + "/state.json").find("\"m1\"") != std::string::npos;
  })) << p->Log();
  auto uuids = posts();
  ASSERT_EQ(uuids.size(), 2u);
  EXPECT_EQ(uuids[0], uuids[1]) << "the same key: Feishu keeps the first";
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
