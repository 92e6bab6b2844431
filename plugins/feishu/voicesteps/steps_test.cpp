// The voice steps of a pass and the two speech strategies, against the fake host, the fake Feishu
// and the fake speech provider.
#include "plugins/feishu/voicesteps/steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "plugins/feishu/voicesteps/spoken.h"
#include "testing/bridge/fixture.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;

const char* kBoundLine = "已绑定飞书用户 (bound to Feishu user) ou_1";

// Nobody is bound until a test calls bind, so the cases without a bound person need no setup.
class VoiceStepsTest : public BridgeFixture {
 protected:
  // The bound person is ou_1; a test that needs a stranger uses another id, such as ou_2.
  void bind() {
    ASSERT_OK(store->Update([&](Data& d) { d.Binding = Binding{"cli_app", "tk", "ou_1", "oc_1", "", clock.Now()}; }));
  }
  // Must match the folder the tests hand to newVoice, which adds "/voice.json" to it.
  std::string voiceFile() const { return host.Dir() + "/state/voice.json"; }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces what the file held. The temporary stream closes at the end of the statement, so the
  // text is on disk before the next step reads it.
  static void write(const std::string& path, std::string_view text) { std::ofstream(path) << text; }
};

// Runs each reply through both modes and checks the card text and the reading side by side. The
// last row, a table without a block, is read as a fixed notice; it is the one row that expects a
// different constant for each mode.
TEST_F(VoiceStepsTest, TheStrategiesCardTextsAndScripts) {
  std::string many;
  for (int i = 0; i < 60; ++i) many += "这是很长的一句话。";  // 540 characters: longer than 120 s
  const std::string longBlock = "见上。\n<spoken>" + many + "</spoken>";
  struct Case {
    const char* name;
    std::string text, card;
    std::string beside, only;  // what is read with voice beside the text, and in its place
    bool ssml;
  } cases[] = {
      {"short, no block", "好的，明天见。", "好的，明天见。", "好的，明天见。", "好的，明天见。", false},
      {"a block after the text", "改好了，见下表。\n\n| a | b |\n<spoken><s>改好了。</s></spoken>",
       "改好了，见下表。\n\n| a | b |", "<speak><s>改好了。</s></speak>", "<speak><s>改好了。</s></speak>", true},
      {"only a block", "<spoken>全在这里。</spoken>", "全在这里。", "<speak>全在这里。</speak>",
       "<speak>全在这里。</speak>", true},
      {"long, no block", "| 表 | 格 |\n|---|---|\n| 1 | 2 |", "| 表 | 格 |\n|---|---|\n| 1 | 2 |",
       std::string(kNotice), std::string(kNoticeVoiceOnly), false},
  };
  using enum control::VoiceMode;
  withVoice();
  for (control::VoiceMode mode : {BesideText, VoiceOnly}) {
    // Applying settings again is enough to change the mode: "both" gives BesideText and
    // "voice_only" gives VoiceOnly, on the same controller.
    voice->applyVoice(ctx, {{"voice.feishu", "true"}, {"voice.output", mode == VoiceOnly ? "voice_only" : "both"}});
    ASSERT_EQ(voice->mode(), mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == VoiceOnly ? ", voice only" : ", beside"));
      EXPECT_EQ(voice->speech().Card(c.text), c.card);
      voice::Script s = voice->speech().Spoken(ctx, c.text, mode);
      // An ASSERT, because the checks below index the first segment and must not run on an empty
      // list.
      ASSERT_EQ(s.Segments.size(), 1u);
      EXPECT_EQ(s.Segments[0].Text, mode == VoiceOnly ? c.only : c.beside);
      EXPECT_EQ(s.Segments[0].SSML, c.ssml);
      EXPECT_TRUE(s.Segments[0].Voice.empty()) << "the controller gives the main voice";
      EXPECT_EQ(s.Cost, 0);
      EXPECT_FALSE(s.Rewritten);
    }
    // A reading cut to its longest length ends with the tail of the mode.
    std::string ssml = voice->speech().Spoken(ctx, longBlock, mode).Segments.at(0).Text;
    // The tail is a sentence of its own inside the closing speak tag, so the cut reading still
    // ends as complete markup.
    std::string tail = std::string("<s>") + std::string(mode == VoiceOnly ? kTailVoiceOnly : kTail) + "</s></speak>";
    EXPECT_TRUE(ssml.ends_with(tail)) << ssml;
    // The cut touches only the reading: the card drops the whole block, however long, and keeps
    // the text before it.
    EXPECT_EQ(voice->speech().Card(longBlock), "见上。");
  }
}

TEST_F(VoiceStepsTest, RulesReadWhatTheSpeakerMakesOfTheReply) {
  // With no strategy installed, speech() falls back to rules_, which has no speaker until newVoice
  // sets one.
  VoiceSteps plain(shared());  // given no strategy
  const std::string reply = "## 结果\n改好了，**三处**都过了测试。\n<spoken>改好了。</spoken>";
  EXPECT_EQ(plain.speech().Card(reply), reply) << "the rules show the reply as it is";
  EXPECT_TRUE(plain.speech().Spoken(ctx, reply, plain.mode()).Segments.empty()) << "no controller: nothing to read";

  withVoice();
  // Replaces rules_ with one on the new controller's speaker, so the same speech() call now has
  // something to read with. The folder differs from the one voiceFile() names, which keeps this
  // state file apart.
  plain.newVoice(host.Dir(), "sk-test", *dashscopeAt(dashscope->BaseURL()));
  // The scripted answer has neither the heading nor the bold marks of the reply, so finding it
  // unchanged in the segment shows that the reading came from the rewriter.
  dashscope->Rewriter().Script(fakerewriter::Answer::Says("改好了，三处都过了测试。", 120, 15));
  voice::Script s = plain.speech().Spoken(ctx, reply, plain.mode());
  EXPECT_TRUE(s.Rewritten);
  EXPECT_GT(s.Cost, 0) << "the rewrite is paid for";
  ASSERT_EQ(s.Segments.size(), 1u);
  EXPECT_EQ(s.Segments[0].Text, "改好了，三处都过了测试。");
  EXPECT_FALSE(s.Segments[0].SSML);
  auto calls = dashscope->Rewriter().Calls();
  // One reading makes one rewrite call, and it carries the key given to newVoice.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("Authorization"), "Bearer sk-test");
}

TEST_F(VoiceStepsTest, WithoutTheSpeechKeyThereIsNoController) {
  // The empty key returns before the address is looked at, so no reason is stored and the status
  // can only speak of the key.
  voice->newVoice(host.Dir() + "/state", "", *dashscopeAt(""));
  EXPECT_EQ(voice->controller(), nullptr);
  struct Case {
    const char* on;
    std::string status;
  } cases[] = {{"true", std::string(kNoSpeechKey)}, {"True", ""}, {" true", ""}, {"", ""}};
  for (const auto& c : cases) {
    voice->applyVoice(ctx, {{"voice.feishu", c.on}, {"voice.output", "voice_only"}});
    EXPECT_EQ(voice->voiceStatus(), c.status) << c.on;
    // "voice_only" is asked for in each case, yet the mode stays Off: it comes from the
    // controller, not from the settings.
    EXPECT_EQ(voice->mode(), control::VoiceMode::Off) << c.on;
  }
  EXPECT_FALSE(std::filesystem::exists(voiceFile()));

  // The status line carries the voice part after the bound person, and not with forwarding stopped.
  bind();
  // The last case above left voice off, so the voice part is empty and this first line names only
  // the bound person.
  status->report(ctx);
  voice->applyVoice(ctx, {{"voice.feishu", "true"}});
  status->report(ctx);
  // A stop replaces the whole line, the bound person included, although voice is still on and its
  // key still missing.
  ASSERT_OK(store->Update([](Data& d) { d.Stopped = "bad card"; }));
  status->report(ctx);
  EXPECT_EQ(host.Statuses(), (std::vector<std::string>{kBoundLine, std::string(kBoundLine) + " · " + std::string(kNoSpeechKey),
                                                       "转发已停止 (forwarding stopped): bad card"}));
}

TEST_F(VoiceStepsTest, AnAbsurdCapStillGivesAStatusLineTheHostTakes) {
  withVoice();
  bind();
  // Written out in full, 1e300 has 301 digits, so the cap alone can overrun the status line.
  voice->applyVoice(ctx, {{"voice.feishu", "true"}, {"voice.feishu_monthly_cap", "1e300"}});
  status->report(ctx);
  ASSERT_EQ(host.Statuses().size(), 1u);
  const std::string line = host.Statuses().at(0);
  // The ellipsis counts towards the limit: with it, the line is exactly kMaxStatus long, counted
  // in runes and not in bytes.
  EXPECT_EQ(base::RuneCount(line), kMaxStatus);
  EXPECT_TRUE(line.starts_with(std::string(kBoundLine) + " · 语音开 · 本月 0.00 元 / 上限 1000")) << line;
  EXPECT_TRUE(line.ends_with("…")) << line;
}

TEST_F(VoiceStepsTest, AnUnreadableVoiceStateIsMovedAsideAndVoiceStartsAfresh) {
  // The JSON breaks off after "since", so loading fails although month and spending can still be
  // made out; none of it is used.
  write(voiceFile(), R"({"month":"2027-01","spent":12.5,"since":)");
  // An older .bad file must not block the move: the newer unreadable state takes its place.
  write(voiceFile() + ".bad", "an older one");
  withVoice();
  ASSERT_NE(voice->controller(), nullptr);
  EXPECT_EQ(logged("level=ERROR msg=\"the voice's state was unreadable, so it starts afresh\"").size(), 1u);
  EXPECT_EQ(slurp(voiceFile() + ".bad"), R"({"month":"2027-01","spent":12.5,"since":)");
  // The 12.5 of the broken file is not carried over.
  EXPECT_EQ(voice->controller()->state().Spent, 0);
  // The first save writes a fresh file that reads back.
  EXPECT_TRUE(slurp(voiceFile()).contains(R"("spent":0,)")) << slurp(voiceFile());
  EXPECT_EQ(voice->voiceStatus(), "语音开 · 本月 0.00 元 / 上限 300 元");

  // A readable file is kept: the month's spending carries over into the next pass.
  std::string saved = slurp(voiceFile());
  // The 10 is the length of "spent":0, with its quotes, colon and comma; a change to the searched
  // text needs a new count.
  write(voiceFile(), saved.replace(saved.find(R"("spent":0,)"), 10, R"("spent":12.345,)"));
  VoiceSteps next(shared(), std::make_unique<SpokenSpeech>());
  next.newVoice(host.Dir() + "/state", "sk-test", *dashscopeAt(dashscope->BaseURL()));
  next.applyVoice(ctx, {{"voice.feishu", "true"}});
  // The stored 12.345 is shown to two places, as 12.35.
  EXPECT_EQ(next.voiceStatus(), "语音开 · 本月 12.35 元 / 上限 300 元");
  // Still the one line from the first load: the second pass read its file without complaint.
  EXPECT_EQ(logged("unreadable").size(), 1u);
}

// Numbers that no month's spending or count can be make the file unreadable as well: kept, they
// would bend the cap either way or stop every save.
TEST_F(VoiceStepsTest, NumbersBeyondReasonMakeTheVoiceStateUnreadable) {
  bind();
  // The cap is tiny but not zero, and the status shows it as 0. Had a spending of -5 been kept, it
  // would leave 5.0001 of room and the reply would go out.
  const VoiceSettingsMap tight{
      {"voice.feishu", "true"}, {"voice.feishu_monthly_cap", "0.0001"}, {"voice.feishu_reserve", "0"}};
  // The first two lie beyond the range of a double, which ends near 1.8e308; the last two are
  // ordinary numbers, but no total or count can be negative.
  for (std::string bent : {R"("spent":-1e400)", R"("spent":1e400)", R"("spent":-5)", R"("unread":-1)"}) {
    const std::string content = R"({"month":"2026-12",)" + bent + "}";
    write(voiceFile(), content);
    // Clears the file moved aside in the round before, so the check below can only be met by this
    // round's move.
    std::filesystem::remove(voiceFile() + ".bad");
    VoiceSteps steps(shared(), std::make_unique<SpokenSpeech>());
    steps.newVoice(host.Dir() + "/state", "sk-test", *dashscopeAt("http://127.0.0.1:1"));
    ASSERT_NE(steps.controller(), nullptr) << bent;
    EXPECT_EQ(slurp(voiceFile() + ".bad"), content) << bent;
    // The whole state starts afresh, not just the bent field: the month, readable in each case,
    // goes too.
    EXPECT_EQ(steps.controller()->state(), control::State{}) << bent;
    steps.applyVoice(ctx, tight);
    EXPECT_FALSE(steps.reply(ctx, "ou_1", "om_1", "好的")) << bent << ": the cap holds";
    EXPECT_TRUE(steps.voiceStatus().starts_with("语音关 · 本月 0.00 元 / 上限 0 元 · 到上限自动关")) << steps.voiceStatus();
    EXPECT_TRUE(slurp(voiceFile()).contains(R"("spent":0,)")) << bent << ": saved again";
  }
  // One line for each of the four bent values.
  EXPECT_EQ(logged("the voice's state was unreadable").size(), 4u);
  EXPECT_TRUE(logged("voice state not saved").empty());
}

// An address of the speech provider that cannot be used costs voice for the run, and says why.
TEST_F(VoiceStepsTest, AnUnusableSpeechAddressLeavesVoiceOffAndSaysWhy) {
  Dashscope at;
  at.Unusable = "DASHSCOPE_BASE_URL: not an http or https address";
  // The key is present, so the address alone is what leaves the pass without a controller.
  voice->newVoice(host.Dir() + "/state", "sk-test", at);
  EXPECT_EQ(voice->controller(), nullptr);
  // Unlike a missing key, an unusable address is reported with voice switched off as well.
  for (const char* on : {"true", "false"}) {
    voice->applyVoice(ctx, {{"voice.feishu", on}});
    EXPECT_EQ(voice->voiceStatus(), "语音不可用 (voice unavailable): DASHSCOPE_BASE_URL: not an http or https address");
    EXPECT_EQ(voice->mode(), control::VoiceMode::Off);
  }
  EXPECT_FALSE(voice->reply(ctx, "ou_1", "om_1", "好的"));
  // newVoice returns before it sets up or loads any state, so no file appears.
  EXPECT_FALSE(std::filesystem::exists(voiceFile()));
}

TEST_F(VoiceStepsTest, SettingsGiveTheModeAndTheLanguageVoices) {
  // The blank English voice counts as not set and the Japanese one loses its spaces, which leaves
  // one entry in the map.
  withVoice({{"voice.feishu", "true"},
             {"voice.output", "voice_only"},
             {"voice.voice", "v_main"},
             {"voice.voice_en", "  "},
             {"voice.voice_ja", " v_ja "}});
  EXPECT_EQ(voice->mode(), control::VoiceMode::VoiceOnly);
  voice::Voices langs = voice->languageVoices(ctx);
  EXPECT_EQ(langs.Main, "") << "the controller gives the main voice";
  EXPECT_EQ(langs.ByLang, (std::map<std::string, std::string>{{"ja", "v_ja"}}));
  // "voice only" with a space is not a known output, so the mode falls back to BesideText. The
  // language voices go as well: each call replaces the earlier settings rather than adding to
  // them.
  voice->applyVoice(ctx, {{"voice.feishu", "true"}, {"voice.output", "voice only"}});
  EXPECT_EQ(voice->mode(), control::VoiceMode::BesideText);
  EXPECT_TRUE(voice->languageVoices(ctx).ByLang.empty());
  voice->applyVoice(ctx, {{"voice.feishu", "True"}});
  EXPECT_EQ(voice->mode(), control::VoiceMode::Off);
  // With a controller, "True" gives a status that says voice is off; without one, the same value
  // gives an empty status.
  EXPECT_EQ(voice->voiceStatus(), "语音关 · 本月 0.00 元 / 上限 300 元");
}

TEST_F(VoiceStepsTest, OnlyTheBoundPersonsReadReceiptsCount) {
  // Starts with two unread messages, so a receipt that counts shows as a drop to 0. Voice is off
  // here, and receipts count all the same.
  write(voiceFile(), R"({"month":"","spent":0,"since":"0001-01-01T00:00:00Z","was_on":false,"unread":2})");
  withVoice({{"voice.feishu", "false"}});
  voice->read(ctx, "ou_1");
  EXPECT_EQ(voice->controller()->state().Unread, 2) << "nobody is bound";
  bind();
  voice->read(ctx, "ou_2");
  EXPECT_EQ(voice->controller()->state().Unread, 2);
  voice->read(ctx, "ou_1");
  EXPECT_EQ(voice->controller()->state().Unread, 0);
  // The new count is in the file as soon as read returns, with no tick in between.
  EXPECT_TRUE(slurp(voiceFile()).contains(R"("unread":0)"));
}

// Follows both callbacks that newVoice gives the controller: SwitchOff ends in a host request,
// Notice in a text message to the bound person.
TEST_F(VoiceStepsTest, ReachingTheCapSwitchesOffAtTheHostAndTellsTheBoundPerson) {
  bind();
  const VoiceSettingsMap capped{{"voice.feishu", "true"}, {"voice.feishu_monthly_cap", "0"}};
  // A cap of 0 is reached before anything is spent, so applying the settings is enough to switch
  // voice off; no reply is needed.
  withVoice(capped);
  EXPECT_EQ(voice->mode(), control::VoiceMode::Off);
  auto offs = host.Requests("voice", "SwitchVoiceOff");
  ASSERT_EQ(offs.size(), 1u);
  EXPECT_TRUE(offs[0].Decode<api::SwitchVoiceOffRequest>().GetWriteMeta()->GetCommandID().starts_with("feishu-off-"));
  auto texts = created("text");
  ASSERT_EQ(texts.size(), 1u);
  auto doc = base::JsonDoc::Parse(texts[0]);
  EXPECT_EQ(base::MemberString(doc->root(), "receive_id"), "ou_1");
  EXPECT_TRUE(base::MemberString(doc->root(), "content").contains("到了 0 元上限附近，语音开不了，已关闭。"));
  EXPECT_EQ(base::MemberString(doc->root(), "uuid").size(), 32u);
  EXPECT_TRUE(voice->voiceStatus().starts_with("语音关 · 本月 0.00 元 / 上限 0 元 · 到上限自动关 "))
      << voice->voiceStatus();

  // Switched on again with nobody bound: off at the host again, and nobody to tell.
  ASSERT_OK(store->Update([](Data& d) { d.Binding.reset(); }));
  // Applying the same settings again repeats the switch-off, so the host's count goes to 2 while
  // the texts stay at 1.
  voice->applyVoice(ctx, capped);
  EXPECT_EQ(host.Count("voice", "SwitchVoiceOff"), 2u);
  EXPECT_EQ(created("text").size(), 1u);
  // notice returns an empty error when nobody is bound, so the controller has no failure to log.
  EXPECT_TRUE(logged("notice not sent").empty());
}

}  // namespace
}  // namespace feishu
