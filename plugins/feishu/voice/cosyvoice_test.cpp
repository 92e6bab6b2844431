/*
 * Drives CosyVoice over a WebSocket against a scripted fake service and checks the commands it
 * sent, the audio and charge it returned and the wording of its errors. A test pushes scripts in
 * the order the connections will be made, calls Synthesize, then reads the recorded commands back
 * by connection index. The fixture is built anew for each test, so the indexes start at 0 again.
 * The last test puts the same client under Multilingual, to see that the charge of a failed voice
 * reaches the final result.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "base/clock.h"
#include "plugins/feishu/voice/languages.h"
#include "plugins/feishu/voice/cosyvoice.h"
#include "testing/fakespeech/fakespeech.h"

namespace voice {
namespace {

using fakespeech::FakeSpeech;
using fakespeech::MP3;
using fakespeech::Out;
using ServiceScript = fakespeech::Script;

// Expected payloads can be written with free spacing and key order, because the recorded ones are
// in the same canonical form.
std::string canon(std::string_view json) { return FakeSpeech::Canonical(json); }

struct CosyVoiceTest : ::testing::Test {
  FakeSpeech fake;
  CosyVoice tts;
  base::Context ctx = base::Context::Background();

  // SampleRate and Price keep their defaults, which is why the payloads say 24000 and a cost is
  // the billable count over 10,000.
  void SetUp() override {
    tts.URL = fake.URL();
    tts.Key = "sk-test";
    tts.Model = "cosyvoice-v3-flash";
    tts.Voice = "longshuo_v3";
  }
  // onRun keeps its default, so the task starts as usual and the script takes over at the finish
  // command.
  ServiceScript finishing(std::vector<Out> onFinish) {
    ServiceScript s;
    s.onFinish = std::move(onFinish);
    return s;
  }
  // payloads are the canonical payloads of one connection's commands.
  std::vector<std::string> payloads(std::size_t i = 0) {
    std::vector<std::string> out;
    auto conns = fake.Connections();
    for (const auto& c : conns.at(i).commands) out.push_back(c.payload);
    return out;
  }
};

TEST_F(CosyVoiceTest, SynthesisesSSMLWithALanguageHint) {
  Utterance u{"<speak>你好&amp;<break time=\"1s\"/></speak>", true, "", "en"};
  Audio a;
  ASSERT_FALSE(tts.Synthesize(ctx, u, a));
  // No script was pushed, so the fake gives its default answer, MP3(3).
  EXPECT_EQ(a.MP3, MP3(3));
  // 你好 makes 4 of the 9, as it does in the bound test, which leaves 5, the length of &amp; as
  // written.
  EXPECT_EQ(a.Billable, 9);
  EXPECT_DOUBLE_EQ(a.Cost, 9 / 10000.0);
  EXPECT_DOUBLE_EQ(tts.Cost(u), a.Cost);

  auto conn = fake.Connections().at(0);
  // The message after << is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(conn.problems.empty()) << conn.problems.front();
  EXPECT_EQ(conn.target, "/api-ws/v1/inference");
  EXPECT_EQ(conn.Header("Authorization"), "Bearer sk-test");
  // One call sends three commands: the task's settings with an empty input, the text, and an empty
  // input to finish. text_type stays PlainText for SSML too; enable_ssml is what tells them apart.
  EXPECT_EQ(payloads(), (std::vector<std::string>{
                            canon(R"({"task_group":"audio","task":"tts","function":"SpeechSynthesizer",
                                      "model":"cosyvoice-v3-flash","input":{},
                                      "parameters":{"text_type":"PlainText","voice":"longshuo_v3","format":"mp3",
                                                    "sample_rate":24000,"enable_ssml":true,"language_hints":["en"]}})"),
                            canon(R"({"input":{"text":"<speak>你好&amp;<break time=\"1s\"/></speak>"}})"),
                            canon(R"({"input":{}})"),
                        }));
}

TEST_F(CosyVoiceTest, PlainTextInItsOwnVoice) {
  Audio a;
  ASSERT_FALSE(tts.Synthesize(ctx, {"ab，中", false, "longxiaochun_v3", ""}, a));
  EXPECT_EQ(a.Billable, 6);
  // enable_ssml and language_hints are left out altogether, not sent as false or empty, when the
  // text is plain and has no language.
  EXPECT_EQ(payloads()[0], canon(R"({"task_group":"audio","task":"tts","function":"SpeechSynthesizer",
                                     "model":"cosyvoice-v3-flash","input":{},
                                     "parameters":{"text_type":"PlainText","voice":"longxiaochun_v3","format":"mp3",
                                                   "sample_rate":24000}})"));
}

TEST_F(CosyVoiceTest, AudioMayComeFirstAndOtherMessagesAreIgnored) {
  ServiceScript s;
  // Audio ahead of the started event is kept, and neither unparsable text nor an unknown event
  // ends the call.
  s.onRun = {Out::Audio(MP3(1)), Out::Text("not json"), Out::Event("result-generated"), Out::Started()};
  // A numeric event is valid JSON of the wrong type and must be passed over like an unknown name.
  s.onFinish = {Out::Audio(MP3(2)), Out::Text(R"({"header":{"event":7}})"), Out::Finished()};
  fake.Push(s);
  Audio a;
  ASSERT_FALSE(tts.Synthesize(ctx, {"好", false, "", ""}, a));
  EXPECT_EQ(a.MP3, MP3(1) + MP3(2));
}

TEST_F(CosyVoiceTest, Failures) {
  ServiceScript failedAfterAudio = finishing({Out::Audio(MP3(1)), Out::Failed("InternalError")});
  ServiceScript noAudio = finishing({Out::Finished()});
  ServiceScript failedAtOnce;
  failedAtOnce.onRun = {Out::Failed("InvalidParameter")};
  ServiceScript refused;
  refused.refuse = 401;
  ServiceScript dropped;
  dropped.onRun = {Out::Drop()};
  ServiceScript droppedAfterAudio = finishing({Out::Audio(MP3(1)), Out::Drop()});
  struct {
    const char* name;
    ServiceScript script;
    std::string want;
    int billable;  // counted only once the service has spoken
  } cases[] = {
      {"task failed after audio", failedAfterAudio, "tts failed: InternalError", 2},
      {"finished without audio", noAudio, "tts: no audio", 0},
      {"failed at once", failedAtOnce, "tts failed: InvalidParameter", 0},
      {"upgrade refused", refused, "tts refused, HTTP 401", 0},
      {"dropped", dropped, "tts connection lost", 0},
      {"dropped after audio", droppedAfterAudio, "tts connection lost", 2},
  };
  for (auto& c : cases) {
    fake.Push(c.script);
    // The result starts out dirty, so the checks below also prove that a failed call clears the
    // audio and overwrites both counts: 9 becomes 2 where 中 was partly spoken, 0 where no audio
    // came.
    Audio a{"stale", 9, 9};
    EXPECT_EQ(tts.Synthesize(ctx, {"中", false, "", ""}, a).Text(), c.want) << c.name;
    EXPECT_TRUE(a.MP3.empty()) << c.name;
    EXPECT_EQ(a.Billable, c.billable) << c.name;
    EXPECT_DOUBLE_EQ(a.Cost, c.billable / 10000.0) << c.name;
  }
  for (const auto& conn : fake.Connections()) EXPECT_TRUE(conn.problems.empty()) << conn.problems.front();

  // The copy keeps the other settings. Nothing is expected to listen on port 1, so this is a
  // failure to connect, told apart from a connection lost later.
  CosyVoice nowhere = tts;
  nowhere.URL = "ws://127.0.0.1:1/api-ws/v1/inference";
  Audio a;
  EXPECT_EQ(nowhere.Synthesize(ctx, {"中", false, "", ""}, a).Text(), "tts not reached");
}

// The service cannot make the plugin hold more audio than the text can need: past the bound the
// call fails at once and the connection closes, and the characters count as spoken.
TEST_F(CosyVoiceTest, AudioBeyondWhatTheTextNeedsEndsTheCall) {
  const Utterance hello{"你好", false, "", ""};
  const std::size_t bound = AudioBound(4);
  ASSERT_EQ(bound, kAudioFloor + 4 * kAudioPerChar);
  const std::string over = fmt::format("tts: more than {} bytes of audio for 4 characters", bound);
  // The first two cases stand on either side of the limit: bound - 1 bytes and then 1 make exactly
  // bound and pass, bound and then 1 fail. The others overshoot in a single message and in a
  // stream without end, where the call returns because the client stops taking audio.
  struct {
    const char* name;
    std::vector<Out> onFinish;
    std::string want;
  } cases[] = {
      {"up to the bound", {Out::Audio(std::string(bound - 1, 'a')), Out::Audio("b"), Out::Finished()}, ""},
      {"one byte more", {Out::Audio(std::string(bound, 'a')), Out::Audio("b"), Out::Finished()}, over},
      {"one large message", {Out::Audio(std::string(4 << 20, 'a')), Out::Finished()}, over},
      {"endless audio", {Out::Endless(std::string(1 << 20, 'a'))}, over},
  };
  for (auto& c : cases) {
    fake.Push(finishing(c.onFinish));
    Audio a;
    EXPECT_EQ(tts.Synthesize(ctx, hello, a).Text(), c.want) << c.name;
    EXPECT_EQ(a.MP3.size(), c.want.empty() ? bound : 0) << c.name;
    EXPECT_EQ(a.Billable, 4) << c.name;
  }

  // However long the text, one utterance stays within the cap.
  EXPECT_EQ(AudioBound(1000), kAudioFloor + 1000 * kAudioPerChar);
  EXPECT_EQ(AudioBound(1 << 30), kAudioCap);
  EXPECT_EQ(AudioBound(0), kAudioFloor);
}

// The call's deadline, on a test clock.
TEST_F(CosyVoiceTest, DeadlinesAndCancellation) {
  base::FakeClock clock;
  auto slow = base::Context::Background(clock);
  tts.Timeout = 5s;  // within the client's own limit of the upgrade
  struct {
    const char* name;
    ServiceScript script;
    std::string want;
  } cases[] = {
      {"a listener that never answers", [] { ServiceScript s; s.mute = true; return s; }(), "tts not reached"},
      {"a silent service", ServiceScript::Silent(), "tts timed out"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    fake.Push(cases[i].script);
    base::Error err;
    std::thread call([&] {
      Audio a;
      err = tts.Synthesize(slow, {"中", false, "", ""}, a);
    });
    // Connections add up over the cases, so case i waits for i + 1 of them. Waiting makes sure the
    // call is under way before the clock moves; otherwise its deadline could be counted from the
    // advanced time.
    ASSERT_TRUE(fake.WaitConnections(i + 1));
    // A mute listener never completes the upgrade, so no command would arrive to wait for.
    if (!cases[i].script.mute) {
      ASSERT_TRUE(fake.WaitCommands(i, 1));
    }
    // 4s stays short of the 5s timeout, and the next 1s reaches it exactly.
    clock.Advance(4s);
    EXPECT_FALSE(err) << "not before the deadline";
    clock.Advance(1s);
    call.join();
    EXPECT_EQ(err.Text(), cases[i].want) << cases[i].name;
  }

  fake.Push(ServiceScript::Silent());
  auto [c, cancel] = base::WithCancel(ctx);
  base::Error err;
  std::thread call([&, c = c] {
    Audio a;
    err = tts.Synthesize(c, {"中", false, "", ""}, a);
  });
  // This is the third connection of the test, hence index 2. The call must be waiting on the
  // service before it is cancelled.
  ASSERT_TRUE(fake.WaitCommands(2, 1));
  cancel();
  call.join();
  EXPECT_EQ(err.Text(), "tts timed out") << "the caller gave up";
}

TEST_F(CosyVoiceTest, MultilingualFallsBackAndJoins) {
  // Main is empty in the voices below, so the Chinese piece falls to this client's own default,
  // longshuo_v3.
  auto cosy = std::make_shared<CosyVoice>(tts);
  Multilingual ml;
  ml.TTS = cosy;
  ml.Voices = [](const base::Context&) { return Voices{"", {{"en", "english_v1"}}}; };
  fake.Push(ServiceScript{});                                                        // the Chinese piece
  fake.Push(finishing({Out::Audio(MP3(1)), Out::Failed("VoiceNotFound")}));  // the English voice
  std::string fox = "The quick brown fox jumps over the lazy dog.";
  Audio a;
  ASSERT_FALSE(ml.Synthesize(ctx, {"我们开会。" + fox, false, "", ""}, a));
  // The retry found no script left and got the default MP3(3); the MP3(1) sent before the failure
  // must not appear in the result.
  EXPECT_EQ(a.MP3, MP3(3) + MP3(3));
  int zh = Billable("我们开会。"), en = Billable(fox);
  EXPECT_EQ(a.Billable, zh + 2 * en) << "the failed voice had spoken, and so counts";
  EXPECT_DOUBLE_EQ(a.Cost, (zh + 2 * en) / 10000.0);

  auto voiceOf = [&](std::size_t i) {
    return fakespeech::FakeSpeech::Canonical(payloads(i)[0]);
  };
  ASSERT_EQ(fake.Connections().size(), 3u);
  EXPECT_NE(voiceOf(0).find(R"("voice":"longshuo_v3")"), std::string::npos);
  // The keys are sorted in canonical form, so one substring can show the hint and the voice
  // together.
  EXPECT_NE(voiceOf(1).find(R"("language_hints":["en"],"sample_rate":24000,"text_type":"PlainText","voice":"english_v1")"),
            std::string::npos);
  // The retry goes back to the caller's language, which is empty here, so the hint disappears.
  EXPECT_EQ(voiceOf(2).find("language_hints"), std::string::npos);
  EXPECT_NE(voiceOf(2).find(R"("voice":"longshuo_v3")"), std::string::npos);
}

}  // namespace
}  // namespace voice
