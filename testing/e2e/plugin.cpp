/*
 * Runs a program as a child process with three pipes. The constructor spawns it and writes the
 * input, then two threads gather its output and errors into strings under one mutex, which the log
 * methods read. Wait reaps the child once and keeps its status; from then on the pid is no longer
 * signalled or waited for. The destructor kills a child not yet reaped, and joins the readers.
 */
#include "testing/e2e/plugin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "testing/support/support.h"

extern char** environ;

namespace e2e {

Plugin::Plugin(const std::string& binary, const std::map<std::string, std::string>& env, const std::string& input,
               const std::vector<std::string>& args) {
  // A program that ends before it reads its input (a refused start) closes the pipe first: the
  // write then fails with EPIPE instead of ending the test.
  static const bool quiet = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)quiet;
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of the child, where dup2 leaves plain copies on 0, 1
  // and 2. Without it the child would hold the write end of its own input and never see that input
  // end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // An inherited variable that env also names is left out, so the child finds one value for it,
    // the one given.
    if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // The pointers are taken once envs is complete, since a later push_back could move the strings
  // they point into.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = binary;
  argv.push_back(bin.data());
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The program starts with SIGPIPE as a host would start it, not ignored as here.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t dflt;
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  if (posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  // A failed write closes the input here, and the readers still start, so a refused start can be
  // inspected through its output.
  if (!input.empty() && ::write(in_, input.data(), input.size()) < 0) CloseInput();
  // A reader ends when the last write end of its pipe is closed, which is why this process has
  // closed its own copies above.
  outReader_ = std::thread([this, fd = out[0]] { collect(fd, &out_); });
  errReader_ = std::thread([this, fd = err[0]] { collect(fd, &err_); });
}

Plugin::~Plugin() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Wait also reaps the killed child and joins the readers, so the joins below find work just
    // when no child was started or it was reaped before.
    Wait(5s);
  }
  CloseInput();
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void Plugin::collect(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard l(m_);
    into->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void Plugin::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Plugin::Signal(int sig) {
  // Once status_ is set the child has been reaped and the system may give its pid to another
  // process.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Plugin::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  bool exited = testsupport::Eventually(
      "the plugin's exit", [&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
  if (!exited) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    // Any value here marks the child as reaped, so that Signal and the destructor leave the pid
    // alone.
    status_ = -1;
    return std::nullopt;
  }
  // An exit with 3 gives 3, and a death by SIGKILL, signal 9, gives 137, as a shell reports it.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // The process is gone, so its output ends: what it wrote last is collected before Wait returns.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return status_;
}

std::string Plugin::Log() const {
  std::lock_guard l(m_);
  return out_;
}

std::string Plugin::Stderr() const {
  std::lock_guard l(m_);
  return err_;
}

bool Plugin::WaitLog(const std::string& text, std::chrono::milliseconds limit, int times) const {
  return testsupport::Eventually(
      "the log line " + text,
      [&] {
        std::lock_guard l(m_);
        int n = 0;
        // The search resumes one character on, so overlapping matches count: "aa" is found twice
        // in "aaa".
        for (std::size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
        return n >= times;
      },
      limit);
}

std::unique_ptr<Plugin> Bridged(const std::string& binary, const std::string& socket, const std::string& feishuURL,
                                const std::string& input) {
  return std::make_unique<Plugin>(binary,
                                  std::map<std::string, std::string>{{"VELK_SOCKET", socket},
                                                                     {"FEISHU_OPEN_BASE_URL", feishuURL}},
                                  input);
}

}  // namespace e2e
