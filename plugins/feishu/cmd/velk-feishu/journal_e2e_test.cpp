// The inbox journal under the real binary, the fakes and a real file system: a torn tail on a full
// disk, and files and links in its place that are no journal at all.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "api/data/session.h"
#include "base/file.h"
#include "base/json.h"
#include "plugins/feishu/journal.h"
#include "plugins/feishu/store.h"
#include "testing/e2e/events.h"
#include "testing/e2e/pairing.h"
#include "testing/e2e/plugin.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"
#include "testing/support/support.h"
#include "testing/support/tempdir.h"

// Under the sanitizers the plugin's memory is theirs to count and its reads several times slower:
// there the noise is smaller and the peak goes unchecked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEASURES_MEMORY 0
#else
#define MEASURES_MEMORY 1
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A record of the journal as an earlier run left it.
std::string entry(std::uint64_t id, const std::string& messageID, const std::string& text) {
  return feishu::journalRecord('+', id, "m:" + messageID, e2e::MessageEvent("ou_me", messageID, text));
}

// The peak resident memory of a process, in bytes.
std::size_t peakMemory(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

class JournalE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.SetSetting("app_id", "cli_app");
    host.SetSetting("app_secret", "secret-xyz");
  }

  std::unique_ptr<e2e::Plugin> start() {
    return e2e::Bridged(VELK_FEISHU_BINARY, host.SocketPath(), feishu.BaseURL() + "/");
  }

  std::string dir() { return host.Self().state_dir; }
  std::string journal() { return dir() + "/inbox.journal"; }

  // bound writes the state of a binding of ou_me, as pairing leaves it.
  void bound() {
    ASSERT_FALSE(base::MakeDirs(dir(), 0700));
    feishu::State st(dir());
    ASSERT_FALSE(st.Update([](feishu::Data& d) {
      d.Binding = feishu::Binding{"cli_app", "tk", "ou_me", "oc_1", "", base::Stamp{}};
      d.Epoch = 1;
    }));
  }

  // slowSecretary has the host answer where the secretary is only once the flag it gives is cleared
  // (or after 20 s), so that the journal keeps what arrives meanwhile. The flag outlives the test
  // for the host's last calls.
  std::shared_ptr<std::atomic<bool>> slowSecretary() {
    auto hold = std::make_shared<std::atomic<bool>>(true);
    host.On("devices", "GetAccountSecretary", [hold](const fakehost::Request&) {
      for (int i = 0; *hold && i < 400; ++i) std::this_thread::sleep_for(50ms);
      api::GetAccountSecretaryResult sec;
      sec.host = "dev-1";
      sec.online = true;
      sec.session = "sec-1";
      return fakehost::Reply::Of(sec);
    });
    return hold;
  }

  std::string waitStatus(const std::string& part, std::chrono::milliseconds limit = 20s) {
    return e2e::StatusWith(host, part, limit);
  }

  // The texts the host's INPUT operations carried, each once, in the order they first arrived.
  std::vector<std::string> inputs() {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto& r : host.Requests("sessions", "SendSessionOp"))
      if (auto t = r.Decode<api::SendSessionOpRequest>().GetText(); seen.insert(t).second) out.push_back(t);
    return out;
  }
  ::testing::AssertionResult waitInputs(std::size_t n, std::chrono::milliseconds limit = 20s) {
    return testsupport::Eventually("messages at the host", [&] { return inputs().size() >= n; }, limit);
  }

  fakehost::FakeHost host;
  fakefeishu::FakeFeishu feishu;
};

// A tmpfs of its own, filled to the last page, as the state folder.
class FullDiskTest : public JournalE2ETest {
 protected:
  void SetUp() override {
    JournalE2ETest::SetUp();
    if (::mount("tmpfs", mount_.Path().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
      GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno)
                   << "); run as root to test a full disk";
    mounted_ = true;
    api::PluginSelf self = host.Self();
    self.state_dir = mount_.Path();
    host.SetSelf(self);
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_.Path().c_str(), MNT_DETACH);
  }
  void fill() {
    std::ofstream out(dir() + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }

  testsupport::TempDir mount_{"journal_e2e_tmpfs"};
  bool mounted_ = false;
};

// A torn record at the end of the journal, and the folder too full to move it aside or write the
// journal anew: the journal is cut back to its last record, new messages follow it, and after a
// kill every message reaches the host once, in order.
TEST_F(FullDiskTest, MessagesAfterATornTailOnAFullDiskSurviveARestart) {
  bound();
  std::string torn = entry(2, "om_torn", "torn by a crash, never acknowledged");
  torn.resize(torn.size() / 2);
  const std::string kept = entry(1, "om_1", "one");
  { std::ofstream(journal(), std::ios::binary) << kept + torn; }
  fill();
  // The secretary answers only once the test lets it, so the journal keeps what arrives meanwhile.
  auto hold = slowSecretary();

  auto p = start();
  ASSERT_TRUE(feishu.WaitConnections(1)) << p->Log();
  ASSERT_TRUE(p->WaitLog("the inbox journal was cut back to its last record")) << p->Log();
  EXPECT_FALSE(fs::exists(journal() + ".bad")) << "no room for it";
  std::vector<std::string> want{"one"};
  for (int i = 2; i <= 4; ++i) {
    want.push_back(fmt::format("message {}", i));
    auto seq = feishu.PushEvent(e2e::MessageEvent("ou_me", fmt::format("om_new{}", i), want.back()));
    ASSERT_TRUE(feishu.WaitAck(seq)) << p->Log();
  }
  EXPECT_TRUE(testsupport::FileText(journal()).starts_with(kept));
  p->Signal(SIGKILL);
  (void)p->Wait();

  *hold = false;
  p = start();
  ASSERT_TRUE(waitInputs(want.size())) << p->Log();
  EXPECT_EQ(inputs(), want);
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

// How the plugin ends: stopped as the host stops it, or killed, after texts came once the journal was
// removed; or stopped with nothing coming after the removal.
enum class Stop { AsTheHostStopsIt, Killed, RemovedLastAsTheHostStopsIt };

class RemovedJournalTest : public JournalE2ETest, public ::testing::WithParamInterface<Stop> {};

// inbox.journal removed under the running plugin (by hand, or by a cleaner) while the host is slow:
// the texts Feishu was told arrived, before the removal and after it, all reach the host at the
// next start, each once, however the plugin ended.
TEST_P(RemovedJournalTest, TextsAcknowledgedAfterTheJournalWasRemovedReachTheHostOnce) {
  bound();
  auto hold = slowSecretary();

  auto p = start();
  ASSERT_TRUE(feishu.WaitConnections(1)) << p->Log();
  std::vector<std::string> want;
  auto push = [&](const std::string& id, const std::string& text) {
    want.push_back(text);
    auto seq = feishu.PushEvent(e2e::MessageEvent("ou_me", id, text));
    return feishu.WaitAck(seq);
  };
  const bool last = GetParam() == Stop::RemovedLastAsTheHostStopsIt;
  ASSERT_TRUE(push("om_0", "before the removal")) << p->Log();
  ASSERT_TRUE(fs::is_regular_file(journal()));
  if (!last) fs::remove(journal());
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(push(fmt::format("om_{}", i), fmt::format("text {}", i))) << p->Log();
  if (last) fs::remove(journal());
  if (GetParam() != Stop::Killed) {
    p->CloseInput();
    EXPECT_EQ(p->Wait(), 0) << p->Log();
  } else {
    EXPECT_TRUE(p->WaitLog("the inbox journal was removed while in use")) << p->Log();
    p->Signal(SIGKILL);
    (void)p->Wait();
  }
  EXPECT_TRUE(p->Log().contains("the inbox journal was removed while in use")) << p->Log();

  *hold = false;
  p = start();
  ASSERT_TRUE(waitInputs(want.size())) << p->Log();
  EXPECT_EQ(inputs(), want);
  // Carried again, a text keeps its operation's id, which the host takes once.
  std::map<std::string, std::set<std::string>> ids;
  for (auto& r : host.Requests("sessions", "SendSessionOp")) {
    auto op = r.Decode<api::SendSessionOpRequest>();
    ids[op.GetText()].insert(op.GetID());
  }
  for (auto& [text, of] : ids) EXPECT_EQ(of.size(), 1u) << text;
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

INSTANTIATE_TEST_SUITE_P(Stop, RemovedJournalTest,
                         ::testing::Values(Stop::AsTheHostStopsIt, Stop::Killed, Stop::RemovedLastAsTheHostStopsIt),
                         [](const auto& info) {
                           switch (info.param) {
                             case Stop::Killed:
                               return "Killed";
                             case Stop::RemovedLastAsTheHostStopsIt:
                               return "RemovedLastAsTheHostStopsIt";
                             default:
                               return "AsTheHostStopsIt";
                           }
                         });

enum class Junk { Fifo, DanglingLink, DevZero, Garbage };

class NoJournalTest : public JournalE2ETest, public ::testing::WithParamInterface<Junk> {};

// What stands where the journal belongs neither hangs nor swells the plugin: it connects, and
// messages go through, at once where the journal replaces what is there (a link, whatever it names,
// or noise), or else once a journal can be used, after what that journal held, the status line
// saying meanwhile what holds them back.
TEST_P(NoJournalTest, ThePluginConnectsAndCarriesMessagesOnceTheJournalIsUsable) {
  bound();
  switch (GetParam()) {
    case Junk::Fifo:
      ASSERT_EQ(::mkfifo(journal().c_str(), 0600), 0);
      break;
    case Junk::DanglingLink:
      fs::create_symlink(dir() + "/gone", journal());
      break;
    case Junk::DevZero:
      fs::create_symlink("/dev/zero", journal());
      break;
    case Junk::Garbage: {
      // 100 MB of noise with a header every MiB that claims all an entry may hold.
      std::ofstream out(journal(), std::ios::binary);
      std::mt19937_64 noise(7);
      std::string mib(1 << 20, '\0');
      for (int m = 0; m < (MEASURES_MEMORY ? 100 : 20); ++m) {
        for (std::size_t i = 0; i < mib.size(); i += 8) {
          std::uint64_t v = noise();
          std::memcpy(mib.data() + i, &v, 8);
        }
        std::string claim = fmt::format("\n+ {} 0 {} 00000000\n", m, feishu::kJournalEntryBytes);
        mib.replace(100, claim.size(), claim);
        out.write(mib.data(), static_cast<std::streamsize>(mib.size()));
      }
      break;
    }
  }
  auto p = start();
  ASSERT_TRUE(feishu.WaitConnections(1)) << p->Log();
  const bool usable = GetParam() != Junk::Fifo;
  if (usable) {
    EXPECT_FALSE(waitStatus("已绑定飞书用户 (bound to Feishu user) ou_me").empty()) << p->Log();
    if (GetParam() == Junk::Garbage) {
      EXPECT_LE(fs::file_size(journal() + ".bad"), feishu::kJournalBadBytes);
    }
  } else {
    EXPECT_FALSE(waitStatus("inbox.journal: not a regular file").empty()) << p->Log();
    auto seq = feishu.PushEvent(e2e::MessageEvent("ou_me", "om_1", "one"));
    ASSERT_TRUE(p->WaitLog("left for Feishu to deliver again")) << p->Log();
    EXPECT_FALSE(feishu.WaitAck(seq, 200ms)) << "not acknowledged";
    // A journal comes back with what an earlier run left in it.
    fs::remove(journal());
    std::ofstream(journal(), std::ios::binary) << entry(5, "om_earlier", "earlier");
  }
  auto seq = feishu.PushEvent(e2e::MessageEvent("ou_me", "om_1", "one"));  // as Feishu delivers it again
  ASSERT_TRUE(feishu.WaitAck(seq)) << p->Log();
  std::vector<std::string> want = usable ? std::vector<std::string>{"one"} : std::vector<std::string>{"earlier", "one"};
  ASSERT_TRUE(waitInputs(want.size())) << p->Log();
  EXPECT_EQ(inputs(), want);
  EXPECT_FALSE(waitStatus("已绑定飞书用户 (bound to Feishu user) ou_me").empty()) << p->Log();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(journal())));
  if (MEASURES_MEMORY) {
    const std::size_t peak = peakMemory(p->pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, std::size_t{64} << 20) << "peak resident memory, bytes";
  }
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

INSTANTIATE_TEST_SUITE_P(Junk, NoJournalTest,
                         ::testing::Values(Junk::Fifo, Junk::DanglingLink, Junk::DevZero, Junk::Garbage));

// A FIFO in place of the other state files hangs nothing: voice.json is moved aside, and with
// state.json the plugin does not run but still ends with its standard input.
TEST_F(JournalE2ETest, AFifoForAStateFileHangsNothing) {
  bound();
  host.SetSetting("dashscope_api_key", "sk-e2e");
  ASSERT_EQ(::mkfifo((dir() + "/voice.json").c_str(), 0600), 0);
  {
    auto p = start();
    ASSERT_TRUE(feishu.WaitConnections(1)) << p->Log();
    EXPECT_TRUE(testsupport::Eventually("voice.json moved aside",
                                        [&] { return fs::is_fifo(dir() + "/voice.json.bad"); }))
        << p->Log();
    p->CloseInput();
    EXPECT_EQ(p->Wait(), 0) << p->Log();
  }
  fs::remove(dir() + "/state.json");
  ASSERT_EQ(::mkfifo((dir() + "/state.json").c_str(), 0600), 0);
  auto p = start();
  EXPECT_TRUE(p->WaitLog("velk-feishu did not run")) << p->Log();
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0) << p->Log();
}

}  // namespace
