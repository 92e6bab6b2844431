// A small coverage-guided fuzzing driver for targets with the usual LLVMFuzzerTestOneInput entry,
// for code that g++ instruments (the project does not build with clang, so libFuzzer is out). Its
// command line follows libFuzzer's where they overlap:
//
//   target [-flag=value ...] PATH...
//
// Files among the paths run once each. With a folder among them, every file in the folders runs
// first, then mutations of those that reached new edges run until -runs or -max_total_time is used
// up (for ever when neither is set); inputs that reach new edges are written to the first folder.
// A crash, a time-out or too much memory writes the input to -artifact_prefix and ends the run with
// a non-zero status.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/driver/coverage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" void __sanitizer_set_death_callback(void (*callback)());

// The sanitizers' defaults for every run of a target: abort() reports like any other crash, and an
// allocation far beyond what this program ever needs is a fault of its own.
extern "C" const char* __asan_default_options() {
  return "handle_abort=1:allocator_may_return_null=0:max_allocation_size_mb=1024:detect_leaks=0";
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1:abort_on_error=1"; }

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  long long runs = -1;        // fuzzing iterations after the corpus; -1: no limit
  long long maxTotalTime = 0;  // seconds; 0: no limit
  std::size_t maxLen = 4096;
  long long timeout = 20;  // seconds for one input
  long long rssLimitMb = 2048;
  std::uint64_t seed = 0;
  std::string artifactPrefix = "./";
  std::string dict;
  std::vector<std::string> paths;
};

// The input that runs now, for the artifact written when it ends the process. The main thread
// changes it under currentMu, between inputs; the watchdog copies it under the same lock.
std::mutex currentMu;
std::string current;
std::atomic<bool> running{false};
std::atomic<Clock::rep> startedAt{0};
std::string artifactPrefix = "./";
std::atomic<bool> written{false};

std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string hex(std::uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

void writeArtifact(const char* kind, const std::string& input) {
  if (written.exchange(true)) return;
  std::string path = artifactPrefix + kind + "-" + hex(fnv(input));
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "==fuzz== %s: input of %zu bytes written to %s\n", kind, input.size(), path.c_str());
  } else {
    std::fprintf(stderr, "==fuzz== %s: cannot write %s\n", kind, path.c_str());
  }
}

// A crash is reported on the thread that runs the input, which is the one that sets it: no lock, so
// that a fault in the middle of setting it cannot hang the report.
void onDeath() { writeArtifact("crash", current); }

std::size_t rssMb() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) >> 20;
}

// The watchdog ends the process when one input runs too long or the process grows too large. It
// holds its own copy of the limits, and main stops and joins it before returning, so that it never
// reads what main's end destroys.
class Watchdog {
 public:
  Watchdog(long long timeoutSecs, long long rssLimitMb)
      : timeout_(timeoutSecs), rssLimit_(rssLimitMb), thread_([this] { run(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    while (!cv_.wait_for(l, std::chrono::milliseconds(200), [this] { return stop_; })) check();
  }

  void check() {
    if (running.load()) {
      auto ran = Clock::now() - Clock::time_point(Clock::duration(startedAt.load()));
      if (timeout_ > 0 && ran > std::chrono::seconds(timeout_)) {
        std::fprintf(stderr, "==fuzz== ERROR: one input ran longer than %lld s\n", timeout_);
        fail("timeout", 70);
      }
    }
    if (rssLimit_ <= 0) return;
    if (std::size_t mb = rssMb(); mb > static_cast<std::size_t>(rssLimit_)) {
      std::fprintf(stderr, "==fuzz== ERROR: %zu MB in use, over the limit of %lld MB\n", mb, rssLimit_);
      fail("oom", 71);
    }
  }

  [[noreturn]] static void fail(const char* kind, int status) {
    std::string input;
    {
      std::lock_guard l(currentMu);
      input = current;
    }
    writeArtifact(kind, input);
    std::_Exit(status);
  }

  const long long timeout_, rssLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is set
};

// Edge counts fold into 8 buckets (1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+), one bit each.
std::uint8_t bucket(std::uint8_t n) {
  if (n <= 3) return static_cast<std::uint8_t>(1u << (n - 1));
  if (n <= 7) return 8;
  if (n <= 15) return 16;
  if (n <= 31) return 32;
  if (n <= 127) return 64;
  return 128;
}

class Coverage {
 public:
  // Collect folds the map of the run that just ended into what was seen, clears it, and tells
  // whether anything new came up.
  bool Collect() {
    std::uint8_t* map = fuzzcov::Map();
    bool fresh = false;
    for (std::size_t i = 0; i < fuzzcov::kMapSize; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, map + i, 8);
      if (!word) continue;
      for (std::size_t j = i; j < i + 8; ++j) {
        if (!map[j]) continue;
        std::uint8_t b = bucket(map[j]);
        if (!(seen_[j] & b)) {
          seen_[j] |= b;
          ++features_;
          fresh = true;
        }
      }
      std::memset(map + i, 0, 8);
    }
    return fresh;
  }
  std::size_t Features() const { return features_; }

 private:
  std::vector<std::uint8_t> seen_ = std::vector<std::uint8_t>(fuzzcov::kMapSize);
  std::size_t features_ = 0;
};

int runOne(const std::string& input) {
  {
    std::lock_guard l(currentMu);
    current = input;
  }
  // An exact-sized heap copy, so that reading past the end is caught.
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[input.size()]);
  std::memcpy(buf.get(), input.data(), input.size());
  startedAt.store(Clock::now().time_since_epoch().count());
  running.store(true);
  int r = LLVMFuzzerTestOneInput(buf.get(), input.size());
  running.store(false);
  return r;
}

// Dictionary files hold one token a line: name="value" or "value", with \\, \" and \xNN escapes.
std::vector<std::string> readDict(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  if (!f) {
    std::fprintf(stderr, "==fuzz== cannot read the dictionary %s\n", path.c_str());
    std::exit(2);
  }
  std::string line;
  while (std::getline(f, line)) {
    auto open = line.find('"');
    auto close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    std::string v;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        char c = line[++i];
        if (c == 'x' && i + 2 < close) {
          v += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          v += c;
        }
      } else {
        v += line[i];
      }
    }
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t maxLen) : rng_(seed), maxLen_(maxLen) {}

  std::vector<std::string> dict;    // from the dictionary file
  std::vector<std::string> learned;  // compared values, most recent last

  void Learn(std::vector<std::string>& tokens) {
    for (auto& t : tokens) {
      if (learned.size() >= 4096) learned.erase(learned.begin(), learned.begin() + 1024);
      learned.push_back(std::move(t));
    }
    tokens.clear();
  }

  std::string Mutate(std::string s, const std::string& other) {
    int rounds = 1 + static_cast<int>(below(4));
    for (int i = 0; i < rounds; ++i) once(s, other);
    if (s.size() > maxLen_) s.resize(maxLen_);
    return s;
  }

  std::uint64_t below(std::uint64_t n) { return n ? rng_() % n : 0; }

 private:
  void once(std::string& s, const std::string& other) {
    switch (below(13)) {
      case 0:  // flip a bit
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // a random byte
        if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
        break;
      case 2:  // a byte a little larger or smaller
        if (!s.empty()) s[below(s.size())] += static_cast<char>(below(9)) - 4;
        break;
      case 3:  // drop a range
        if (!s.empty()) {
          std::size_t at = below(s.size());
          s.erase(at, 1 + below(std::min<std::size_t>(s.size() - at, 16)));
        }
        break;
      case 4:  // insert random or repeated bytes
        if (s.size() < maxLen_) {
          std::size_t n = 1 + below(8);
          std::string ins;
          char c = static_cast<char>(below(256));
          for (std::size_t i = 0; i < n; ++i) ins += below(2) ? c : static_cast<char>(below(256));
          s.insert(below(s.size() + 1), ins);
        }
        break;
      case 5:  // copy a chunk to another place
      case 6:
        if (!s.empty()) {
          std::size_t from = below(s.size());
          std::string chunk = s.substr(from, 1 + below(std::min<std::size_t>(s.size() - from, 64)));
          if (below(2))
            s.insert(below(s.size() + 1), chunk);
          else
            s.replace(below(s.size()), chunk.size(), chunk);
        }
        break;
      case 7:  // an interesting integer as bytes
        if (!s.empty()) {
          static const std::uint64_t values[] = {0,      1,          0x7f,       0x80,       0xff,       0x100,
                                                 0x7fff, 0x8000,     0xffff,     0x10000,    0x7fffffff, 0x80000000,
                                                 0xffffffff, 0x100000000ull, 0x7fffffffffffffffull, 0x8000000000000000ull,
                                                 ~0ull};
          std::uint64_t v = values[below(std::size(values))];
          std::size_t width = std::size_t{1} << below(4);
          std::size_t at = below(s.size());
          for (std::size_t i = 0; i < width && at + i < s.size(); ++i) s[at + i] = static_cast<char>(v >> (8 * i));
        }
        break;
      case 8:  // a number in the text replaced
        number(s);
        break;
      case 9:  // a token from the dictionary or from what the code compared
      case 10: {
        const auto& pool = (dict.empty() || (below(2) && !learned.empty())) ? learned : dict;
        if (pool.empty()) break;
        // Recent comparisons matter most.
        std::size_t pick = &pool == &learned && below(2) ? pool.size() - 1 - below(std::min<std::size_t>(pool.size(), 64))
                                                          : below(pool.size());
        const std::string& t = pool[pick];
        if (below(2) || s.empty())
          s.insert(below(s.size() + 1), t);
        else
          s.replace(below(s.size()), t.size(), t);
        break;
      }
      case 11:  // splice with another input
        if (!other.empty()) {
          std::size_t cut = below(s.size() + 1), from = below(other.size());
          s = s.substr(0, cut) + other.substr(from, below(other.size() - from + 1));
        }
        break;
      case 12:  // shuffle a few bytes
        if (s.size() > 1) {
          std::size_t at = below(s.size() - 1), n = std::min<std::size_t>(2 + below(6), s.size() - at);
          std::shuffle(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + n), rng_);
        }
        break;
    }
  }

  // number replaces one run of decimal digits (with its sign) by a value near a limit.
  void number(std::string& s) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] >= '0' && s[i] <= '9') {
        std::size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        std::size_t from = i > 0 && s[i - 1] == '-' ? i - 1 : i;
        runs.emplace_back(from, j - from);
        i = j;
      } else {
        ++i;
      }
    }
    static const char* const values[] = {"0", "-1", "1", "2", "3", "7", "8", "16", "127", "128", "255", "256",
                                         "1000", "65535", "65536", "2147483647", "2147483648", "-2147483648",
                                         "-2147483649", "4294967295", "4294967296", "9223372036854775807",
                                         "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                                         "18446744073709551615", "18446744073709551616", "1e300", "-1e300",
                                         "1e-300", "0.5", "-0", "100000000000", "99999999999999999999999"};
    std::string v;
    if (runs.empty() || below(4) == 0) {
      v = values[below(std::size(values))];
      s.insert(below(s.size() + 1), v);
      return;
    }
    auto [at, len] = runs[below(runs.size())];
    switch (below(3)) {
      case 0: v = values[below(std::size(values))]; break;
      case 1: v = s.substr(at, len) + std::string(1 + below(12), static_cast<char>('0' + below(10))); break;
      case 2: v = std::to_string(static_cast<long long>(below(1 << 20)) - (1 << 10)); break;
    }
    s.replace(at, len, v);
  }

  std::mt19937_64 rng_;
  std::size_t maxLen_;
};

bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string p = dir + "/" + e->d_name;
      struct stat st {};
      if (e->d_name[0] != '.' && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(p);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

long long flagValue(const char* arg, const char* name, bool& matched) {
  std::size_t n = std::strlen(name);
  matched = std::strncmp(arg, name, n) == 0 && arg[n] == '=';
  return matched ? std::atoll(arg + n + 1) : 0;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      o.paths.emplace_back(a);
      continue;
    }
    bool m = false;
    if (long long v = flagValue(a, "-runs", m); m) o.runs = v;
    else if (v = flagValue(a, "-max_total_time", m); m) o.maxTotalTime = v;
    else if (v = flagValue(a, "-max_len", m); m) o.maxLen = static_cast<std::size_t>(std::max(1LL, v));
    else if (v = flagValue(a, "-timeout", m); m) o.timeout = v;
    else if (v = flagValue(a, "-rss_limit_mb", m); m) o.rssLimitMb = v;
    else if (v = flagValue(a, "-seed", m); m) o.seed = static_cast<std::uint64_t>(v);
    else if (std::strncmp(a, "-artifact_prefix=", 17) == 0) o.artifactPrefix = a + 17;
    else if (std::strncmp(a, "-dict=", 6) == 0) o.dict = a + 6;
    else {
      std::fprintf(stderr, "==fuzz== unknown flag %s\n", a);
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  Options o = parse(argc, argv);
  artifactPrefix = o.artifactPrefix;
  // Read before the watchdog starts: a dictionary that cannot be read ends the process at once.
  std::vector<std::string> dict;
  if (!o.dict.empty()) dict = readDict(o.dict);
  __sanitizer_set_death_callback(onDeath);
  Watchdog watchdog(o.timeout, o.rssLimitMb);

  std::vector<std::string> inputs;
  std::string outDir;
  bool fuzz = false;
  for (const auto& p : o.paths) {
    if (isDir(p)) {
      if (!fuzz) outDir = p;
      fuzz = true;
      for (auto& f : listDir(p)) inputs.push_back(std::move(f));
    } else {
      inputs.push_back(p);
    }
  }

  Coverage cov;
  fuzzcov::Map();
  std::memset(fuzzcov::Map(), 0, fuzzcov::kMapSize);  // what ran before main is no input's
  std::vector<std::string> corpus;
  std::vector<std::string> tokens;
  auto start = Clock::now();
  for (const auto& path : inputs) {
    std::string data;
    if (!readFile(path, data)) {
      std::fprintf(stderr, "==fuzz== cannot read %s\n", path.c_str());
      return 2;
    }
    if (data.size() > o.maxLen && fuzz) data.resize(o.maxLen);
    int r = runOne(data);
    if (cov.Collect() && r != -1) corpus.push_back(std::move(data));
  }
  std::fprintf(stderr, "==fuzz== ran %zu inputs: %zu edges, %zu kept\n", inputs.size(), cov.Features(),
               corpus.size());
  if (!fuzz || o.runs == 0) return 0;

  if (o.seed == 0) o.seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  std::fprintf(stderr, "==fuzz== seed %llu\n", static_cast<unsigned long long>(o.seed));
  Mutator mut(o.seed, o.maxLen);
  mut.dict = std::move(dict);
  if (corpus.empty()) corpus.emplace_back();
  fuzzcov::Tokens(tokens);
  mut.Learn(tokens);

  start = Clock::now();
  auto lastReport = start;
  long long n = 0;
  for (; o.runs < 0 || n < o.runs; ++n) {
    auto now = Clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    if (o.maxTotalTime > 0 && elapsed >= o.maxTotalTime) break;
    if (now - lastReport >= std::chrono::seconds(5)) {
      lastReport = now;
      std::fprintf(stderr, "==fuzz== #%lld edges %zu kept %zu exec/s %lld rss %zu MB\n", n, cov.Features(),
                   corpus.size(), elapsed ? n / elapsed : n, rssMb());
    }
    // Half the time one of the latest finds: they lie where the code was just opened up.
    std::size_t pick = mut.below(2) ? corpus.size() - 1 - mut.below(std::min<std::size_t>(corpus.size(), 8))
                                    : mut.below(corpus.size());
    const std::string& base = corpus[pick];
    const std::string& other = corpus[mut.below(corpus.size())];
    std::string input = mut.Mutate(base, other);
    int r = runOne(input);
    fuzzcov::Tokens(tokens);
    mut.Learn(tokens);
    if (cov.Collect() && r != -1) {
      if (!outDir.empty()) {
        std::ofstream(outDir + "/" + hex(fnv(input)), std::ios::binary) << input;
      }
      corpus.push_back(std::move(input));
    }
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  std::fprintf(stderr, "==fuzz== done: %lld runs in %lld s, %zu edges, %zu kept\n", n,
               static_cast<long long>(secs), cov.Features(), corpus.size());
  return 0;
}
