#pragma once
// The real velk-feishu binary started as the host starts it: the token on its standard input, the
// environment given, its standard output (the log) and standard error collected.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

class Plugin {
 public:
  // Starts `binary` with `env` added to this process's environment, and writes `input` (usually the
  // token and a line feed) to its standard input, which stays open until CloseInput.
  Plugin(const std::string& binary, const std::map<std::string, std::string>& env, const std::string& input,
         const std::vector<std::string>& args = {});
  ~Plugin();  // kills the process when it still runs
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  void CloseInput();
  void Signal(int sig);
  // Wait gives the exit status, or nothing when the process did not end in time (it is then killed).
  std::optional<int> Wait(std::chrono::milliseconds limit = 20s);

  std::string Log() const;
  std::string Stderr() const;
  // WaitLog waits until the log holds `text` at least `times` times.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 20s, int times = 1) const;

  pid_t pid() const { return pid_; }

 private:
  void collect(int fd, std::string* into);
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread outReader_, errReader_;
  mutable std::mutex m_;
  std::string out_, err_;
  std::optional<int> status_;
};

// Bridged starts the binary as the host starts it for the bridge: the host's socket and Feishu's
// address in its environment, the token on its standard input.
std::unique_ptr<Plugin> Bridged(const std::string& binary, const std::string& socket, const std::string& feishuURL,
                                const std::string& input = "token-1\n");

}  // namespace e2e
