#include "plugins/feishu/voice/speaker.h"

#include <gtest/gtest.h>

#include <future>

#include "base/json.h"

#include "plugins/feishu/voice/derive.h"
#include "testing/fakerewriter/fakerewriter.h"
#include "testing/fakevoice/fakevoice.h"

namespace voice {
namespace {

using namespace std::chrono_literals;

std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Speaker, Split) {
  // For n = 9 the search runs back from position 8 to 5, so the stop at 7 wins over the one at 5
  // and the first segment has 8 runes. For n = 6 it ends at position 4, which leaves out the stop
  // at 3. In the last case the middle window is trimmed to nothing but kept as an empty segment; a
  // blank remainder is dropped only at the end, as the first case shows.
  struct {
    const char* name;
    std::string text;
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {"blank", " \n\t ", 5, {}},
      {"n runes are one segment", "  一二三四五  ", 5, {"一二三四五"}},
      {"no sentence end: cut at n", times("字", 1200), 500, {times("字", 500), times("字", 500), times("字", 200)}},
      {"after the last end in the window", "一二三四五。六。七八九", 9, {"一二三四五。六。", "七八九"}},
      {"an end at n/2 lies outside the window", "一二三。四五六七", 6, {"一二三。四五", "六七"}},
      {"an end at n-1 closes a full window", "一二三四五！六", 6, {"一二三四五！", "六"}},
      {"line feeds end sentences too", "abc\ndefgh", 5, {"abc", "defgh"}},
      {"ASCII stops do not", "abc.defgh", 4, {"abc.", "defg", "h"}},
      {"a window of blanks gives an empty segment", "a。      b", 4, {"a。", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, c.n), c.want) << c.name;
}

TEST(Speaker, Cut) {
  // Fifty runes between two sentence ends put them at runes 200 and 251 of the second case. Both
  // lie in the second half of the 300, and the later one has to win.
  std::string tail = times("尾", 50);
  // Unlike split, cut does not trim: in the last case the two leading blanks count towards the
  // 300, leaving room for 298 characters. A cut without a sentence end adds a full stop beyond n,
  // so the result has 301 runes.
  struct {
    const char* name;
    std::string text;
    int n;
    std::string want;
  } cases[] = {
      {"short enough: unchanged, blanks and all", "  ab  ", 6, "  ab  "},
      {"after the last end among runes 152 to 300", times("字", 199) + "。" + tail + "；" + times("字", 200), 300,
       times("字", 199) + "。" + tail + "；"},
      {"an end at rune 151 is too early", times("字", 150) + "。" + times("字", 200), 300, times("字", 150) + "。" + times("字", 149) + "。"},
      {"no end: n runes and a full stop", "  " + times("字", 400), 300, "  " + times("字", 298) + "。"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.text, c.n), c.want) << c.name;
}

// A speaker over the stand-ins, with the test clock behind every wait.
struct SpeakerFixture : ::testing::Test {
  base::FakeClock clock;
  base::Context ctx = base::Context::Background(clock);
  std::shared_ptr<fakevoice::TTS> tts = std::make_shared<fakevoice::TTS>();
  std::shared_ptr<fakevoice::Sender> sender = std::make_shared<fakevoice::Sender>();
  Speaker speaker;

  SpeakerFixture() {
    speaker.TTS = tts;
    speaker.Feishu = sender;
    speaker.Opus = fakevoice::Opus;
  }

  // Makes a refusal that asks for another try after d, in the form that Retry takes its advice
  // from.
  static base::Error wait(base::Duration d) {
    SendError se;
    se.Wait = d;
    se.What = "feishu: asked to wait";
    return se.Err();
  }
};

TEST_F(SpeakerFixture, SegmentSends) {
  Utterance u;
  u.Text = "你好";
  u.Voice = "v";
  double cost = -1;
  ASSERT_FALSE(speaker.Segment(ctx, "ou_1", "om_1", 0, u, cost));
  EXPECT_DOUBLE_EQ(cost, 0.02);
  ASSERT_EQ(tts->Said().size(), 1u);
  EXPECT_EQ(tts->Said()[0].Voice, "v");
  auto calls = sender->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].openID, "ou_1");
  EXPECT_EQ(calls[0].opus, "ogg:你好");
  EXPECT_EQ(calls[0].ms, 2000);
  EXPECT_EQ(calls[0].key, Derive({"audio", "om_1", "0"}));

  ASSERT_FALSE(speaker.Segment(ctx, "ou_1", "om_1", 12, u, cost));
  // The segment's index enters the key as decimal text, so segments of one message get keys of
  // their own.
  EXPECT_EQ(sender->Calls()[1].key, Derive({"audio", "om_1", "12"}));
}

TEST_F(SpeakerFixture, SegmentWaitsAsAskedWithTheSameKey) {
  // Four waits of 1 s, the last one asked for through a wrapping error, then success.
  for (int i = 0; i < 3; ++i) sender->Script(wait(1s));
  // Retry has to find the advice inside the wrapping error; otherwise this refusal would end the
  // sending after four calls.
  sender->Script(base::Error::Wrap("feishu", wait(1s)));
  Utterance u;
  u.Text = "好";
  double cost = 0;
  // Segment blocks until the clock moves, so it needs a thread of its own while this one moves it.
  auto done = std::async(std::launch::async, [&] { return speaker.Segment(ctx, "ou_1", "om_1", 3, u, cost); });
  for (int i = 1; i <= 4; ++i) {
    // The timer must exist before the clock advances: time that passes earlier would not count
    // towards the wait.
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(sender->Calls().size(), static_cast<std::size_t>(i)) << "no send before the wait is over";
    // Stopping 1 ms short shows that the wait lasts the full second asked for.
    clock.Advance(999ms);
    EXPECT_EQ(clock.Pending(), 1u) << "still waiting";
    clock.Advance(1ms);
  }
  EXPECT_FALSE(done.get());
  EXPECT_DOUBLE_EQ(cost, 0.01);
  auto calls = sender->Calls();
  // Four refusals and one success use exactly the five tries that Segment allows.
  ASSERT_EQ(calls.size(), 5u);
  // The key is derived once, before the retries start, so a repeated send counts as the same
  // message and is not heard twice.
  for (const auto& c : calls) EXPECT_EQ(c.key, Derive({"audio", "om_1", "3"}));
  EXPECT_EQ(tts->Said().size(), 1u) << "synthesised once";
}

TEST_F(SpeakerFixture, SegmentGivesUp) {
  Utterance u;
  u.Text = "好";
  // sends is how often the sender must have been called. In the first case five refusals use up
  // the tries, so the success scripted sixth is never reached. Waits of 0 s let the retries run on
  // this thread without moving the clock.
  struct {
    const char* name;
    std::vector<base::Error> answers;
    std::size_t sends;
    std::string want;
  } cases[] = {
      {"after the fifth failure", {wait(0s), wait(0s), wait(0s), wait(0s), wait(0s), base::Error()}, 5,
       "feishu: asked to wait"},
      {"at once when permanent", {SendError{0s, true, "feishu: refused"}.Err()}, 1, "feishu: refused"},
      {"at once on another error", {base::Error::New("upload: broken")}, 1, "upload: broken"},
  };
  for (const auto& c : cases) {
    fakevoice::Sender s;
    for (const auto& e : c.answers) s.Script(e);
    // s lives on the stack, so the deleter does nothing. The pointer left in speaker.Feishu
    // outlives s but is replaced before the next case uses it.
    auto one = std::shared_ptr<fakevoice::Sender>(&s, [](auto*) {});
    speaker.Feishu = one;
    double cost = 0;
    base::Error err = speaker.Segment(ctx, "ou_1", "om_1", 0, u, cost);
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(s.Calls().size(), c.sends) << c.name;
    // Synthesis comes before sending, so its cost stands whatever the sender answers.
    EXPECT_DOUBLE_EQ(cost, 0.01) << c.name;
  }
}

TEST_F(SpeakerFixture, SegmentCancelledWhileWaiting) {
  auto [child, cancel] = base::WithCancel(ctx);
  // The clock is never advanced here, so the cancel is the one thing that can end this wait.
  sender->Script(wait(1h));
  Utterance u;
  u.Text = "好好";
  double cost = 0;
  // The thread gets its own copy of the child context.
  auto done = std::async(std::launch::async, [&, c = child] { return speaker.Segment(c, "ou_1", "om_1", 0, u, cost); });
  // Cancelling before the timer is set could stop Segment ahead of its first send, and the count
  // of one call below would not hold.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  base::Error err = done.get();
  // The caller must see the cancellation, not the refusal that started the wait.
  EXPECT_TRUE(err.Is(base::Canceled())) << err.Text();
  EXPECT_DOUBLE_EQ(cost, 0.02);
  EXPECT_EQ(sender->Calls().size(), 1u);
}

TEST_F(SpeakerFixture, SegmentFailsBeforeSending) {
  Utterance u;
  u.Text = "bad";  // the converter refuses it
  double cost = 0;
  EXPECT_EQ(speaker.Segment(ctx, "ou_1", "om_1", 0, u, cost).Text(), "opus: ffmpeg failed");
  EXPECT_DOUBLE_EQ(cost, 0.03) << "synthesis was paid for";

  // The service spoke, then failed: what it charged comes back with its error.
  tts->Script({base::Error::New("tts connection lost"), 0.5, false});
  EXPECT_EQ(speaker.Segment(ctx, "ou_1", "om_1", 0, u, cost).Text(), "tts connection lost");
  EXPECT_DOUBLE_EQ(cost, 0.5);

  // Without a converter of its own the speaker runs ffmpeg, which takes no such MP3.
  speaker.Opus = nullptr;
  u.Text = "好";
  base::Error err = speaker.Segment(ctx, "ou_1", "om_1", 0, u, cost);
  EXPECT_TRUE(err.Text().starts_with("ffmpeg: ")) << err.Text();
  EXPECT_DOUBLE_EQ(cost, 0.01);
  // None of the three failures above got as far as the sender.
  EXPECT_TRUE(sender->Calls().empty());
}

TEST_F(SpeakerFixture, CostSumsTheSegments) {
  Script s;
  s.Segments.resize(2);
  s.Segments[0].Text = "一二三";
  s.Segments[1].Text = "ab";
  s.Cost = 9;  // the rewrite, not part of the estimate
  // Three and two characters at 0.01 each; counting s.Cost as well would give 9.05.
  EXPECT_DOUBLE_EQ(speaker.Cost(s), 0.05);
}

// Script over the fake rewriting service; Han characters pass the cleaning unchanged.
struct ScriptTest : ::testing::Test {
  fakerewriter::FakeRewriter fake;
  base::FakeClock clock;  // the rewrites' time-outs never pass here
  base::Context ctx = base::Context::Background(clock);
  std::vector<std::string> logs;
  // The logger writes into logs and uses clock, so both are declared before it and destroyed after
  // it.
  base::Logger log{clock, [this](std::string_view line) { logs.emplace_back(line); }};
  Speaker speaker;

  ScriptTest() {
    Rewriter r;
    r.BaseURL = fake.BaseURL();
    r.Key = "k";
    r.HTTP = net::HttpOptions{};
    r.HTTP->env = net::NoEnv;
    speaker.Rewriter = r;
    speaker.TTS = std::make_shared<fakevoice::TTS>();
    speaker.Log = &log;
  }

  // Also checks that Script fills in nothing but the text, leaving the voice and language empty
  // and SSML off.
  static std::vector<std::string> texts(const Script& s) {
    std::vector<std::string> out;
    for (const auto& u : s.Segments) {
      EXPECT_FALSE(u.SSML);
      EXPECT_EQ(u.Voice, "");
      EXPECT_EQ(u.Lang, "");
      out.push_back(u.Text);
    }
    return out;
  }
  // asked is the user message of the last request.
  std::string asked() const {
    auto calls = fake.Calls();
    if (calls.empty()) return "";
    auto doc = base::JsonDoc::Parse(calls.back().body);
    if (!doc) return "";
    auto m = base::Member(doc->root(), "messages");
    std::string last;
    // The user message follows the system message, so the last content read is the one wanted.
    for (auto e : simdjson::dom::array(m->get_array().value_unsafe())) last = base::MemberString(e, "content");
    return last;
  }
};

// Repeats the constant of script.cpp, which is local to that file; the two have to stay equal.
const std::string kEnd = "细节看文字。";

TEST_F(ScriptTest, SummaryOnlyPastFull) {
  Script s = speaker.Script(ctx, times("字", 799) + "。");  // 800 runes: read whole
  EXPECT_TRUE(s.Rewritten);
  EXPECT_EQ(asked(), "<原文>\n" + times("字", 799) + "。\n</原文>");
  // The fake echoes the 800 runes. The first 500 hold no sentence end and are cut by length, which
  // leaves 299 and the full stop. The announcement is put in front after the split, so it takes
  // nothing from the 500.
  EXPECT_EQ(texts(s), (std::vector<std::string>{"秘书回复，共 2 段。" + times("字", 500), times("字", 299) + "。"}));

  fake.Script(fakerewriter::Answer::Says(times("摘", 299) + "。", 10, 20));
  s = speaker.Script(ctx, times("字", 800) + "。");  // 801 runes: a summary of 300
  EXPECT_TRUE(asked().ends_with("\n</原文>\n压成不超过 300 字的摘要。"));
  EXPECT_TRUE(s.Rewritten);
  EXPECT_DOUBLE_EQ(s.Cost, (10 * 0.15 + 20 * 1.5) / 1e6);
  // At 300 runes the answer lies between the minimum of 100 and the limit of 450, so it is neither
  // cut nor given the fixed ending.
  EXPECT_EQ(texts(s), (std::vector<std::string>{times("摘", 299) + "。"}));
}

TEST_F(ScriptTest, RewrittenSummaryKeptWithinOneAndAHalf) {
  // The limit is 300 * 3 / 2 = 450. In the second case 445 runes and the ending of 6 make 451; the
  // ending is taken off, 300 runes are kept, and a full stop and the ending are added. In the
  // third the stop at rune 201 lies in the second half, so the cut falls there.
  struct {
    const char* name;
    std::string answer;
    std::string want;
  } cases[] = {
      {"450 runes stay whole", times("摘", 449) + "。", times("摘", 449) + "。"},
      {"451 are cut, the fixed end not doubled", times("摘", 445) + kEnd, times("摘", 300) + "。" + kEnd},
      {"the cut ends after a sentence", times("摘", 200) + "。" + times("摘", 250), times("摘", 200) + "。" + kEnd},
  };
  for (const auto& c : cases) {
    fake.Script(fakerewriter::Answer::Says(c.answer));
    Script s = speaker.Script(ctx, times("字", 900) + "。");
    EXPECT_TRUE(s.Rewritten) << c.name;
    EXPECT_EQ(texts(s), std::vector<std::string>{c.want}) << c.name;
  }
}

TEST_F(ScriptTest, FallsBackToTheRules) {
  const std::string reply = times("字", 900) + "。";
  // The cleaned reply of 901 runes has no sentence end near 300, so the cut adds a full stop of
  // its own before the fixed ending.
  const std::string rules = times("字", 300) + "。" + kEnd;
  // cost is what the dropped rewrite charged: a million prompt tokens give 0.15 and a million
  // completion tokens 1.5. The minimum is 300 / 3 = 100 runes for a summary, so 99 fail, and 100 /
  // 5 = 20 for the short reply, so 19 fail. That reply is under Full and is read whole, without
  // the fixed ending.
  struct {
    const char* name;
    fakerewriter::Answer answer;
    std::string reply;
    std::string error;
    double cost;
    std::vector<std::string> want;
  } cases[] = {
      {"refused", fakerewriter::Answer::Raw("{}", 503), reply, "rewrite refused, HTTP 503", 0, {rules}},
      {"blank", fakerewriter::Answer::Says(" ", 1'000'000, 0), reply, "rewrite: empty answer", 0.15, {rules}},
      {"a summary under a third", fakerewriter::Answer::Says(times("摘", 99), 0, 1'000'000), reply, "rewrite too short",
       1.5, {rules}},
      {"a reading under a fifth", fakerewriter::Answer::Says(times("摘", 19)), times("字", 99) + "。",
       "rewrite too short", 0, {times("字", 99) + "。"}},
  };
  for (const auto& c : cases) {
    logs.clear();
    fake.Script(c.answer);
    Script s = speaker.Script(ctx, c.reply);
    EXPECT_FALSE(s.Rewritten) << c.name;
    EXPECT_DOUBLE_EQ(s.Cost, c.cost) << c.name;
    EXPECT_EQ(texts(s), c.want) << c.name;
    ASSERT_EQ(logs.size(), 1u) << c.name;
    // ms is 0 because the test clock stands still during the rewrite.
    EXPECT_NE(logs[0].find("level=WARN msg=\"rewrite failed, using rules\" error=\"" + c.error + "\" ms=0"),
              std::string::npos)
        << logs[0];
  }

  // At the minimum the rewrite is taken.
  fake.Script(fakerewriter::Answer::Says(times("摘", 100)));
  // Exactly 100 runes pass, since the comparison refuses only what is below the minimum.
  EXPECT_TRUE(speaker.Script(ctx, reply).Rewritten);
  fake.Script(fakerewriter::Answer::Says(times("摘", 20)));
  EXPECT_TRUE(speaker.Script(ctx, times("字", 99) + "。").Rewritten);
}

TEST_F(ScriptTest, RulesAlone) {
  speaker.Rewriter.reset();
  Script s = speaker.Script(ctx, times("字", 1000));
  EXPECT_EQ(texts(s), std::vector<std::string>{times("字", 300) + "。" + kEnd});
  EXPECT_EQ(s.Cost, 0);

  // Raised so that 1200 runes are read whole and split into 500, 500 and 200.
  speaker.Full = 2000;
  s = speaker.Script(ctx, times("字", 1199));  // the cleaning ends it with a full stop
  EXPECT_EQ(texts(s), (std::vector<std::string>{"秘书回复，共 3 段。" + times("字", 500), times("字", 500),
                                                times("字", 199) + "。"}));
  EXPECT_TRUE(speaker.Script(ctx, " \n ").Segments.empty());
}

TEST_F(ScriptTest, BlankReplyAsksNothing) {
  // Cleaning leaves no runes, so Script skips the rewriter although one is set, and split drops
  // the blank text.
  EXPECT_TRUE(speaker.Script(ctx, "  \n").Segments.empty());
  EXPECT_TRUE(fake.Calls().empty());
}

}  // namespace
}  // namespace voice
