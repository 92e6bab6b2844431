// The plugin's start-up: the time from exec to its first host request (GetPluginSelf reaching the
// fake host), and the binary's own resident pages at that moment, by mapping, so that a change that
// makes start-up touch every record or route shows at once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/data/plugin.h"
#include "testing/e2e/plugin.h"
#include "testing/fakehost/fakehost.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Resident KiB of the binary's own mappings, keyed by their permissions (r-xp is code, r--p the
// constant data and what relocation wrote, rw-p the writable data).
std::map<std::string, long> binaryResident(pid_t pid, const std::string& binary) {
  std::map<std::string, long> kib;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, perms;
  bool ours = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {  // a mapping's header line
      std::string offset, dev, inode, path;
      words >> perms >> offset >> dev >> inode >> path;
      ours = path == binary;
    } else if (ours && first == "Rss:") {
      long n = 0;
      words >> n;
      kib[perms] += n;
    }
  }
  return kib;
}

struct Round {
  double ms;
  std::map<std::string, long> kib;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string binary = std::filesystem::canonical(VELK_FEISHU_BINARY).string();
  fakehost::FakeHost host;

  std::mutex m;
  std::condition_variable cv;
  std::optional<pid_t> pid;
  std::optional<Round> seen;
  Clock::time_point started;
  host.On("plugin", "GetPluginSelf", [&](const fakehost::Request&) {
    auto at = Clock::now();
    std::unique_lock l(m);
    if (!seen) {
      // The plugin waits for this answer, so its pages are those of its first request.
      cv.wait_for(l, 5s, [&] { return pid.has_value(); });
      seen = Round{std::chrono::duration<double, std::milli>(at - started).count(),
                   pid ? binaryResident(*pid, binary) : std::map<std::string, long>{}};
      cv.notify_all();
    }
    api::PluginSelfResult res;
    res.self = host.Self();
    return fakehost::Reply::Of(res);
  });

  std::vector<Round> all;
  for (int i = 0; i < rounds; ++i) {
    {
      std::lock_guard l(m);
      pid.reset();
      seen.reset();
      started = Clock::now();
    }
    e2e::Plugin p(binary, {{"VELK_SOCKET", host.SocketPath()}}, "token\n");
    std::unique_lock l(m);
    pid = p.pid();
    cv.notify_all();
    if (!cv.wait_for(l, 10s, [&] { return seen.has_value(); })) {
      std::fprintf(stderr, "no first request from the plugin:\n%s%s\n", p.Log().c_str(), p.Stderr().c_str());
      return 1;
    }
    all.push_back(*seen);
    l.unlock();
    p.CloseInput();
    p.Wait();
  }

  std::sort(all.begin(), all.end(), [](const Round& a, const Round& b) { return a.ms < b.ms; });
  const Round& mid = all[all.size() / 2];
  std::printf("exec to the first host request, %d runs: median %.2f ms, max %.2f ms (goal at most 20 ms)\n", rounds,
              mid.ms, all.back().ms);
  long total = 0;
  std::string split;
  for (const auto& [perms, kib] : mid.kib) {
    total += kib;
    split += " " + perms + " " + std::to_string(kib);
  }
  std::printf("the binary's own resident pages then: %ld KiB (by mapping, KiB:%s)\n", total, split.c_str());
  return 0;
}
