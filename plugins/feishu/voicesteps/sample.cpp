/*
 * Turns text files into sample recordings: the command line is parsed first, then the key is read
 * from the input, and only then does the work start. Every voice and file name is checked before
 * the folder is made. Each file is then read, turned into a script of segments and saved as text,
 * after which every voice speaks every segment in turn. The first error ends the run, and what was
 * already written stays in the folder.
 */
#include "plugins/feishu/voicesteps/sample.h"

#include <cerrno>
#include <chrono>
#include <ostream>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "plugins/feishu/voice/opus.h"

namespace feishu {
namespace {

using base::Error;

// Binds a flag's name to the SampleArgs member it fills, so one table serves both the parser and
// the usage text.
struct flagDef {
  std::string_view name, usage;
  std::string SampleArgs::*value;
};

// In the order of their names, as the usage lists them.
const flagDef kFlags[] = {
    {"out", "the folder to write to", &SampleArgs::out},
    {"voices", "the voices, comma separated", &SampleArgs::voices},
};

// The defaults are read from a fresh SampleArgs, so the usage follows the initialisers in the
// header without a second copy.
void usage(std::ostream& err) {
  SampleArgs defaults;
  err << "Usage of voice-sample:\n";
  for (const auto& f : kFlags)
    err << "  -" << f.name << " string\n    \t" << f.usage << " (default " << base::Quote(defaults.*f.value) << ")\n";
}

Error fail(std::ostream& err, Error e) {
  err << e.Text() << "\n";
  usage(err);
  return e;
}

// Pieces are kept as they stand, blanks and empty ones included: ", x" gives "" and " x".
std::vector<std::string> splitVoices(std::string_view s) {
  auto parts = base::Split(s, ',');
  return {parts.begin(), parts.end()};
}

// baseName is the last element of a path, trailing slashes dropped; "." for an empty path.
std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Only a path made of slashes alone gets here, since the empty path has already been answered.
  if (p.empty()) return "/";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p;
}

// oneName tells whether a file name stays in the folder it is joined to. A backslash counts as a
// separator, as it does where the program also runs, on Windows.
bool oneName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

Error write(const std::string& path, std::string_view content) {
  base::WriteOptions o;
  o.mode = 0600;
  Error e = base::WriteFile(path, content, o);
  // A folder that was not synced still holds the file; a sample is not worth failing over that.
  if (e && e.Is(base::NotSynced())) return {};
  return e;
}

}  // namespace

// One static object serves every call, and callers recognise it with Is rather than by its text.
const Error& flagHelp() {
  static const Error e = Error::New("flag: help requested");
  return e;
}

base::Result<SampleArgs> sampleArgs(const std::vector<std::string>& args, std::ostream& err) {
  SampleArgs a;
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    // A lone "-" is no flag. It ends the flags without being consumed, so it stays the first of
    // the files.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      // A bare "--" is consumed before the loop ends, so it does not show up among the files.
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(minuses);
    // After one or two minuses, "---out" leaves "-out" and "-=x" leaves "=x"; neither can be a
    // name.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return std::unexpected(fail(err, Error::Format("bad flag syntax: {}", s)));
    ++i;
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-out=a=b" gives "a=b". "-out=" sets an empty value, which is
    // still a value and keeps the next argument from being taken.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const flagDef* def = nullptr;
    for (const auto& f : kFlags)
      if (f.name == name) def = &f;
    // Help is looked for only after the table has no match, and any value is ignored, so "-h=x"
    // also asks for help.
    if (!def) {
      if (name == "help" || name == "h") {
        usage(err);
        return std::unexpected(flagHelp());
      }
      return std::unexpected(fail(err, Error::Format("flag provided but not defined: -{}", name)));
    }
    // A flag without "=" takes the next argument, whatever it looks like.
    if (!value && i < args.size()) value = args[i++];
    if (!value) return std::unexpected(fail(err, Error::Format("flag needs an argument: -{}", name)));
    // A flag given twice keeps its last value.
    a.*def->value = std::string(*value);
  }
  // Flags are not looked for again after the first file: "a.md -out x" gives three files.
  a.files.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return a;
}

// A dot counts as the start of an extension only when no separator follows it: "dir.v2/file" has
// none, and "dir/x.txt/" gives "x.txt". A name that is all extension, such as ".hidden", becomes
// empty.
std::string sampleName(std::string_view path) {
  std::string_view ext;
  if (auto dot = path.rfind('.'); dot != std::string_view::npos && path.find_first_of("/\\", dot) == std::string_view::npos)
    ext = path.substr(dot);
  std::string_view name = baseName(path);
  if (name.ends_with(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

Error VoiceSample(const base::Context& ctx, const Dashscope& at, const std::string& key, const std::string& folder,
                  const std::vector<std::string>& voices, const std::vector<std::string>& files,
                  const base::Logger& log) {
  if (key.empty()) return Error::New("no DashScope key on the first line of the input");
  // Voices and names go into file names: refuse what would write anywhere but the folder before
  // anything is written.
  for (const auto& v : voices)
    if (v.find_first_of("/\\") != std::string::npos || v.find("..") != std::string::npos)
      return Error::Format("voice {} cannot name a file: it holds \"/\", \"\\\" or \"..\"", base::Quote(v));
  // The finished script name is tested rather than the bare one, so an empty name passes as
  // ".script.txt". baseName cuts at "/" only, so a backslash is still in the name here and is
  // refused.
  for (const auto& f : files) {
    std::string script = sampleName(f) + ".script.txt";
    if (!oneName(script))
      return Error::Format("{}: the sample {} would land outside the folder", base::Quote(f), base::Quote(script));
  }
  if (Error e = base::MakeDirs(folder, 0700)) return e;
  voice::Speaker speaker = newSpeaker(at, key, nullptr, nullptr, log);
  for (const auto& f : files) {
    auto text = base::ReadFile(f, 16u << 20, true);
    if (!text) return text.error();
    // The read succeeded but holds no content object, which is taken as a file that does not
    // exist.
    if (!*text) return base::SysError("open", f, ENOENT);
    std::string name = sampleName(f);
    // Made once per file, ahead of the voices, so that all of them read the same segments.
    voice::Script script = speaker.Script(ctx, **text);
    std::string body;
    for (const auto& s : script.Segments) body += (body.empty() ? "" : "\n\n") + s.Text;
    // Written before any speech is asked for, so the script remains when synthesis fails.
    if (Error e = write(folder + "/" + name + ".script.txt", body + "\n")) return e;
    log.Info("script", {{"file", name}, {"rewritten", script.Rewritten},
                        {"segments", static_cast<std::int64_t>(script.Segments.size())}});
    for (const auto& v : voices) {
      for (std::size_t i = 0; i < script.Segments.size(); ++i) {
        auto start = std::chrono::steady_clock::now();
        // A copy, because the voice is set on it and the next voice starts again from the same
        // segment.
        voice::Utterance u = script.Segments[i];
        u.Voice = v;
        voice::Audio audio;
        if (Error e = speaker.TTS->Synthesize(ctx, u, audio)) return Error::Wrap(name + "/" + v, e);
        std::string ogg;
        std::int64_t ms = 0;
        // Converted before either file is written, so a failed conversion leaves no MP3 of this
        // segment behind.
        if (Error e = voice::Opus(ctx, audio.MP3, ogg, ms)) return e;
        std::string stem = name + "." + v + "." + std::to_string(i + 1);
        if (Error e = write(folder + "/" + stem + ".mp3", audio.MP3)) return e;
        if (Error e = write(folder + "/" + stem + ".opus", ogg)) return e;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The seconds are whole ones, rounded down: 900 ms is logged as 0.
        log.Info("audio", {{"file", stem}, {"seconds", ms / 1000}, {"synth_ms", static_cast<std::int64_t>(took.count())}});
      }
    }
  }
  return {};
}

// Flags come before the input, so a bad flag returns with the input unread. A blank first line
// trims to an empty key, which VoiceSample refuses before it makes the folder.
Error sample(const base::Context& ctx, std::istream& in, const std::vector<std::string>& args, std::ostream& out,
             const Dashscope& at, std::ostream& err) {
  auto a = sampleArgs(args, err);
  if (!a) return a.error();
  std::string line;
  std::getline(in, line);  // a failed read leaves what came before it, which is all there is
  std::string key(base::TrimSpace(line));
  // The logger's sink refers to the caller's stream, which outlives it, and flushes after each
  // write so that progress shows during a long run.
  base::Logger log(base::SystemClock(), [&out](std::string_view l) {
    out.write(l.data(), static_cast<std::streamsize>(l.size()));
    out.flush();
  });
  return VoiceSample(ctx, at, key, a->out, splitVoices(a->voices), a->files, log);
}

}  // namespace feishu
