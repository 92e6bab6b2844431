// The idle plugin as a person runs it all day: connected to Feishu over TLS (a local fake with a
// certificate made here, trusted beside the system's roots, which the plugin loads as it always
// does) and bound to a person. It prints
// - the resident memory, split by mapping (the binary, each library, the heap, other anonymous
//   memory), and the thread count;
// - the wake-ups of an idle minute: every moment at which one of the plugin's threads ran, with what
//   the host and Feishu were asked meanwhile;
// - the plugin's own time on its two roads: a Feishu message frame written to the plugin until its
//   INPUT request reaches the host (the message kept in the inbox journal on the way, its append
//   synced to the state folder's disk, whose file system is printed), and a host event of a session
//   that needs the person until the
//   card request reaches Feishu; less the time the fakes took to answer on the way.
//
//   plugin_bench [rounds=200] [idle seconds=60]
#include <dirent.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/data/devices.h"
#include "api/data/session.h"
#include "base/json.h"
#include "testing/e2e/pairing.h"
#include "testing/e2e/plugin.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"
#include "testing/support/certs.h"
#include "testing/support/tempdir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- memory ------------------------------------------------------------------------------------

// residentByMapping adds up the Rss of /proc/PID/smaps by what is mapped: the binary and each
// library by file name (the binary also by permissions), "[heap]", "[stack]", and "anonymous" for
// the rest without a name (thread stacks, the allocator's other arenas, big allocations).
std::map<std::string, long> residentByMapping(pid_t pid, const std::string& binary) {
  std::map<std::string, long> kib;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, group;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, offset, dev, inode, path;
      words >> perms >> offset >> dev >> inode >> path;
      if (path == binary)
        group = "velk-feishu " + perms;
      else if (path.empty())
        group = "anonymous";
      else if (path[0] == '/')
        group = std::filesystem::path(path).filename().string();
      else
        group = path;
    } else if (first == "Rss:") {
      long n = 0;
      words >> n;
      kib[group] += n;
    }
  }
  return kib;
}

std::vector<std::string> threads(pid_t pid) {
  std::vector<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void printMemory(const char* when, pid_t pid, const std::string& binary) {
  auto kib = residentByMapping(pid, binary);
  long total = 0, ours = 0;
  std::vector<std::pair<long, std::string>> rows;
  for (const auto& [group, n] : kib) {
    total += n;
    if (group.starts_with("velk-feishu ")) ours += n;
    if (n > 0) rows.emplace_back(n, group);
  }
  std::sort(rows.rbegin(), rows.rend());
  std::printf("%s: resident %.2f MiB (goal at most 8 MiB, at the least at most 10), the binary's own %ld KiB "
              "(goal at most 1024), %zu threads\n",
              when, total / 1024.0, ours, threads(pid).size());
  // What the plugin costs the machine beyond what it shares with other processes: its proportional
  // share of shared pages (Pss) and the memory that is its own alone (private, mostly anonymous).
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long pss = 0, privateKiB = 0, n = 0;
  while (std::getline(rollup, line)) {
    if (std::sscanf(line.c_str(), "Pss: %ld kB", &n) == 1) pss = n;
    if (std::sscanf(line.c_str(), "Private_Clean: %ld kB", &n) == 1) privateKiB += n;
    if (std::sscanf(line.c_str(), "Private_Dirty: %ld kB", &n) == 1) privateKiB += n;
  }
  std::printf("  proportional (Pss) %.2f MiB, the plugin's alone (private) %.2f MiB\n", pss / 1024.0,
              privateKiB / 1024.0);
  for (const auto& [n, group] : rows) std::printf("  %6ld KiB  %s\n", n, group.c_str());
}

// --- wake-ups ----------------------------------------------------------------------------------

// runs is how often each thread has been given the processor so far (/proc/PID/task/TID/schedstat).
std::map<std::string, long> runs(pid_t pid) {
  std::map<std::string, long> out;
  for (const auto& tid : threads(pid)) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/task/" + tid + "/schedstat"));
    long onCpu = 0, waited = 0, slices = 0;
    if (in >> onCpu >> waited >> slices) out[tid] = slices;
  }
  return out;
}

struct Requests {
  std::size_t host = 0, feishu = 0;
};

void idleMinute(pid_t pid, std::chrono::seconds span, const fakehost::FakeHost& host,
                const fakefeishu::FakeFeishu& feishu) {
  auto before = runs(pid);
  std::size_t hostBefore = host.Requests().size(), pingsBefore = feishu.Pings();
  std::map<std::string, long> last = before;
  // A moment is a run of samples in which some thread ran; threads that ran in it, and how often.
  struct Moment {
    double at;
    std::map<std::string, long> ran;
  };
  std::vector<Moment> moments;
  Clock::time_point start = Clock::now(), lastWake{};
  while (Clock::now() - start < span) {
    std::this_thread::sleep_for(5ms);
    auto now = runs(pid);
    std::map<std::string, long> ran;
    for (const auto& [tid, n] : now)
      if (long d = n - (last.count(tid) ? last[tid] : 0); d > 0) ran[tid] = d;
    last = now;
    if (ran.empty()) continue;
    Clock::time_point t = Clock::now();
    if (moments.empty() || t - lastWake > 50ms)
      moments.push_back({ms(t - start) / 1000, {}});
    for (const auto& [tid, d] : ran) moments.back().ran[tid] += d;
    lastWake = t;
  }
  long total = 0;
  for (const auto& [tid, n] : last) total += n - (before.count(tid) ? before[tid] : 0);
  std::printf("idle for %lld s: %zu wake-up moments, %ld runs of a thread in all (goal: only the 30 s ticks and "
              "the long connection's pings)\n",
              static_cast<long long>(span.count()), moments.size(), total);
  for (const auto& m : moments) {
    long n = 0;
    for (const auto& [tid, d] : m.ran) n += d;
    std::printf("  at %6.2f s: %zu threads, %ld runs\n", m.at, m.ran.size(), n);
  }
  auto reqs = host.Requests();
  std::map<std::string, int> asked;
  for (std::size_t i = hostBefore; i < reqs.size(); ++i) ++asked[reqs[i].service + "." + reqs[i].op];
  std::string list;
  for (const auto& [op, n] : asked) list += " " + op + "×" + std::to_string(n);
  std::printf("  meanwhile the host was asked:%s; Feishu had %zu pings\n", list.empty() ? " nothing" : list.c_str(),
              feishu.Pings() - pingsBefore);
}

// --- latency -----------------------------------------------------------------------------------

std::string messageEvent(const std::string& id, const std::string& text) {
  return R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1","tenant_key":"tk"},"event":{"sender":{"sender_id":{"open_id":"ou_me"},"sender_type":"user"},"message":{"message_id":")" +
         id + R"(","chat_id":"oc","chat_type":"p2p","message_type":"text","content":)" +
         base::JsonString(R"({"text":)" + base::JsonString(text) + "}") + "}}}";
}

// hostTime adds up the host's answers to op (for the session, when given) that began at or after
// from: from the accept of their connection to their answer written.
Clock::duration hostTime(const fakehost::FakeHost& host, const std::string& service, const std::string& op,
                         Clock::time_point from, const std::string& session = "") {
  Clock::duration d{};
  for (const auto& r : host.Requests(service, op))
    if (r.accepted >= from && r.answered > r.accepted &&
        (session.empty() || (r.params.count("session") && r.params.at("session") == session)))
      d += r.answered - r.accepted;
  return d;
}

void printFigure(const char* what, std::vector<double> v, const char* goal) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  std::printf("%s, %zu rounds: median %.3f ms, p99 %.3f ms, max %.3f ms (%s)\n", what, v.size(), v[v.size() / 2],
              v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back(), goal);
}

// messages times the road of one message: its frame written by Feishu, the secretary looked up, the
// INPUT at the host. Each round waits for the frame's acknowledgement, so that rounds do not
// overlap.
bool messages(int rounds, fakehost::FakeHost& host, fakefeishu::FakeFeishu& feishu) {
  std::vector<double> own, whole;
  for (int i = -10; i < rounds; ++i) {  // the first ten warm up
    std::size_t before = host.Count("sessions", "SendSessionOp");
    std::uint64_t seq = feishu.PushEvent(messageEvent("om_" + std::to_string(i + 10), "message " + std::to_string(i)));
    if (!host.WaitRequests("sessions", "SendSessionOp", before + 1, 5s) || !feishu.WaitAck(seq, 5s)) {
      std::fprintf(stderr, "no INPUT for message %d\n", i);
      return false;
    }
    auto sent = feishu.Sent(seq);
    auto input = host.Requests("sessions", "SendSessionOp").back();
    if (!sent || i < 0) continue;
    Clock::duration total = input.accepted - *sent;
    whole.push_back(ms(total));
    own.push_back(ms(total - hostTime(host, "devices", "GetAccountSecretary", *sent)));
  }
  struct statfs fs {};
  std::string folder = host.Self().state_dir;
  const char* kind = ::statfs(folder.c_str(), &fs) != 0 ? "unknown"
                     : fs.f_type == TMPFS_MAGIC         ? "tmpfs"
                     : fs.f_type == EXT4_SUPER_MAGIC    ? "ext4"
                                                        : "other";
  std::printf("the inbox journal syncs to %s on %s\n", folder.c_str(), kind);
  printFigure("message frame to INPUT, the plugin's own time", own, "goal: median at most 0.5 ms, p99 at most 2 ms");
  printFigure("  the same with the host's answers", whole, "for comparison");
  return true;
}

// cards times the road of a held request: the host's event that a session needs the person, its
// requests read, the session looked up, the card sent to Feishu.
bool cards(int rounds, fakehost::FakeHost& host, fakefeishu::FakeFeishu& feishu) {
  std::vector<double> own, whole;
  for (int i = -10; i < rounds; ++i) {
    std::string session = "need-" + std::to_string(i + 10);
    std::size_t before = feishu.Count("create");
    Clock::time_point t0 = Clock::now();
    host.Push(R"({"sessions":{"items":[{"id":")" + session + R"(","project_id":"p","status":5,"unread":false}],"next":1}})");
    if (!feishu.WaitCalls("create", before + 1, 5s)) {
      std::fprintf(stderr, "no card for %s\n", session.c_str());
      return false;
    }
    auto card = feishu.Calls("create").back();
    // The card is stored after it was sent: the next round starts once the loop is free again.
    std::this_thread::sleep_for(20ms);
    if (i < 0) continue;
    Clock::duration total = card.at - t0;
    whole.push_back(ms(total));
    own.push_back(ms(total - hostTime(host, "sessions", "ListSessionCopyRequests", t0, session) -
                     hostTime(host, "sessions", "GetSessionCopy", t0, session)));
  }
  printFigure("NEEDS_YOU event to the card request, the plugin's own time", own, "goal: p99 at most 5 ms");
  printFigure("  the same with the host's answers", whole, "for comparison");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  std::chrono::seconds idle(argc > 2 ? std::atoi(argv[2]) : 60);
  std::string binary = std::filesystem::canonical(VELK_FEISHU_BINARY).string();

  // The system's roots and the fake's certificate, in the one file the plugin reads them from.
  auto cert = testsupport::SelfSigned("localhost");
  const char* system = std::getenv("SSL_CERT_FILE");
  std::string roots = slurp(system ? system : X509_get_default_cert_file());
  if (roots.empty()) std::fprintf(stderr, "warning: no system roots found; the figure is low\n");
  testsupport::TempDir rootsDir("plugin-bench");
  std::string rootsFile = rootsDir.File("roots.pem");
  std::ofstream(rootsFile) << roots << "\n" << cert.cert;

  fakehost::FakeHost host;
  fakefeishu::FakeFeishu feishu({.host = "localhost", .cert = cert.cert, .key = cert.key});
  host.SetSetting("app_id", "cli_app");
  host.SetSetting("app_secret", "secret");
  api::HeldRequest held;
  held.kind = "permission";
  held.text = "Run the migration?";
  held.choices = std::vector<std::string>{"allow", "deny"};
  held.state = api::HeldRequestState::OPEN;
  held.runtime_id = "rt";
  held.created_at = "2026-12-16T09:00:00Z";
  held.seq = 1;
  host.On("sessions", "ListSessionCopyRequests", [held](const fakehost::Request& r) mutable {
    api::ListSessionCopyRequestsResult page;
    page.items = std::vector<api::HeldRequest>{};
    std::string session = r.params.count("session") ? r.params.at("session") : "";
    if (session.starts_with("need-") && r.QueryValue("after") == "0") {
      held.id = "r-" + session;
      page.items->push_back(held);
    }
    return fakehost::Reply::Of(page);
  });

  e2e::Plugin p(binary,
                {{"VELK_SOCKET", host.SocketPath()},
                 {"FEISHU_OPEN_BASE_URL", feishu.BaseURL()},
                 {"SSL_CERT_FILE", rootsFile}},
                "token\n");
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s:\n%s%s\n", what, p.Log().c_str(), p.Stderr().c_str());
    return 1;
  };
  if (!p.WaitLog("velk-feishu runs") || !feishu.WaitConnections(1)) return fail("the plugin did not start");
  std::string code = e2e::PairingCode(host);
  feishu.PushEvent(messageEvent("om_code", code));
  auto bound = [&] {
    for (const auto& s : host.Statuses())
      if (s.starts_with("已绑定")) return true;
    return false;
  };
  for (auto until = Clock::now() + 5s; !bound() && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  if (!bound()) return fail("the plugin was not bound");
  std::this_thread::sleep_for(3s);  // settled: the replies of the binding sent, nothing in flight

  printMemory("idle, bound, connected over TLS", p.pid(), binary);
  if (idle.count() > 0) idleMinute(p.pid(), idle, host, feishu);
  if (rounds > 0 && (!messages(rounds, host, feishu) || !cards(rounds, host, feishu)))
    return fail("a round did not finish");
  std::this_thread::sleep_for(1s);
  printMemory("after the rounds", p.pid(), binary);
  p.CloseInput();
  p.Wait();
  return 0;
}
