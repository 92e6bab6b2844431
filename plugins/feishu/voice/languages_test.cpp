/*
 * Checks the language segmentation by itself and then Multilingual on top of it. The first tests
 * compare the pieces that byKey cuts from plain text and SSML, and the tokens and helpers beneath.
 * The later ones put Scripted in place of the speech service: it records each call and answers
 * with audio, a failure or a different frame shape, so the order of calls, the summed cost and the
 * fallbacks can be read off without a network.
 */
#include "plugins/feishu/voice/languages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "plugins/feishu/voice/mp3.h"
#include "testing/fakespeech/mp3.h"

namespace voice {
namespace {

// 44 characters with 35 letters, well past the 20 that a stretch must exceed to count as English.
const std::string kFox = "The quick brown fox jumps over the lazy dog.";

// Stands in for piece in comparisons, since it has the equality that the expected vectors need.
struct Piece {
  std::string lang;
  bool mixed;
  std::string text;
  bool operator==(const Piece&) const = default;
};

// The test library finds this through Piece's namespace and prints readable pieces when a
// comparison fails.
std::ostream& operator<<(std::ostream& o, const Piece& p) {
  return o << "{" << p.lang << (p.mixed ? " mixed" : "") << " " << p.text << "}";
}

std::vector<Piece> pieces(std::string_view text, bool ssml, const Voices& v) {
  std::vector<Piece> out;
  for (auto& p : byKey(text, ssml, [&](const Lang& l) { return v.For(l); })) out.push_back({p.lang, p.mixed, p.text});
  return out;
}

// One-letter voice names make the calls easy to compare: m is the main voice, the others belong to
// one language.
const Voices kEn{"m", {{"en", "e"}}};
const Voices kJa{"m", {{"ja", "j"}}};
const Voices kKo{"m", {{"ko", "k"}}};
const Voices kAll{"m", {{"en", "e"}, {"ja", "j"}, {"ko", "k"}}};

// The expected pieces add up to the input, blanks and marks included. A character without a script
// goes with the text before it, so the space after the fox sentence is English and "。" stays with
// its sentence. In ラーメン the mark ー is not kana by class, yet it inherits Japanese from ラ.
TEST(Languages, PlainPieces) {
  struct {
    const char* name;
    std::string text;
    // The voices decide the cuts: the same text with the fox sentence gives three pieces under
    // kEn, but one mixed piece under kJa, where English and Chinese share m.
    Voices voices;
    std::vector<Piece> want;
  } cases[] = {
      {"Chinese alone", "你好，明天见。", kEn, {{"zh", false, "你好，明天见。"}}},
      {"a short English word stays", "我们用 GitHub Actions 跑。", kEn, {{"zh", false, "我们用 GitHub Actions 跑。"}}},
      {"a long English passage",
       "我们开会。" + kFox + " 然后回家。",
       kEn,
       {{"zh", false, "我们开会。"}, {"en", false, kFox + " "}, {"zh", false, "然后回家。"}}},
      {"English without its voice shares the main voice",
       "我们开会。" + kFox + " 然后回家。",
       kJa,
       {{"zh", true, "我们开会。" + kFox + " 然后回家。"}}},
      {"one Hangul syllable takes the language before it", "我喜欢김。", kKo, {{"zh", false, "我喜欢김。"}}},
      {"two Hangul syllables with a blank are Korean",
       "两个 가 나 字",
       kKo,
       {{"zh", false, "两个 "}, {"ko", false, "가 나 "}, {"zh", false, "字"}}},
      {"one kana stays Chinese", "这是ア。", kJa, {{"zh", false, "这是ア。"}}},
      {"Han joined to kana by a soft mark is Japanese",
       "今天去了。东京、とても好き。",
       kJa,
       {{"zh", false, "今天去了。"}, {"ja", false, "东京、とても好き。"}}},
      {"the prolonged sound mark goes with its word", "吃了。ラーメンです。", kJa,
       {{"zh", false, "吃了。"}, {"ja", false, "ラーメンです。"}}},
      {"every language", "안녕 하세요。我们开会。とても好きです。" + kFox, kAll,
       {{"ko", false, "안녕 하세요。"}, {"zh", false, "我们开会。"}, {"ja", false, "とても好きです。"}, {"en", false, kFox}}},
      {"letters not the most of a long stretch", "号码 a1 b2 c3 d4 e5 f6 g7 h8 结束", kEn,
       {{"zh", false, "号码 a1 b2 c3 d4 e5 f6 g7 h8 结束"}}},
      {"empty", "", kEn, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text, false, c.voices), c.want) << c.name;
}

// Each piece must be a complete speak document, with open elements closed at the cut and repeated
// in the next piece. Documents that speakBody refuses, here for a bare "&" or an attribute on
// speak, come back uncut as Chinese.
TEST(Languages, SSMLPieces) {
  struct {
    const char* name;
    std::string text;
    std::vector<Piece> want;
  } cases[] = {
      {"sentences", "<speak><s>我们开会。</s><s>" + kFox + "</s><s>好。</s></speak>",
       {{"zh", false, "<speak><s>我们开会。</s></speak>"},
        {"en", false, "<speak><s>" + kFox + "</s></speak>"},
        {"zh", false, "<speak><s>好。</s></speak>"}}},
      {"an element across pieces is closed and opened again",
       "<speak><prosody rate=\"fast\">我们开会。" + kFox + "</prosody></speak>",
       {{"zh", false, "<speak><prosody rate=\"fast\">我们开会。</prosody></speak>"},
        {"en", false, "<speak><prosody rate=\"fast\">" + kFox + "</prosody></speak>"}}},
      {"a blank span goes to the span after it",
       "<speak>我们开会。<s></s>" + kFox + "</speak>",
       {{"zh", false, "<speak>我们开会。<s></s></speak>"}, {"en", false, "<speak>" + kFox + "</speak>"}}},
      {"a trailing opening tag stays with the text before it",
       "<speak>我。" + kFox + "<s></s></speak>",
       {{"zh", false, "<speak>我。</speak>"}, {"en", false, "<speak>" + kFox + "<s></s></speak>"}}},
      {"a character reference is one token", "<speak>我们&amp;你们。</speak>", {{"zh", false, "<speak>我们&amp;你们。</speak>"}}},
      {"not well-formed", "<speak>我们 & " + kFox + "</speak>", {{"zh", false, "<speak>我们 & " + kFox + "</speak>"}}},
      {"speak with attributes", "<speak a=\"1\">" + kFox + "</speak>", {{"zh", false, "<speak a=\"1\">" + kFox + "</speak>"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text, true, kEn), c.want) << c.name;
}

TEST(Languages, Tokens) {
  auto t = tokenize("<s a='1'>a&lt;< b\t><break time=\"1s\"/></s>&x", true);
  // The eight are the s tag, a, &lt;, the b tag, the break tag, the closing s tag, & and x.
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[0].open, "s");
  EXPECT_EQ(t[0].cls, kMarkup);
  EXPECT_EQ(t[2].s, "&lt;");
  EXPECT_EQ(t[3].open, "b") << "blanks around the name are not part of it";
  EXPECT_TRUE(t[4].open.empty() && t[4].shut.empty()) << "self-closing";
  EXPECT_EQ(t[5].shut, "s");
  EXPECT_EQ(t[6].s, "&") << "an '&' without ';' is a character";
  // Without SSML a tag is just its three characters.
  EXPECT_EQ(tokenize("<s>", false).size(), 3u);
  EXPECT_EQ(speakBody("  <speak>a<s/></speak>\n"), "a<s/>");
  // Two roots pass a check of the first and last tag but are not one XML document.
  EXPECT_FALSE(speakBody("<speak>a</speak><speak>b</speak>"));
  // XML itself does not define nbsp, so the parser rejects the reference.
  EXPECT_FALSE(speakBody("<speak>&nbsp;</speak>"));
  // The English setting is blank after trimming and the Korean one empty, so neither gets an
  // entry; " j " is stored trimmed.
  EXPECT_EQ(LanguageVoices("m", [](std::string_view k) { return k == "voice.voice_en" ? " \t" : k == "voice.voice_ja" ? " j " : ""; }).ByLang,
            (std::map<Lang, std::string>{{"ja", "j"}}));
}

// A speech client that records its calls and answers as told.
struct Scripted final : Synthesizer {
  // Synthesize is const in the interface, so the record it keeps has to be mutable.
  mutable std::mutex m;
  mutable std::vector<Utterance> calls;
  // fail names the voices that fail; rates gives a voice's MP3 another sample rate.
  std::set<std::string> fail;
  std::map<std::string, fakespeech::FrameShape> rates;
  std::size_t pad = 0;  // bytes added to every answer

  // Priced by the text, unlike the flat 0.5 of a call, so the tests can tell an estimate from a
  // sum of calls.
  double Cost(const Utterance& u) const override { return Billable(u.SSML ? Plain(u.Text) : u.Text) / 100.0; }
  // A call is recorded and charged before it may fail, as with a service that broke off after
  // speaking. The audio is made from the number of calls so far, so the first gives MP3(1) and the
  // second MP3(2), and a result shows which calls it came from. Clearing calls starts the
  // numbering again.
  base::Error Synthesize(const base::Context&, const Utterance& u, Audio& out) const override {
    std::lock_guard l(m);
    calls.push_back(u);
    out = Audio{};
    out.Billable = 1;
    out.Cost = 0.5;
    if (fail.contains(u.Voice)) return base::Error::New("tts failed: " + u.Voice);
    auto shape = rates.contains(u.Voice) ? rates.at(u.Voice) : fakespeech::FrameShape{};
    out.MP3 = fakespeech::MP3(static_cast<int>(calls.size()), shape);
    out.MP3.append(pad, '\0');
    return {};
  }
};

// logs is declared before log, whose callback appends to it, so it is destroyed after the logger.
struct MultilingualTest : ::testing::Test {
  std::shared_ptr<Scripted> tts = std::make_shared<Scripted>();
  std::vector<std::string> logs;
  base::Logger log{base::SystemClock(), [this](std::string_view l) { logs.emplace_back(l); }};
  Multilingual ml;
  base::Context ctx = base::Context::Background();

  void SetUp() override {
    ml.TTS = tts;
    ml.Log = &log;
  }
  // Until a test calls this, ml.Voices stays unset and Multilingual knows no language voices.
  void voices(Voices v) {
    ml.Voices = [v](const base::Context&) { return v; };
  }
  std::vector<std::pair<std::string, std::string>> calls() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& u : tts->calls) out.emplace_back(u.Voice, u.Lang);
    return out;
  }
  bool logged(std::string_view part) {
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

using Calls = std::vector<std::pair<std::string, std::string>>;

// Three ways to a single call: no Voices function, which leaves the voice empty, voices without
// any language, and a text with one language. In the last the Chinese piece has no voice of its
// own, so the caller's hint x is passed on.
TEST_F(MultilingualTest, WithoutLanguageVoicesTheUtteranceGoesWhole) {
  Audio a;
  Utterance u{"我们开会。" + kFox, false, "", "zh"};
  ASSERT_FALSE(ml.Synthesize(ctx, u, a));
  voices({"main", {}});
  ASSERT_FALSE(ml.Synthesize(ctx, u, a));
  voices(kEn);
  ASSERT_FALSE(ml.Synthesize(ctx, {"只有中文。", false, "", "x"}, a));
  EXPECT_EQ(calls(), (Calls{{"", "zh"}, {"main", "zh"}, {"m", "x"}}));
  EXPECT_EQ(tts->calls[0].Text, u.Text);
  EXPECT_EQ(ml.Cost(u), tts->Cost(u));
}

TEST_F(MultilingualTest, PiecesAreReadInTheirVoicesAndJoined) {
  voices(kEn);
  Audio a;
  ASSERT_FALSE(ml.Synthesize(ctx, {"我们开会。" + kFox + " 然后回家。", false, "own", "zh"}, a));
  // The caller's voice replaces m for the Chinese pieces, while English keeps e and gets its own
  // hint.
  EXPECT_EQ(calls(), (Calls{{"own", "zh"}, {"e", "en"}, {"own", "zh"}}));
  EXPECT_EQ(a.MP3, fakespeech::MP3(1) + fakespeech::MP3(2) + fakespeech::MP3(3));
  EXPECT_EQ(a.Billable, 3);
  EXPECT_DOUBLE_EQ(a.Cost, 1.5);
  // Pieces are numbered from 0. The 45 characters are the 44 of the sentence and the blank after
  // it.
  EXPECT_TRUE(logged("msg=\"a piece read\" piece=1 lang=en voice=e chars=45"));

  tts->calls.clear();
  ASSERT_FALSE(ml.Synthesize(ctx, {kFox, false, "", "zh"}, a));
  EXPECT_EQ(calls(), (Calls{{"e", "en"}})) << "one piece is one call in its own voice";
}

TEST_F(MultilingualTest, AFailingLanguageVoiceFallsBackToTheMainVoice) {
  voices(kEn);
  tts->fail = {"e"};
  Audio a;
  ASSERT_FALSE(ml.Synthesize(ctx, {"我们开会。" + kFox, false, "", "zh"}, a));
  // The retry uses the main voice and the caller's hint zh, not en.
  EXPECT_EQ(calls(), (Calls{{"m", "zh"}, {"e", "en"}, {"m", "zh"}}));
  EXPECT_EQ(a.Billable, 3);
  EXPECT_DOUBLE_EQ(a.Cost, 1.5) << "both attempts count";
  EXPECT_TRUE(logged("msg=\"a language's voice failed, reading it in the main voice\" lang=en error=\"tts failed: e\""));

  tts->calls.clear();
  tts->fail = {"e", "m"};
  auto err = ml.Synthesize(ctx, {kFox + "我们开会。", false, "", ""}, a);
  EXPECT_EQ(err.Text(), "tts failed: m");
  // English comes first here and fails in both voices, so the Chinese piece is never sent. The two
  // attempts still cost 2 * 0.5.
  EXPECT_EQ(calls(), (Calls{{"e", "en"}, {"m", ""}}));
  EXPECT_TRUE(a.MP3.empty());
  EXPECT_DOUBLE_EQ(a.Cost, 1.0);

  tts->calls.clear();
  // Scripted ignores the context, so the first call is made even after the cancellation and fails
  // because of its voice; what is tested is that no retry follows.
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(ml.Synthesize(cancelled, {kFox + "我们开会。", false, "", ""}, a));
  EXPECT_EQ(calls(), (Calls{{"e", "en"}})) << "no second try once the caller gave up";
}

TEST_F(MultilingualTest, PiecesThatDoNotJoinAreReadWhole) {
  voices(kEn);
  // Frames of another sample rate cannot be joined to those of the first piece.
  tts->rates["e"] = fakespeech::FrameShape{2, 8, 2, true, false};  // 16000 Hz
  Audio a;
  Utterance u{"我们开会。" + kFox, false, "", "zh"};
  ASSERT_FALSE(ml.Synthesize(ctx, u, a));
  EXPECT_EQ(calls(), (Calls{{"m", "zh"}, {"e", "en"}, {"m", "zh"}}));
  EXPECT_EQ(tts->calls[2].Text, u.Text);
  // The result is the audio of the third call alone, while the cost covers the two discarded
  // pieces too.
  EXPECT_EQ(a.MP3, fakespeech::MP3(3));
  EXPECT_EQ(a.Billable, 3);
  EXPECT_DOUBLE_EQ(a.Cost, 1.5);
  EXPECT_TRUE(logged("msg=\"the pieces do not join, reading it all in the main voice\" error=\"mp3 part 1: 16000 Hz"));
}

// Each piece is within its own bound, yet all of them together may bring no more than one
// utterance may.
TEST_F(MultilingualTest, ThePiecesTogetherStayWithinTheCap) {
  voices(kEn);
  // One padded answer stays below the cap, but two of them with their frames exceed it, so the
  // second of the three pieces ends the call.
  tts->pad = kAudioCap / 2;
  Audio a;
  auto err = ml.Synthesize(ctx, {"我们开会。" + kFox + " 然后回家。", false, "", "zh"}, a);
  EXPECT_EQ(err.Text(), fmt::format("tts: more than {} bytes of audio for one utterance", kAudioCap));
  EXPECT_EQ(tts->calls.size(), 2u) << "no piece after the one that passed the cap";
  EXPECT_TRUE(a.MP3.empty());
  EXPECT_EQ(a.Billable, 2);
  EXPECT_DOUBLE_EQ(a.Cost, 1.0);
}

TEST_F(MultilingualTest, MoreThanEightPiecesAreReadWhole) {
  voices(kEn);
  std::string text;
  for (int i = 0; i < 4; ++i) text += "我们开会。" + kFox;
  // Four rounds of Chinese and English make eight pieces, the largest number still read
  // separately. The "好。" added below makes a ninth, and the text goes out in one call.
  ASSERT_EQ(pieces(text, false, kEn).size(), 8u);
  Audio a;
  ASSERT_FALSE(ml.Synthesize(ctx, {text, false, "", ""}, a));
  EXPECT_EQ(tts->calls.size(), 8u);
  tts->calls.clear();
  ASSERT_FALSE(ml.Synthesize(ctx, {text + "好。", false, "", ""}, a));
  EXPECT_EQ(calls(), (Calls{{"m", ""}}));
}

}  // namespace
}  // namespace voice
