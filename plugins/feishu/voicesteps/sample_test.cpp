/*
 * Runs the whole command against a fake speech service and a fake rewriter, then checks what it
 * left behind: files and their permissions, the requests both services recorded, the log and the
 * flag errors. The fixture supplies the streams and a temporary folder, and its helpers turn the
 * folder and the recorded connections into values that compare as a whole. The flag parser and the
 * naming of samples are tested directly, without the fixture.
 */
#include "plugins/feishu/voicesteps/sample.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include "testing/fakerewriter/fakerewriter.h"
#include "testing/fakespeech/fakespeech.h"
#include "testing/support/tempdir.h"

namespace feishu {
namespace {

namespace fs = std::filesystem;
using fakespeech::FakeSpeech;
using fakespeech::Out;

constexpr std::string_view kNoKey = "no DashScope key on the first line of the input";

// Repeats a whole string rather than a char, because each of the Chinese characters used here
// takes three bytes in UTF-8.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The run-task parameters and the continue-task text of one synthesis.
struct Synthesis {
  // Fields keep these defaults when a connection never sent the command that carries them.
  std::string model, voice, text;
  std::int64_t rate = 0;
};

// Each test gets a new fixture, so recorded connections and calls start empty, but they add up
// over several runs within one test.
class SampleTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that a write to a closed pipe or socket returns an error instead of
  // ending the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    tone = fakespeech::Tone();
    ASSERT_FALSE(tone.empty()) << "ffmpeg made no MP3";
    fakespeech::Script s;
    // The usual answer is one piece of audio and then the end of the task. A test that needs
    // another one pushes its own script, as the refused synthesis below does.
    s.onFinish = {Out::Audio(tone), Out::Finished()};
    speech.SetDefault(s);
  }

  // Both output streams are emptied first, so after a second run in the same test they hold that
  // run's text alone. The default input is a key with its newline, as it would be piped in.
  base::Error run(const std::vector<std::string>& args, const std::string& input = "sk-test\n") {
    std::istringstream in(input);
    out.str("");
    err.str("");
    return sample(base::Context::Background(), in, args, out, at, err);
  }

  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the path is returned.
  fs::path file(const std::string& name, const std::string& text) {
    fs::path p = dir / name;
    std::ofstream(p) << text;
    return p;
  }

  // Every file in folder with its permissions.
  std::map<std::string, fs::perms> listing(const fs::path& folder) {
    // Keyed by file name, so comparing the map with an expected one also fails on a file too many,
    // not just on a missing one.
    std::map<std::string, fs::perms> m;
    for (const auto& e : fs::directory_iterator(folder)) m[e.path().filename().string()] = e.status().permissions();
    return m;
  }

  // Gives one entry per connection, in the order the service lists them. A payload that does not
  // parse as JSON is skipped, and a later continue-task would replace the text of an earlier one.
  std::vector<Synthesis> syntheses() {
    std::vector<Synthesis> out;
    for (const auto& c : speech.Connections()) {
      Synthesis s;
      for (const auto& cmd : c.commands) {
        auto doc = base::JsonDoc::Parse(cmd.payload);
        if (!doc) continue;
        if (cmd.action == "run-task") {
          s.model = base::MemberString(doc->root(), "model");
          auto params = base::Member(doc->root(), "parameters");
          if (params) {
            s.voice = base::MemberString(*params, "voice");
            s.rate = base::MemberInt(*params, "sample_rate");
          }
        } else if (cmd.action == "continue-task") {
          if (auto input = base::Member(doc->root(), "input")) s.text = base::MemberString(*input, "text");
        }
      }
      out.push_back(s);
    }
    return out;
  }

  // The folder comes before the path taken from it, since members are initialised in the order
  // they are declared.
  testsupport::TempDir tempDir{"sample-test"};
  fs::path dir = tempDir.Path();
  std::string tone;
  FakeSpeech speech;
  fakerewriter::FakeRewriter rewriter;
  // Takes the addresses of both fakes, so they have to be declared above it.
  Dashscope at{speech.URL(), rewriter.BaseURL(), {}};
  std::ostringstream out, err;
};

TEST_F(SampleTest, NoKeyWritesNothing) {
  fs::path notes = file("notes.md", "你好。");
  // No input at all, blanks only, and a key on the second line: the last shows that only the first
  // line is looked at.
  for (std::string input : {"", "  \t \n", "\nsk-test\n"}) {
    auto e = run({"-out", (dir / "out").string(), notes.string()}, input);
    // The input is printed as a JSON string so that its blanks and newlines can be seen in a
    // failure.
    EXPECT_EQ(e.Text(), kNoKey) << base::JsonString(input);
    EXPECT_FALSE(fs::exists(dir / "out")) << "not even the folder";
  }
  EXPECT_TRUE(speech.Connections().empty());
  EXPECT_TRUE(rewriter.Calls().empty());
}

TEST_F(SampleTest, NoFilesMakesOnlyTheFolder) {
  // Neither level exists yet, so the parent has to be made as well.
  fs::path folder = dir / "a" / "b";
  ASSERT_FALSE(run({"-out=" + folder.string()}));
  ASSERT_TRUE(fs::is_directory(folder));
  // Mode 0700: the owner may do everything, others nothing.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(listing(folder).empty());
  EXPECT_TRUE(speech.Connections().empty());
}

// 259 characters and a full stop, then 530 without one: within the length that is not summarised,
// and cut after the full stop, then at 500 characters.
TEST_F(SampleTest, TwoVoicesAndThreeSegments) {
  // 259 + 1 + 530 makes 790 characters. The full stop closes the first piece at 260, and the
  // remaining 530 split into 500 and 30.
  fs::path notes = file("notes.md", repeat("语", 259) + "。" + repeat("音", 530));
  fs::path folder = dir / "out";
  ASSERT_FALSE(run({"--out", folder.string(), "-voices=v1,v2", notes.string()}));

  // With more than one segment, the first opens by announcing how many there are. The last gains a
  // full stop that the text did not have, while the piece cut at 500 gets none.
  std::vector<std::string> segments = {"秘书回复，共 3 段。" + repeat("语", 259) + "。", repeat("音", 500),
                                       repeat("音", 30) + "。"};
  EXPECT_EQ(testsupport::FileText(folder / "notes.script.txt"), segments[0] + "\n\n" + segments[1] + "\n\n" + segments[2] + "\n");
  // One script and 2 voices × 3 segments × 2 formats make 13 files, all readable and writable by
  // the owner alone.
  std::map<std::string, fs::perms> want{{"notes.script.txt", fs::perms::owner_read | fs::perms::owner_write}};
  for (std::string v : {"v1", "v2"})
    for (int i = 1; i <= 3; ++i)
      for (std::string ext : {".mp3", ".opus"})
        want["notes." + v + "." + std::to_string(i) + ext] = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(listing(folder), want);
  // The MP3 is stored byte for byte as the service sent it.
  EXPECT_EQ(testsupport::FileText(folder / "notes.v2.3.mp3"), tone);
  std::string opus = testsupport::FileText(folder / "notes.v1.1.opus");
  // An Ogg stream starts with "OggS", and "OpusHead" marks the Opus header inside it.
  EXPECT_TRUE(opus.starts_with("OggS"));
  EXPECT_NE(opus.find("OpusHead"), std::string::npos);

  auto said = syntheses();
  // Two voices times three segments, with one connection for each synthesis.
  ASSERT_EQ(said.size(), 6u);
  for (std::size_t i = 0; i < said.size(); ++i) {
    SCOPED_TRACE(i);
    // Voices are the outer loop: connections 0 to 2 speak all segments as v1, then 3 to 5 speak
    // the same ones as v2.
    EXPECT_EQ(said[i].voice, i < 3 ? "v1" : "v2");
    EXPECT_EQ(said[i].text, segments[i % 3]);
    EXPECT_EQ(said[i].model, "cosyvoice-v3-flash");
    EXPECT_EQ(said[i].rate, 24000);
  }
  // The key arrives without the newline it was read with, and the rewriter below is given the same
  // one.
  EXPECT_EQ(speech.Connections()[0].Header("Authorization"), "Bearer sk-test");
  auto calls = rewriter.Calls();
  // One call for two voices: the script is made once per file.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_NE(calls[0].body.find(R"("model":"qwen-flash")"), std::string::npos);

  std::string log = out.str();
  EXPECT_NE(log.find("level=INFO msg=script file=notes rewritten=true segments=3\n"), std::string::npos) << log;
  // The tone lasts less than a second, hence 0. The check stops at "synth_ms=" because the time
  // taken differs from run to run.
  EXPECT_NE(log.find("msg=audio file=notes.v1.1 seconds=0 synth_ms="), std::string::npos) << log;
  EXPECT_NE(log.find("msg=audio file=notes.v2.3 seconds=0 synth_ms="), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-test"), std::string::npos) << "the key stays out of the log";
  EXPECT_EQ(err.str(), "");
}

// A voice that begins with a blank keeps it, an empty one asks for the synthesizer's own voice,
// and a file named by its only dot has an empty name.
TEST_F(SampleTest, EmptyNamesAndVoicesStayInTheNames) {
  fs::path hidden = file(".hidden", "好的。");
  fs::path folder = dir / "out";
  // ", x" splits into an empty voice and " x"; the blank is not trimmed.
  ASSERT_FALSE(run({"-out", folder.string(), "-voices", ", x", hidden.string()}));
  auto rw = fs::perms::owner_read | fs::perms::owner_write;
  // The stem is name, dot, voice, dot, number. With name and voice both empty, that leaves "..1"
  // before the extension.
  EXPECT_EQ(listing(folder), (std::map<std::string, fs::perms>{{".script.txt", rw},
                                                               {"..1.mp3", rw},
                                                               {"..1.opus", rw},
                                                               {". x.1.mp3", rw},
                                                               {". x.1.opus", rw}}));
  // A single segment is written without an announcement of the count.
  EXPECT_EQ(testsupport::FileText(folder / ".script.txt"), "好的。\n");
  auto said = syntheses();
  ASSERT_EQ(said.size(), 2u);
  // The file name keeps the empty voice, but the request carries the synthesizer's default.
  EXPECT_EQ(said[0].voice, "longshuo_v3");
  EXPECT_EQ(said[1].voice, " x");
}

// The cases turn on where the last dot stands: in a folder's name, before a trailing slash, at the
// very start, at the very end, or nowhere.
TEST(SampleName, BaseNameWithoutExtension) {
  struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"notes.md", "notes"},       {"docs/a.b.txt", "a.b"},   {"/tmp/noext", "noext"}, {".hidden", ""},
      {"dir.v2/file", "file"},     {"dir/x.txt/", "x.txt"},   {"trailing.", "trailing"}, {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(sampleName(c.path), c.name) << c.path;
}

// In "v1,a/b" the first voice is good, which shows that one bad voice refuses the whole run. The
// errors quote their values, so each backslash appears doubled there.
TEST_F(SampleTest, RefusedBeforeAnythingIsWritten) {
  struct {
    std::string voices, file, error;
  } cases[] = {
      {"v1,a/b", "notes.md", R"(voice "a/b" cannot name a file: it holds "/", "\" or "..")"},
      {R"(a\b)", "notes.md", R"(voice "a\\b" cannot name a file: it holds "/", "\" or "..")"},
      {"..", "notes.md", R"(voice ".." cannot name a file: it holds "/", "\" or "..")"},
      {"v..1", "notes.md", R"(voice "v..1" cannot name a file: it holds "/", "\" or "..")"},
      {"../../etc/x", "notes.md", R"(voice "../../etc/x" cannot name a file: it holds "/", "\" or "..")"},
      {"v1", R"(in\..\..\up.md)", R"("in\\..\\..\\up.md": the sample "in\\..\\..\\up.script.txt" would land outside the folder)"},
  };
  for (const auto& c : cases) {
    fs::path f = file(c.file, "你好。");
    // The first file does not exist, yet the error is about the voice or the name: all checks
    // finish before any file is opened.
    auto e = run({"-out", (dir / "out").string(), "-voices", c.voices, "missing.md", c.file});
    EXPECT_EQ(e.Text(), c.error);
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  EXPECT_TRUE(speech.Connections().empty());
  EXPECT_TRUE(rewriter.Calls().empty());
}

TEST_F(SampleTest, AFailureEndsTheCommandAndKeepsWhatWasWritten) {
  fs::path notes = file("notes.md", "你好。");
  fs::path folder = dir / "out";
  fakespeech::Script refused;
  // The next connection is turned away with HTTP 401 in place of the usual answer.
  refused.refuse = 401;
  speech.Push(refused);
  // The second file does not exist either, but the run ends at the first one and never reaches it.
  auto e = run({"-out", folder.string(), "-voices", "v1", notes.string(), "later.md"});
  EXPECT_EQ(e.Text(), "notes/v1: tts refused, HTTP 401");
  // The script was written before synthesis was tried, so it is the one file left.
  EXPECT_EQ(listing(folder), (std::map<std::string, fs::perms>{{"notes.script.txt", fs::perms::owner_read | fs::perms::owner_write}}));

  // Now the missing file comes first, so the run ends before the good one is read.
  e = run({"-out", folder.string(), "-voices", "v1", (dir / "missing.md").string(), notes.string()});
  EXPECT_EQ(e.Text(), "open " + (dir / "missing.md").string() + ": no such file or directory");
  // The one connection is that of the first run; the second added none.
  EXPECT_EQ(speech.Connections().size(), 1u) << "no later file is read";
}

// Written out in full rather than built from the flag table, so a changed default, description or
// order shows up as a failure.
const std::string kUsage =
    "Usage of voice-sample:\n"
    "  -out string\n"
    "    \tthe folder to write to (default \"samples\")\n"
    "  -voices string\n"
    "    \tthe voices, comma separated (default \"longshuo_v3,longxiaochun_v3\")\n";

// Among the cases, "--out" takes "-voices" as its value although it looks like a flag, "-out="
// sets an empty value over the default, and a lone "-" counts as a file.
TEST(SampleArgs, ParsedAsGoDoes) {
  struct {
    std::vector<std::string> args;
    std::string out, voices;
    std::vector<std::string> files;
  } cases[] = {
      {{}, "samples", "longshuo_v3,longxiaochun_v3", {}},
      {{"-out", "x", "a.md"}, "x", "longshuo_v3,longxiaochun_v3", {"a.md"}},
      {{"-out=x", "--voices=a,b"}, "x", "a,b", {}},
      {{"--out", "-voices"}, "-voices", "longshuo_v3,longxiaochun_v3", {}},
      {{"-out=", "-voices="}, "", "", {}},
      {{"a.md", "-out", "x"}, "samples", "longshuo_v3,longxiaochun_v3", {"a.md", "-out", "x"}},
      {{"-out", "x", "--", "-voices"}, "x", "longshuo_v3,longxiaochun_v3", {"-voices"}},
      {{"-", "a.md"}, "samples", "longshuo_v3,longxiaochun_v3", {"-", "a.md"}},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto a = sampleArgs(c.args, err);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->out, c.out);
    EXPECT_EQ(a->voices, c.voices);
    EXPECT_EQ(a->files, c.files);
    // Parsing that succeeds writes nothing at all.
    EXPECT_EQ(err.str(), "");
  }
}

// The messages name a flag with one minus and without its value, however it was typed: "--bogus=1"
// is reported as -bogus. Bad syntax quotes the argument whole.
TEST(SampleArgs, BadFlagsAndHelpWriteTheUsage) {
  struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1", "a.md"}, "flag provided but not defined: -bogus"},
      {{"-out"}, "flag needs an argument: -out"},
      {{"---out"}, "bad flag syntax: ---out"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto a = sampleArgs(c.args, err);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Text(), c.error);
    // The error's own text comes first, on a line of its own, and the usage follows.
    EXPECT_EQ(err.str(), c.error + "\n" + kUsage);
  }
  // Help is asked for after a valid flag, and once with a value, which is ignored.
  for (std::string help : {"-h", "-help", "--help", "-h=x"}) {
    std::ostringstream err;
    auto a = sampleArgs({"-out", "x", help}, err);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().Is(flagHelp()));
    EXPECT_EQ(a.error().Text(), "flag: help requested");
    // Exactly the usage, with no error line before it as a bad flag has.
    EXPECT_EQ(err.str(), kUsage) << help;
  }
}

// The flag "-voice" also shows that a shortened name does not match "voices".
TEST_F(SampleTest, ABadFlagComesBackBeforeTheKeyIsRead) {
  std::istringstream in("sk-test\n");
  auto e = sample(base::Context::Background(), in, {"-voice", "x"}, out, at, err);
  EXPECT_EQ(e.Text(), "flag provided but not defined: -voice");
  EXPECT_EQ(err.str(), "flag provided but not defined: -voice\n" + kUsage);
  // A position of 0 means that not even the first line was taken from the stream.
  EXPECT_EQ(in.tellg(), 0) << "the input is left unread";
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace feishu
