/*
 * Runs the converter against shell scripts that stand in for ffmpeg and ffprobe, then once against
 * the real programs. The fixture makes a folder of scripts the whole search path and points TMPDIR
 * into its own tree, so a test decides which programs exist and can see whether the converter
 * leaves anything behind. Scripts report back through files under root: their arguments, input,
 * process ids and signal masks. The environment and signal settings changed here belong to the
 * whole process, so these tests must not run side by side in one process.
 */
#include "plugins/feishu/voice/opus.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "plugins/feishu/voice/mp3.h"
#include "testing/fakespeech/mp3.h"
#include "testing/support/support.h"
#include "testing/support/tempdir.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeFile(const fs::path& p, std::string_view text, bool executable = false) {
  // The unnamed stream is closed at the end of this statement, so a script is complete on disk
  // before it is made executable and run.
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all);
}

TEST(Opus, Headline) {
  struct {
    std::string in, want;
  } cases[] = {
      {"  pipe:0: Invalid data", "pipe"},
      {"bad {json}", "bad "},  // trimmed before it is cut
      {"\n first line \nsecond", "first line "},
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + "中文", std::string(79, 'a')},  // not cut inside a character
      {"", ""},
  };
  // The last long case has 79 + 6 bytes. A cut at 80 would split the first Chinese character, so
  // the text ends at 79.
  for (const auto& c : cases) EXPECT_EQ(headline(c.in), c.want) << c.in;
}

// The conversion with stand-ins for ffmpeg and ffprobe on the search path, in a folder of its own
// that is also the temporary folder.
struct OpusTools : ::testing::Test {
  testsupport::TempDir dir{"opus-test"};  // made before TMPDIR points into it
  fs::path root, bin, tmp;
  std::string path, tmpdir;
  base::Context ctx = base::Context::Background();

  // The old values are read before they are replaced, for TearDown to put back. With only bin on
  // the search path, a tool that a test did not write cannot be found, even where a real ffmpeg is
  // installed.
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the program does
    root = dir.Path();
    bin = root / "bin";
    tmp = root / "tmp";
    fs::create_directories(bin);
    fs::create_directories(tmp);
    path = getenv("PATH") ? getenv("PATH") : "";
    tmpdir = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("PATH", bin.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", path.c_str(), 1);
    // An empty string stands for a variable that was not set, so it is removed again rather than
    // set to nothing.
    if (tmpdir.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", tmpdir.c_str(), 1);
  }
  // The script sets a PATH of its own because it inherits the fixture's, on which cat, sleep or
  // grep would not be found. root is written into its text so that the body can use $root. A
  // second call with the same name replaces the script.
  void tool(const std::string& name, const std::string& body) {
    writeFile(bin / name, "#!/bin/sh\nPATH=/usr/bin:/bin\nroot=" + root.string() + "\n" + body + "\n", true);
  }
  // A stand-in ffmpeg that records its arguments and input and writes the output file.
  void goodFFmpeg() { tool("ffmpeg", R"(for a in "$@"; do echo "$a"; done > $root/ffmpeg.args; cat > $root/in.bin; for a; do last=$a; done; printf OGG > "$last")"); }
  // says becomes the format of the shell's printf within single quotes, so it must hold neither a
  // quote nor a percent sign.
  void probe(const std::string& says, int status = 0) {
    tool("ffprobe", R"(for a in "$@"; do echo "$a"; done > $root/ffprobe.args; printf ')" + says + "'; exit " + std::to_string(status));
  }
  // Tells whether the converter has removed its folder; tmp holds nothing else.
  bool tmpEmpty() { return fs::is_empty(tmp); }
};

TEST_F(OpusTools, RunsBothToolsWithTheirArguments) {
  goodFFmpeg();
  probe("2.3456\n");
  std::string mp3(3 << 20, 'm');  // far more than a pipe holds
  // One odd byte in the middle, so that lost or reordered blocks of equal bytes would show in the
  // comparison below.
  mp3[12345] = 'x';
  std::string ogg;
  std::int64_t ms = -1;
  // An error that is false means success.
  ASSERT_FALSE(Opus(ctx, mp3, ogg, ms));
  EXPECT_EQ(ogg, "OGG");
  EXPECT_EQ(ms, 2346);
  EXPECT_TRUE(testsupport::FileText(root / "in.bin") == mp3);
  std::string args = testsupport::FileText(root / "ffmpeg.args");
  // The output path is the last argument and its folder's name is random, so it is taken from the
  // record. The search starts at size - 2 to pass over the closing line feed and find the one
  // before the last argument.
  auto out = args.substr(args.rfind("\n", args.size() - 2) + 1);
  out.pop_back();
  EXPECT_EQ(args, "-hide_banner\n-loglevel\nerror\n-i\npipe:0\n-acodec\nlibopus\n-ac\n1\n-ar\n16000\n-b:a\n24k\n-f\nogg\n" + out + "\n");
  EXPECT_EQ(fs::path(out).filename(), "out.opus");
  // Two levels up is the temporary folder: the file lies in a folder of its own, not directly in
  // tmp.
  EXPECT_EQ(fs::path(out).parent_path().parent_path(), tmp);
  EXPECT_TRUE(fs::path(out).parent_path().filename().string().starts_with("velk-feishu-voice-"));
  EXPECT_EQ(testsupport::FileText(root / "ffprobe.args"), "-v\nerror\n-show_entries\nformat=duration\n-of\ncsv=p=0\n" + out + "\n");
  EXPECT_TRUE(tmpEmpty()) << "the folder goes when the call returns";
}

TEST_F(OpusTools, Failures) {
  std::string ogg;
  std::int64_t ms = 0;
  // No script has been written yet, so the search path is empty of programs.
  EXPECT_EQ(Opus(ctx, "mp3", ogg, ms).Text(), "ffmpeg: not found");

  // The text goes to standard error and still reaches the message, cut at its first colon; the
  // second line is lost.
  tool("ffmpeg", "echo 'Unknown encoder: libopus' >&2; echo second line; exit 1");
  EXPECT_EQ(Opus(ctx, "mp3", ogg, ms).Text(), "ffmpeg: Unknown encoder");
  // A program that fails silently leaves nothing after the prefix.
  tool("ffmpeg", "cat > /dev/null; exit 3");
  EXPECT_EQ(Opus(ctx, "mp3", ogg, ms).Text(), "ffmpeg: ");

  goodFFmpeg();
  EXPECT_EQ(Opus(ctx, "mp3", ogg, ms).Text(), "ffprobe failed") << "no ffprobe";
  // A readable duration does not count when the exit status is 1.
  probe("1.0", 1);
  EXPECT_EQ(Opus(ctx, "mp3", ogg, ms).Text(), "ffprobe failed");
  // Each value fails in its own way: "inf" and "nan" parse but are not finite, "1e300" is finite
  // but above the limit, "1e999" does not fit a double, and "2.5s" leaves a character unread.
  for (std::string says : {"N/A", "", "abc", "inf", "nan", "-inf", "1e300", "1e999", "-1", "2.5s"}) {
    probe(says);
    EXPECT_EQ(Opus(ctx, "mp3", ogg, ms).Text(), "ffprobe: no duration") << says;
    EXPECT_TRUE(ogg.empty());
    EXPECT_EQ(ms, 0);
  }
  // A program that does not read its input is no deadlock, nor a broken pipe for the plugin.
  tool("ffmpeg", R"(for a; do last=$a; done; printf OGG > "$last")");
  probe("0.5");
  // The input is 1 MiB, more than a pipe holds by default, so the writer is still busy when the
  // program ends without reading.
  ASSERT_FALSE(Opus(ctx, std::string(1 << 20, 'm'), ogg, ms));
  EXPECT_EQ(ms, 500);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(OpusTools, TheChildStartsClean) {
  // As in the program: SIGINT and SIGTERM blocked for a signalfd, SIGPIPE ignored, and a
  // descriptor open without close-on-exec.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  // F_DUPFD gives the lowest free descriptor from 100 up and leaves close-on-exec off. The script
  // looks for this very number, hence the check that it is 100.
  int fd = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 100);
  ASSERT_EQ(fd, 100);
  // grep reads its own status, whose signal settings come down to it from the shell and so from
  // the child's start. The exit status of 1 ends the conversion here, with no need for an ffprobe.
  tool("ffmpeg",
       "grep -E '^Sig(Blk|Ign)' /proc/self/status > $root/signals; [ -e /proc/$$/fd/100 ] && echo leaked > "
       "$root/fds; ps -o pgid= -p $$ | tr -d ' ' > $root/pgid; echo $$ > $root/pid; exit 1");
  std::string ogg;
  std::int64_t ms;
  EXPECT_TRUE(Opus(ctx, "mp3", ogg, ms));
  // Restored before the checks, since a failed ASSERT leaves the test at once.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(fd);
  std::string sig = testsupport::FileText(root / "signals");
  ASSERT_TRUE(sig.starts_with("SigBlk:\t")) << sig;
  // "SigBlk:" and its tab take 8 characters, followed by a mask of 16 hexadecimal digits, one bit
  // for each signal.
  EXPECT_EQ(std::stoull(sig.substr(8, 16), nullptr, 16), 0u) << sig;
  auto ign = sig.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << sig;
  // The C library keeps its own two real-time signals, above the standard ones, as it wants them.
  EXPECT_EQ(std::stoull(sig.substr(ign + 8, 16), nullptr, 16) & 0x7FFFFFFFu, 0u) << sig;
  EXPECT_FALSE(fs::exists(root / "fds")) << "a descriptor of the plugin reached the child";
  // Both files end in a line feed, so they can be compared as they are; tr has taken out the
  // blanks with which ps pads its column.
  EXPECT_EQ(testsupport::FileText(root / "pgid"), testsupport::FileText(root / "pid")) << "the child leads a process group of its own";
}

TEST_F(OpusTools, CancellingKillsTheChildAndItsGroup) {
  // The pid is written under another name and then moved, so that the file is complete as soon as
  // it exists. The wait keeps the shell alive beside its background sleep, which gives the group
  // two processes to kill.
  tool("ffmpeg", "sleep 1000 & echo $! > $root/pid.tmp; mv $root/pid.tmp $root/pid; wait");
  auto [c, cancel] = base::WithCancel(ctx);
  base::Error err;
  std::thread t([&, c = c] {
    std::string ogg;
    std::int64_t ms;
    err = Opus(c, std::string(1 << 20, 'm'), ogg, ms);
  });
  // Cancelling earlier could come before the sleep has started, and would then prove nothing about
  // the group.
  ASSERT_TRUE(testsupport::Eventually("the program's pid", [&] { return fs::exists(root / "pid"); }));
  cancel();
  t.join();
  EXPECT_EQ(err.Text(), "ffmpeg: context canceled");
  // The cause must stay matchable beneath the program's name, and a caller's cancelling must not
  // be reported as the converter's own deadline.
  EXPECT_TRUE(err.Is(base::Canceled()));
  std::string pid = testsupport::FileText(root / "pid");
  pid.pop_back();
  EXPECT_TRUE(testsupport::Eventually("the end of the program's own child", [&] {
    std::string stat = testsupport::FileText("/proc/" + pid + "/stat");
    // A killed process may remain as a zombie until it is reaped, so state Z counts as ended, like
    // a missing stat file. The state follows the command name, which stands in parentheses.
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << "the program's own child lives on";
  EXPECT_TRUE(tmpEmpty());
}

// A program that never ends is stopped by the converter's own deadline, whatever the caller allows.
TEST_F(OpusTools, TheProgramsHaveADeadlineOfTheirOwn) {
  // exec puts sleep in the place of the shell, so the recorded pid is that of the hanging program
  // itself.
  const std::string hang = "echo $$ > $root/pid.tmp; mv $root/pid.tmp $root/pid; exec sleep 1000";
  // In the first case ffmpeg hangs and ffprobe is not reached; in the second ffmpeg succeeds and
  // ffprobe hangs under the same deadline.
  struct {
    const char* program;
    std::string ffmpeg, ffprobe;
  } cases[] = {
      {"ffmpeg", hang, "printf 1.0"},
      {"ffprobe", R"(cat > /dev/null; for a; do last=$a; done; printf OGG > "$last")", hang},
  };
  for (auto& c : cases) {
    // The file of the case before would end the wait below too early.
    fs::remove(root / "pid");
    tool("ffmpeg", c.ffmpeg);
    tool("ffprobe", c.ffprobe);
    // The deadline runs on this clock, so 60 seconds pass without waiting for them.
    base::FakeClock clock;
    auto slow = base::Context::Background(clock);
    std::atomic<bool> done = false;
    base::Error err;
    std::thread t([&] {
      std::string ogg;
      std::int64_t ms;
      err = Opus(slow, "mp3", ogg, ms);
      done = true;
    });
    ASSERT_TRUE(testsupport::Eventually("the program's pid", [&] { return fs::exists(root / "pid"); })) << c.program;
    // This brings the clock to 59 s, one short of the deadline; the next step reaches it exactly.
    clock.Advance(kConvertTimeout - 1s);
    EXPECT_FALSE(done) << c.program << " stopped before the deadline";
    clock.Advance(1s);
    t.join();
    EXPECT_EQ(err.Text(), std::string(c.program) + ": no result within 60 s");
    std::string pid = testsupport::FileText(root / "pid");
    pid.pop_back();
    EXPECT_TRUE(testsupport::Eventually("the program's end", [&] {
      std::string stat = testsupport::FileText("/proc/" + pid + "/stat");
      return stat.empty() || stat.find(") Z ") != std::string::npos;
    })) << c.program << " lives on";
    EXPECT_TRUE(tmpEmpty());
  }
}

// Audio longer than any reading is refused before it goes anywhere: told by its frames before
// ffmpeg runs, else by what ffprobe measures.
TEST_F(OpusTools, AudioLongerThanAnyReadingIsRefused) {
  // The marker file shows whether ffmpeg was started at all.
  tool("ffmpeg", R"(touch $root/converted; cat > /dev/null; for a; do last=$a; done; printf OGG > "$last")");
  const std::string frames = fakespeech::MP3(100);  // 100 frames of 576 samples at 24000 Hz: 2.4 s
  const OpusLimits second{kConvertTimeout, 1000};
  // The frames alone give 2400 ms, above the 1000 allowed, so the first case ends before ffmpeg.
  // "junk" in front makes the headers unreadable and leaves the decision to ffprobe. The seconds
  // in the text are rounded down: 2400 and 2500 ms both read as 2 s. The last case shows that
  // ffprobe's 2.6 s is reported, not the 2.4 s of the frames.
  struct {
    const char* name;
    std::string mp3, probe;
    OpusLimits limits;
    std::string want;
    bool converted;
  } cases[] = {
      {"the frames tell", frames, "2.6", second, "audio of 2 s, longer than any reading (1 s at most)", false},
      {"ffprobe tells", "junk" + frames, "2.5", second, "audio of 2 s, longer than any reading (1 s at most)", true},
      {"ten hours", "junk", "36000.0", {}, "audio of 36000 s, longer than any reading (600 s at most)", true},
      {"within", frames, "2.6", {}, "", true},
  };
  for (auto& c : cases) {
    // Removed for each case, or the marker of an earlier one would count for it.
    fs::remove(root / "converted");
    probe(c.probe);
    std::string ogg;
    std::int64_t ms = -1;
    EXPECT_EQ(ConvertOpus(ctx, c.mp3, ogg, ms, c.limits).Text(), c.want) << c.name;
    EXPECT_EQ(fs::exists(root / "converted"), c.converted) << c.name;
    // Audio is handed out exactly when no error is expected, even if ffmpeg has already made the
    // file.
    EXPECT_EQ(ogg.empty(), !c.want.empty()) << c.name;
    EXPECT_EQ(ms, c.want.empty() ? 2600 : 0) << c.name;
  }
  EXPECT_EQ(mp3Millis(frames), 2400);
  EXPECT_EQ(mp3Millis("junk" + frames), std::nullopt);
}

// A child whose exit status cannot be had has not been seen to succeed.
TEST_F(OpusTools, NoExitStatusIsAFailure) {
  // Both scripts would succeed, so the failure can come only from the status that cannot be had.
  goodFFmpeg();
  probe("1.0");
  // With SIGCHLD ignored, the kernel keeps no status for an ended child, and waiting for it fails
  // with ECHILD, whose text ends the expected message.
  auto old = signal(SIGCHLD, SIG_IGN);  // the system reaps every child at once
  std::string ogg;
  std::int64_t ms;
  auto err = Opus(ctx, "mp3", ogg, ms);
  // Put back before the check, because the setting holds for the whole process and would spoil
  // later tests.
  signal(SIGCHLD, old);
  EXPECT_EQ(err.Text(), "ffmpeg: no exit status: No child processes");
}

// The real programs, on an MP3 made here.
TEST(OpusReal, ConvertsAnMP3) {
  signal(SIGPIPE, SIG_IGN);
  testsupport::TempDir dir("opus-real");
  std::string mp3File = dir.File("in.mp3");
  // Makes a two-second tone of 440 Hz. Outside the fixture the ordinary search path holds, so
  // ffmpeg and ffprobe must be installed, with libopus and an MP3 encoder.
  ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2 -ac 1 -ar 24000 -f mp3 " + mp3File)
                            .c_str()),
            0);
  std::string mp3 = testsupport::FileText(mp3File);
  auto ctx = base::Context::Background();
  std::string ogg;
  std::int64_t ms = 0;
  ASSERT_FALSE(Opus(ctx, mp3, ogg, ms));
  // An Ogg stream opens with the page mark "OggS", and the first packet of an Opus stream starts
  // with "OpusHead".
  EXPECT_TRUE(ogg.starts_with("OggS"));
  EXPECT_NE(ogg.find("OpusHead"), std::string::npos);
  // A range and not exactly 2000, since encoding to MP3 and then to Opus can add padding to the
  // length.
  EXPECT_GE(ms, 1950);
  EXPECT_LE(ms, 2100);

  auto err = Opus(ctx, "this is no audio at all", ogg, ms);
  // The complaint starts with the input's name, "pipe:0", which headline cuts at the colon.
  EXPECT_EQ(err.Text(), "ffmpeg: pipe") << "the head of ffmpeg's own complaint";
  // ogg still held the first conversion's bytes before this call, so this also checks that a
  // failure clears them.
  EXPECT_TRUE(ogg.empty());
}

}  // namespace
}  // namespace voice
