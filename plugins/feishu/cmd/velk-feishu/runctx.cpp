/*
 * Turns signals and end of input into the cancelling of one context. The constructor blocks the
 * signals, opens two descriptors, then starts the watcher, which sleeps in poll and calls cancel_
 * when a source fires. After a signal or closed input the loop keeps running until the destructor
 * writes to wakeFd_.
 */
#include "plugins/feishu/cmd/velk-feishu/runctx.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace velkfeishu {

RunContext::RunContext(const base::Context& parent, int input) : RunContext(base::WithCancel(parent), input) {}

RunContext::RunContext(std::pair<base::Context, base::CancelFunc> c, int input)
    : ctx_(std::move(c.first)), cancel_(std::move(c.second)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A signal waits for signalfd only while it is blocked; unblocked, its default action would end
  // the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  watcher_ = std::thread([this, input] { watch(input, signalFd_); });
}

RunContext::~RunContext() {
  std::uint64_t one = 1;
  if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
    // The watcher also ends with the process; nothing more to do.
  }
  // Joined before the descriptors close, so the watcher never polls a closed one.
  if (watcher_.joinable()) watcher_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (signalFd_ >= 0) ::close(signalFd_);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void RunContext::watch(int input, int signals) {
  char buf[4096];
  bool inputOpen = input >= 0;
  for (;;) {
    // poll skips a negative descriptor; without this, input at its end would be reported on every
    // call and the loop would spin.
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {signals, POLLIN, 0}, {inputOpen ? input : -1, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      cancel_();
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents) {
      signalfd_siginfo info;
      if (::read(signals, &info, sizeof info) > 0) cancel_();
    }
    if (inputOpen && fds[2].revents) {
      ssize_t r = ::read(input, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {  // the host closed our input: the run is over
        inputOpen = false;
        cancel_();
      }
    }
  }
}

}  // namespace velkfeishu
