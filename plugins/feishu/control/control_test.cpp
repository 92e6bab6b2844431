#include "plugins/feishu/control/control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>

#include "base/file.h"
#include "plugins/feishu/voice/derive.h"
#include "testing/fakevoice/fakevoice.h"
#include "testing/support/tempdir.h"

namespace control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 14 December 2026, 18:30 in the local time of the tests (UTC+8).
const base::WallTime kStart{std::chrono::seconds(1797244200)};

std::string readFile(const std::string& path) {
  auto r = base::ReadFile(path, 4u << 20);
  return r && *r ? **r : "<none>";
}

void writeFile(const std::string& path, std::string_view content) { ASSERT_FALSE(base::WriteFile(path, content)); }

struct Notice {
  std::string text, key;
};

struct ControlTest : ::testing::Test {
  base::FakeClock clock{kStart};
  base::Context ctx = base::Context::Background(clock);
  std::shared_ptr<fakevoice::TTS> tts = std::make_shared<fakevoice::TTS>();
  std::shared_ptr<fakevoice::Sender> sender = std::make_shared<fakevoice::Sender>();
  std::vector<std::string> logs;
  base::Logger log{clock, [this](std::string_view line) { logs.emplace_back(line); }};
  std::vector<Notice> notices;
  int switchedOff = 0;
  testsupport::TempDir tempDir{"control_test"};
  std::string dir = tempDir.Path(), path;
  std::unique_ptr<Control> c;

  static void SetUpTestSuite() {
    // The month and the times of the status are the local clock's: run them in a zone that is not UTC.
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }

  void SetUp() override {
    path = dir + "/voice.json";
    c = make();
  }

  std::unique_ptr<Control> make() {
    auto speaker = std::make_shared<voice::Speaker>();
    speaker->TTS = tts;
    speaker->Feishu = sender;
    speaker->Opus = fakevoice::Opus;
    auto out = std::make_unique<Control>();
    out->Speaker = speaker;
    out->Path = path;
    out->Log = &log;
    out->Clock = &clock;
    out->SwitchOff = [this](const base::Context&) {
      ++switchedOff;
      return base::Error();
    };
    out->Notice = [this](const base::Context&, const std::string& text, const std::string& key) {
      notices.push_back({text, key});
      return base::Error();
    };
    return out;
  }

  static Settings on(double cap = 300, double reserve = 5) {
    Settings s;
    s.On = true;
    s.Cap = cap;
    s.Reserve = reserve;
    return s;
  }

  // spend starts the controller with a record of this month's spending.
  void spend(double yuan, std::int64_t unread = 0) {
    writeFile(path, fmt::format(R"({{"month":"2026-12","spent":{},"unread":{}}})", yuan, unread));
    ASSERT_FALSE(c->Load());
  }

  // script gives a reply of one segment per text, each costing 0.01 a character.
  static std::function<voice::Script(const base::Context&)> script(std::vector<std::string> texts, double cost = 0) {
    return [texts, cost](const base::Context&) {
      voice::Script s;
      for (const auto& t : texts) {
        voice::Utterance u;
        u.Text = t;
        s.Segments.push_back(u);
      }
      s.Cost = cost;
      return s;
    };
  }

  bool logged(std::string_view part) const {
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

std::string chars(int n) { return std::string(static_cast<std::size_t>(n), 'x'); }

TEST_F(ControlTest, VoiceJsonGoldenBytesAndRoundTrip) {
  // A fresh controller writes the zero time; a first Apply fixes the month.
  c->Apply(ctx, Settings{});
  EXPECT_EQ(readFile(path), R"({"month":"2026-12","spent":0,"since":"0001-01-01T00:00:00Z","was_on":false,"unread":0})");

  clock.Advance(123456789ns);
  Settings s = on();
  s.Idle = 2h;
  c->Apply(ctx, s);
  ASSERT_TRUE(c->Reply(ctx, "ou_1", "om_1", script({"你好"}, 0.25)));
  clock.Advance(2h);
  c->Tick(ctx);
  EXPECT_EQ(readFile(path),
            R"({"month":"2026-12","spent":0.27,"since":"2026-12-14T18:30:00.123456789+08:00","was_on":false,)"
            R"("unread":1,"off":"idle","off_at":"2026-12-14T20:30:00.123456789+08:00"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = make();
  ASSERT_FALSE(again->Load());
  EXPECT_EQ(again->state(), c->state());
  EXPECT_EQ(again->state().Off, "idle");
  EXPECT_DOUBLE_EQ(again->state().Spent, 0.27);

  // Sums of any size read back as they were written, also where the shortest whole number would
  // have 20 digits and more.
  for (double spent : {1e18, 1e19, 1.8446744073709552e19, 1.2345678901234568e20, 1e300}) {
    writeFile(path, fmt::format(R"({{"month":"2026-12","spent":{},"unread":1}})", spent));
    ASSERT_FALSE(c->Load()) << spent;
    c->Read();  // saves the state again
    auto reread = make();
    ASSERT_FALSE(reread->Load()) << readFile(path);
    EXPECT_EQ(reread->state().Spent, c->state().Spent) << readFile(path);
  }
}

TEST_F(ControlTest, Load) {
  const State before = [&] {
    spend(12.5, 2);
    return c->state();
  }();
  EXPECT_EQ(before.Month, "2026-12");
  EXPECT_EQ(before.Unread, 2);

  State lenient;
  lenient.Month = "2026-11";
  lenient.Spent = 3;
  lenient.WasOn = true;
  lenient.Since = base::WallTime(std::chrono::seconds(1797244200 - 3600));
  struct {
    const char* name;
    std::string content;
    bool ok;
    State want;
  } cases[] = {
      {"names in any case, unknown members and nulls",
       R"({"MONTH":"2026-11","Spent":3,"extra":[1,{"a":2}],"unread":null,"Was_On":true,)"
       R"("since":"2026-12-14T09:30:00Z","off":null})",
       true, lenient},
      {"JSON null is an empty record", "null", true, State{}},
      {"empty file", "", false, before},
      {"broken JSON", R"({"month":"2026-12",)", false, before},
      {"not an object", "[]", false, before},
      {"a fraction of a message", R"({"unread":1.5})", false, before},
      {"spending as text", R"({"spent":"1"})", false, before},
      {"no time", R"({"since":"yesterday"})", false, before},
      {"a time this program cannot keep", R"({"off_at":"3000-01-01T00:00:00Z"})", false, before},
      {"spending beyond a double", R"({"spent":1e400})", false, before},
      {"spending below any double", R"({"spent":-1e400})", false, before},
      {"spending below zero", R"({"spent":-0.5})", false, before},
      {"a count below zero", R"({"unread":-1})", false, before},
  };
  for (const auto& k : cases) {
    spend(12.5, 2);
    writeFile(path, k.content);
    base::Error err = c->Load();
    EXPECT_EQ(!err, k.ok) << k.name << ": " << err.Text();
    EXPECT_EQ(c->state(), k.want) << k.name;
  }

  // A file that cannot be read at all, and none at all.
  spend(12.5, 2);
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_TRUE(c->Load());
  EXPECT_EQ(c->state(), before);
  fs::remove(path);
  EXPECT_FALSE(c->Load());
  EXPECT_EQ(c->state(), before) << "a missing file leaves the state";
}

TEST_F(ControlTest, SavingGoesThroughTheTemporaryFile) {
  c->Apply(ctx, on());
  const std::string saved = readFile(path);

  // Where the temporary file should go, a folder stands: nothing is written in place.
  fs::create_directory(path + ".tmp");
  fs::create_directory(path + ".tmp/x");
  ASSERT_TRUE(c->Reply(ctx, "ou_1", "om_1", script({"好"})));
  EXPECT_EQ(readFile(path), saved);
  EXPECT_TRUE(logged("level=ERROR msg=\"voice state not saved\" error=")) << logs.front();
  EXPECT_EQ(c->state().Unread, 1) << "the state in memory is kept";

  fs::remove_all(path + ".tmp");
  c->Read();
  EXPECT_NE(readFile(path), saved);
  EXPECT_NE(readFile(path).find(R"("unread":0)"), std::string::npos);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(ControlTest, CapWhenSwitchedOn) {
  spend(296);
  c->Apply(ctx, on(300, 5));
  EXPECT_EQ(c->Mode(), VoiceMode::Off);
  EXPECT_EQ(switchedOff, 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "本月语音已花 296.0 元，到了 300 元上限附近，语音开不了，已关闭。下个月 1 日起可以再开。");
  EXPECT_EQ(notices[0].key, voice::Derive({"notice", "cap", "2026-12-14T18:30:00+08:00"}));
  EXPECT_EQ(c->Status(), "语音关 · 本月 296.00 元 / 上限 300 元 · 到上限自动关 12-14 18:30");

  // At the margin voice goes off, below it voice stays on; a cap of 0 lets no switch-on through.
  spend(295);
  c->Apply(ctx, on(300, 5));
  EXPECT_EQ(c->Mode(), VoiceMode::Off);
  spend(294.99);
  c->Apply(ctx, on(300, 5));
  EXPECT_EQ(c->Mode(), VoiceMode::BesideText);
  c->Apply(ctx, Settings{});
  spend(0);
  c->Apply(ctx, on(0, 5));
  EXPECT_EQ(c->Mode(), VoiceMode::Off);
  EXPECT_EQ(switchedOff, 3);
}

TEST_F(ControlTest, CapWhenAReplyIsToBeRead) {
  struct {
    const char* name;
    double spent;
    int chars;           // the estimate is 0.01 a character
    double rewriteCost;  // already paid
    bool read;
  } cases[] = {
      {"an estimate of 6 over 290 passes 295", 290, 600, 0, false},
      {"an estimate of 5 reaches 295 exactly", 290, 500, 0, true},
      {"the rewrite counts first", 290, 500, 0.5, false},
  };
  for (const auto& k : cases) {
    notices.clear();
    spend(k.spent);
    c->Apply(ctx, Settings{});
    c->Apply(ctx, on(300, 5));
    std::size_t said = tts->Said().size();
    EXPECT_EQ(c->Reply(ctx, "ou_1", "om_1", script({chars(k.chars)}, k.rewriteCost)), k.read) << k.name;
    EXPECT_EQ(tts->Said().size() - said, k.read ? 1u : 0u) << k.name;
    EXPECT_EQ(c->Mode(), k.read ? VoiceMode::BesideText : VoiceMode::Off) << k.name;
    if (!k.read) {
      ASSERT_EQ(notices.size(), 1u) << k.name;
      EXPECT_EQ(notices[0].text, fmt::format("本月语音已花 {:.1f} 元，快到 300 元上限，这条没念，语音已自动关闭。下个月 1 日起可以再开。",
                                             k.spent + k.rewriteCost))
          << k.name;
      EXPECT_DOUBLE_EQ(c->state().Spent, k.spent + k.rewriteCost) << k.name;
    }
  }

  // Over the cap even a reply with nothing to say switches voice off.
  spend(299);
  c->Apply(ctx, Settings{});
  c->Apply(ctx, on(300, 0));
  EXPECT_FALSE(c->Reply(ctx, "ou_1", "om_1", script({}, 1.5)));
  EXPECT_EQ(c->state().Off, "cap");
}

TEST_F(ControlTest, UnboundedSettingsNeverBreakTheArithmetic) {
  double inf = std::numeric_limits<double>::infinity();
  c->Apply(ctx, on(inf, 5));
  EXPECT_TRUE(c->Reply(ctx, "ou_1", "om_1", script({"好"})));
  EXPECT_EQ(c->Status(), "语音开 · 本月 0.01 元 / 上限 +Inf 元");
  c->Apply(ctx, on(1e300, 1e299));
  EXPECT_TRUE(c->Reply(ctx, "ou_1", "om_1", script({"好"})));
  EXPECT_EQ(c->Status().size(), std::string("语音开 · 本月 0.02 元 / 上限  元").size() + 301);
  c->Apply(ctx, on(300, inf));
  EXPECT_EQ(c->Mode(), VoiceMode::Off) << "an infinite reserve leaves nothing to spend";
}

// Whatever a cost says, the month's sum stays a finite amount that saves and reads back, and a
// cost that is no number never lets a reply past the cap.
TEST_F(ControlTest, NoSumBecomesNonFinite) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    const char* name;
    double rewrite, segment;  // segment < 0: the utterance's price
    bool read;
    double spent;
  } cases[] = {
      {"a rewrite that cost no number", nan, -1, true, 0.01},
      {"a rewrite that cost less than nothing", -inf, -1, true, 0.01},
      {"an infinite rewrite", inf, -1, true, std::numeric_limits<double>::max()},
      {"an infinite segment", 0, inf, true, std::numeric_limits<double>::max()},
  };
  for (const auto& k : cases) {
    spend(0);
    if (k.segment >= 0) {
      fakevoice::TTS::Answer a;
      a.cost = k.segment;
      tts->Script(a);
    }
    c->Apply(ctx, Settings{});
    c->Apply(ctx, on(std::numeric_limits<double>::max(), 0));
    EXPECT_EQ(c->Reply(ctx, "ou_1", "om_1", script({"好"}, k.rewrite)), k.read) << k.name;
    EXPECT_DOUBLE_EQ(c->state().Spent, k.spent) << k.name;
    Control again;
    again.Path = path;
    EXPECT_FALSE(again.Load()) << k.name << ": " << readFile(path);
    EXPECT_DOUBLE_EQ(again.state().Spent, k.spent) << k.name;
  }
  EXPECT_FALSE(logged("voice state not saved"));
  EXPECT_TRUE(logged("a cost that is no amount was not counted"));

  // An estimate that is no number counts as over the cap.
  struct NaNPrice final : voice::Synthesizer {
    double Cost(const voice::Utterance&) const override { return std::numeric_limits<double>::quiet_NaN(); }
    base::Error Synthesize(const base::Context&, const voice::Utterance&, voice::Audio& out) const override {
      out = {"mp3", 1, 0};
      return {};
    }
  };
  auto speaker = std::make_shared<voice::Speaker>(*c->Speaker);
  speaker->TTS = std::make_shared<NaNPrice>();
  c->Speaker = speaker;
  spend(0);
  c->Apply(ctx, on());
  EXPECT_FALSE(c->Reply(ctx, "ou_1", "om_1", script({"好"})));
  EXPECT_EQ(c->state().Off, "cap");
}

TEST_F(ControlTest, MonthRollsOverByTheLocalClock) {
  spend(50);
  // 31 December 23:59 local is still December, though UTC is at 15:59.
  clock.Advance(std::chrono::seconds(1798732740) - kStart.time_since_epoch());
  EXPECT_EQ(c->Status(), "语音关 · 本月 50.00 元 / 上限 0 元");
  // One minute later it is January here, and still December in UTC.
  clock.Advance(1min);
  EXPECT_EQ(c->Status(), "语音关 · 本月 0.00 元 / 上限 0 元");
  EXPECT_NE(readFile(path).find(R"("spent":50)"), std::string::npos) << "the status saves nothing";
  c->Apply(ctx, on());
  EXPECT_NE(readFile(path).find(R"({"month":"2027-01","spent":0,)"), std::string::npos) << readFile(path);

  // A reply in a new month starts from 0 too, and saves it only while voice is on.
  clock.Advance(31 * 24h);
  EXPECT_TRUE(c->Reply(ctx, "ou_1", "om_1", script({"好"})));
  EXPECT_EQ(c->state().Month, "2027-02");
  EXPECT_DOUBLE_EQ(c->state().Spent, 0.01);
}

TEST_F(ControlTest, IdleSwitchOff) {
  struct {
    base::Duration idle;
    std::string text;
  } cases[] = {
      {2h, "2 小时没有新回复，语音已自动关闭。在 velk 的秘书设置里可以重新打开。"},
      {90min, "90 分钟没有新回复，语音已自动关闭。在 velk 的秘书设置里可以重新打开。"},
  };
  for (const auto& k : cases) {
    notices.clear();
    Settings s = on();
    s.Idle = k.idle;
    c->Apply(ctx, s);
    clock.Advance(k.idle / 2);
    ASSERT_TRUE(c->Reply(ctx, "ou_1", "om_1", script({"好"})));  // the idle time counts from here
    clock.Advance(k.idle - 1ns);
    c->Tick(ctx);
    EXPECT_EQ(c->Mode(), VoiceMode::BesideText);
    clock.Advance(1ns);
    c->Tick(ctx);
    EXPECT_EQ(c->Mode(), VoiceMode::Off);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, k.text);
    c->Tick(ctx);
    EXPECT_EQ(notices.size(), 1u) << "told once";
    c->Apply(ctx, Settings{});
  }

  Settings never = on();
  c->Apply(ctx, never);
  clock.Advance(10000h);
  c->Tick(ctx);
  EXPECT_EQ(c->Mode(), VoiceMode::BesideText) << "an idle time of 0 never switches voice off";
}

TEST_F(ControlTest, Hours) {
  struct {
    base::Duration d;
    std::string want;
  } cases[] = {
      {2h, "2 小时"}, {1h, "1 小时"}, {25h, "25 小时"}, {90min, "90 分钟"},
      {61min + 59s, "61 分钟"}, {59s, "0 分钟"}, {30min, "30 分钟"},
  };
  for (const auto& k : cases) EXPECT_EQ(hours(k.d), k.want);
}

TEST_F(ControlTest, UnreadSwitchOff) {
  Settings s = on();
  s.Unread = 3;
  spend(0, 2);
  c->Apply(ctx, s);
  EXPECT_EQ(c->state().Unread, 0) << "switching on counts afresh";

  ASSERT_TRUE(c->Reply(ctx, "ou_1", "om_1", script({"一"})));
  ASSERT_TRUE(c->Reply(ctx, "ou_1", "om_2", script({"二"})));
  EXPECT_FALSE(c->Reply(ctx, "ou_1", "om_3", script({"三", "四"})));
  EXPECT_EQ(sender->Calls().size(), 3u) << "the second segment is not sent";
  EXPECT_EQ(c->Mode(), VoiceMode::Off);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "连续 3 条语音没有读，语音已自动关闭。在 velk 的秘书设置里可以重新打开。");
  EXPECT_EQ(notices[0].key, voice::Derive({"notice", "unread", "2026-12-14T18:30:00+08:00"}));
  EXPECT_EQ(c->Status(), "语音关 · 本月 0.03 元 / 上限 300 元 · 未读自动关 12-14 18:30");

  // Reading resets the count; the limit reached on the last segment still reads the reply whole.
  c->Apply(ctx, s);
  ASSERT_TRUE(c->Reply(ctx, "ou_1", "om_4", script({"五"})));
  c->Read();
  EXPECT_EQ(c->state().Unread, 0);
  ASSERT_TRUE(c->Reply(ctx, "ou_1", "om_5", script({"六"})));
  ASSERT_TRUE(c->Reply(ctx, "ou_1", "om_6", script({"七"})));
  EXPECT_TRUE(c->Reply(ctx, "ou_1", "om_7", script({"八"})));
  EXPECT_EQ(c->Mode(), VoiceMode::Off);
}

TEST_F(ControlTest, ReplySegments) {
  Settings s = on();
  s.Voice = "longxiaochun_v3";
  c->Apply(ctx, s);
  auto sc = script({"一", "二"});
  auto withVoice = [&](const base::Context& x) {
    voice::Script out = sc(x);
    out.Segments[1].Voice = "own";
    out.Rewritten = true;
    return out;
  };
  ASSERT_TRUE(c->Reply(ctx, "ou_1", "om_1", withVoice));
  auto said = tts->Said();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].Voice, "longxiaochun_v3");
  EXPECT_EQ(said[1].Voice, "own");
  auto calls = sender->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].key, voice::Derive({"audio", "om_1", "1"}));
  EXPECT_TRUE(logged("level=INFO msg=\"reply read\" segments=2 rewritten=true ms=0"));

  // Voice off: nothing is asked of the script.
  c->Apply(ctx, Settings{});
  bool asked = false;
  EXPECT_FALSE(c->Reply(ctx, "ou_1", "om_2", [&](const base::Context&) {
    asked = true;
    return voice::Script{};
  }));
  EXPECT_FALSE(asked);
  EXPECT_EQ(c->Mode(), VoiceMode::Off);
  s.VoiceOnly = true;
  c->Apply(ctx, s);
  EXPECT_EQ(c->Mode(), VoiceMode::VoiceOnly);
  EXPECT_FALSE(c->Reply(ctx, "ou_1", "om_3", script({}))) << "a script without segments is not read";
}

TEST_F(ControlTest, ReplyStopsWhenASegmentFailsOrVoiceWentOff) {
  c->Apply(ctx, on());
  tts->Script({base::Error::New("tts connection lost"), 0.5, false});
  EXPECT_FALSE(c->Reply(ctx, "ou_1", "om_1", script({"一", "二"})));
  EXPECT_DOUBLE_EQ(c->state().Spent, 0.5) << "what the failed segment cost counts";
  EXPECT_EQ(c->state().Unread, 0) << "but it is not unread";
  EXPECT_TRUE(logged("level=ERROR msg=\"segment not sent\" segment=0 error=\"tts connection lost\""));
  EXPECT_EQ(tts->Said().size(), 1u);

  // Switched off by the setting while the first segment went out.
  sender->OnSend = [&] { c->Apply(ctx, Settings{}); };
  EXPECT_FALSE(c->Reply(ctx, "ou_1", "om_2", script({"一", "二"})));
  EXPECT_EQ(sender->Calls().size(), 1u);
}

TEST_F(ControlTest, FailedHooksAreLoggedOnly) {
  c->SwitchOff = [](const base::Context&) { return base::Error::New("host: unavailable"); };
  c->Notice = [](const base::Context&, const std::string&, const std::string&) {
    return base::Error::New("feishu: refused\n" + chars(400));
  };
  spend(300);
  c->Apply(ctx, on());
  EXPECT_EQ(c->Mode(), VoiceMode::Off);
  EXPECT_TRUE(logged("level=WARN msg=\"the voice setting was not switched off\" why=cap error=\"host: unavailable\""));
  // A long error of several lines comes on the record's one line, cut to 300 characters.
  EXPECT_TRUE(logged("level=WARN msg=\"notice not sent\" error=\"feishu: refused " + chars(300 - 16) + "…\"\n"));

  // The host still says on: the next Apply switches on afresh and off again, with the same key
  // within the same second.
  c->SwitchOff = nullptr;
  std::vector<std::string> keys;
  c->Notice = [&](const base::Context&, const std::string&, const std::string& key) {
    keys.push_back(key);
    return base::Error();
  };
  clock.Advance(999ms);
  c->Apply(ctx, on());
  clock.Advance(1ms);
  c->Apply(ctx, on());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], voice::Derive({"notice", "cap", "2026-12-14T18:30:00+08:00"}));
  EXPECT_EQ(keys[1], voice::Derive({"notice", "cap", "2026-12-14T18:30:01+08:00"}));
}

TEST_F(ControlTest, Status) {
  spend(12.345);
  EXPECT_EQ(c->Status(), "语音关 · 本月 12.35 元 / 上限 0 元");
  Settings s = on();
  s.Idle = 1h;
  c->Apply(ctx, s);
  EXPECT_EQ(c->Status(), "语音开 · 本月 12.35 元 / 上限 300 元");
  c->Apply(ctx, Settings{});
  EXPECT_EQ(c->Status(), "语音关 · 本月 12.35 元 / 上限 0 元") << "switched off by the setting: no reason";

  s.Cap = 300;
  c->Apply(ctx, s);
  clock.Advance(1h);
  c->Tick(ctx);
  EXPECT_EQ(c->Status(), "语音关 · 本月 12.35 元 / 上限 300 元 · 无新回复自动关 12-14 19:30");
  c->Apply(ctx, s);
  EXPECT_EQ(c->Status(), "语音开 · 本月 12.35 元 / 上限 300 元") << "on again: the reason goes";

  writeFile(path, R"({"month":"2026-12","spent":1,"off":"other","off_at":"2026-03-04T05:06:00+08:00"})");
  auto other = make();
  ASSERT_FALSE(other->Load());
  EXPECT_EQ(other->Status(), "语音关 · 本月 1.00 元 / 上限 0 元 ·  03-04 05:06") << "a reason without a label";

  // On since before the last switch-off was recorded: still no reason while on.
  writeFile(path, R"({"month":"2026-12","was_on":true,"off":"idle","off_at":"2026-12-14T08:00:00Z"})");
  auto stale = make();
  ASSERT_FALSE(stale->Load());
  stale->Apply(ctx, on());
  EXPECT_EQ(stale->state().Off, "idle");
  EXPECT_EQ(stale->Status(), "语音开 · 本月 0.00 元 / 上限 300 元");
}

}  // namespace
}  // namespace control
