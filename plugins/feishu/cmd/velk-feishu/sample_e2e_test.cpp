// The real velk-feishu binary's voice-sample command against the speech provider's fakes behind
// one base address.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "testing/e2e/plugin.h"
#include "testing/fakedashscope/fakedashscope.h"
#include "testing/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The interrupt lands in mid-synthesis, which shows both what a stopped run reports and what it
// has already left behind.
TEST(VoiceSampleBinary, StopsOnAnInterrupt) {
  testsupport::TempDir tempDir("sample-e2e");
  fs::path dir = tempDir.Path();
  std::ofstream(dir / "notes.md") << "你好，这是一段试听。";

  fakedashscope::FakeDashScope dashscope;
  dashscope.Speech().SetDefault(fakespeech::Script::Silent());  // synthesis waits until it is stopped
  // The base address ends in a slash; the targets checked below show that it is not doubled.
  e2e::Plugin p(VELK_FEISHU_BINARY, {{"DASHSCOPE_BASE_URL", dashscope.BaseURL() + "/"}}, "sk-e2e\n",
                {"voice-sample", "-out", (dir / "out").string(), "-voices", "v1", (dir / "notes.md").string()});
  // A signal sent before the first speech command could stop the run during the rewrite instead.
  ASSERT_TRUE(dashscope.Speech().WaitCommands(0, 1)) << p.Log() << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Stderr(), "velk-feishu: notes/v1: tts timed out\n");

  // The script is written before synthesis ends, so it outlasts the interrupt.
  EXPECT_TRUE(p.WaitLog("msg=script file=notes rewritten=true segments=1"));
  EXPECT_TRUE(fs::exists(dir / "out" / "notes.script.txt"));
  auto calls = dashscope.Rewriter().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/compatible-mode/v1/chat/completions");
  auto conns = dashscope.Speech().Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].target, "/api-ws/v1/inference");
  // The key was piped in with a line feed, which must not reach the header.
  EXPECT_EQ(conns[0].Header("Authorization"), "Bearer sk-e2e");
}

}  // namespace
