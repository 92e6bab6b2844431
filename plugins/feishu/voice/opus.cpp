/*
 * Turns an MP3 held in memory into Ogg/Opus bytes and a duration by running ffmpeg and then
 * ffprobe on a file in a private temporary folder. The MP3 goes in through ffmpeg's standard
 * input; the result is written to the folder, measured there and read back. One deadline covers
 * both programs, and the folder goes on every return. The length limit is applied twice: to the
 * frame headers before any program runs, and to the measured duration.
 */
#include "plugins/feishu/voice/opus.h"

#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "plugins/feishu/voice/child.h"
#include "plugins/feishu/voice/mp3.h"

namespace voice {

namespace {

namespace fs = std::filesystem;

// A measured duration must give a whole number of milliseconds that the audio message can carry.
constexpr double kMaxSeconds = INT32_MAX / 1000.0;

// tempFolder makes a fresh folder in the system's temporary folder and removes it, with everything
// in it, when it goes.
struct tempFolder {
  // Empty until makeTemp has succeeded, which tells the destructor that there is nothing to
  // remove.
  fs::path path;
  ~tempFolder() {
    if (path.empty()) return;
    std::error_code ec;
    // The error_code form does not throw for a file system error, which would end the program if
    // it left a destructor.
    fs::remove_all(path, ec);
  }
};

base::Error makeTemp(tempFolder& t) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return base::Error::New("temporary folder: " + ec.message());
  std::string tmpl = (base / "velk-feishu-voice-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name only after this call.
  if (!::mkdtemp(tmpl.data())) return base::Error::New("temporary folder: " + std::string(std::strerror(errno)));
  t.path = tmpl;
  return {};
}

base::Error tooLong(std::int64_t ms, std::int64_t max) {
  return base::Error::Format("audio of {} s, longer than any reading ({} s at most)", ms / 1000, max / 1000);
}

}  // namespace

std::string headline(std::string_view output) {
  // Trimming comes first, or a line feed at the head would cut the text to nothing.
  return std::string(base::CutShort(base::TrimSpace(output), "\n:{", 80));
}

base::Error Opus(const base::Context& ctx, std::string_view mp3, std::string& ogg, std::int64_t& ms) {
  return ConvertOpus(ctx, mp3, ogg, ms, OpusLimits{});
}

base::Error ConvertOpus(const base::Context& caller, std::string_view mp3, std::string& ogg, std::int64_t& ms,
                        const OpusLimits& limits) {
  // Cleared before anything can fail, so that results of an earlier call do not outlive an error.
  ogg.clear();
  ms = 0;
  // No answer from mp3Millis is no refusal: such input goes on to ffmpeg, and the limit is applied
  // to ffprobe's figure.
  if (auto frames = mp3Millis(mp3); frames && *frames > limits.maxMs) return tooLong(*frames, limits.maxMs);
  auto [ctx, cancel] = base::WithTimeout(caller, limits.timeout);
  // Our own deadline, not the caller's, says how long the programs had.
  auto stopped = [&, &ctx = ctx](std::string_view program, const base::Error& err) {
    if (ctx.Done() && !caller.Done())
      return base::Error::Format("{}: no result within {} s", program,
                                 std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count());
    return base::Error::Wrap(std::string(program), err);
  };
  tempFolder dir;
  if (auto err = makeTemp(dir)) return err;
  std::string out = (dir.path / "out.opus").string();

  auto conv = runChild(ctx,
                       {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", "pipe:0", "-acodec", "libopus", "-ac",
                        "1", "-ar", "16000", "-b:a", "24k", "-f", "ogg", out},
                       mp3, true);
  if (!conv) return stopped("ffmpeg", conv.error());
  if (!conv->success) return base::Error::New("ffmpeg: " + headline(conv->output));

  auto probe = runChild(ctx, {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", out}, {},
                        false);
  // Only a passed deadline or a cancelled caller is told in detail; other failures to run ffprobe
  // share one short text below.
  if (!probe && ctx.Done()) return stopped("ffprobe", probe.error());
  if (!probe || !probe->success) return base::Error::New("ffprobe failed");
  std::string_view text = base::TrimSpace(probe->output);
  double seconds = 0;
  // from_chars also accepts "inf" and "nan", and stops quietly at trailing text as in "2.5s";
  // hence the checks on end and on the value.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // ffprobe says "N/A" when it cannot tell; an infinite or absurd figure is no duration either.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds < 0 || seconds > kMaxSeconds)
    return base::Error::New("ffprobe: no duration");
  // The range was checked first, since converting a double too large for the integer is undefined.
  // Adding 0.5 rounds to the nearest millisecond: 2.3456 s becomes 2346.
  std::int64_t measured = static_cast<std::int64_t>(seconds * 1000 + 0.5);
  if (measured > limits.maxMs) return tooLong(measured, limits.maxMs);

  ms = measured;
  std::FILE* f = std::fopen(out.c_str(), "rb");
  if (!f) return base::Error::New("reading the converted audio: " + std::string(std::strerror(errno)));
  std::string bytes;
  char buf[64 << 10];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
  // before fclose.
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) return base::Error::New("reading the converted audio failed");
  ogg = std::move(bytes);
  return {};
}

}  // namespace voice
