#include "plugins/feishu/voice/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace voice {

namespace {

// Output beyond this is read and dropped: only its head is ever shown.
constexpr std::size_t kMaxOutput = 1 << 20;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string startError(int err) {
  switch (err) {
    case ENOENT: return "not found";
    case EACCES: return "not allowed to run";
    default: return std::strerror(err);
  }
}

// reap waits for the child; SIGKILL first when it must stop.
int reap(pid_t pid, bool kill) {
  if (kill) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

base::Result<ChildRun> runChild(const base::Context& ctx, const std::vector<std::string>& argv,
                                std::string_view input, bool withStderr) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(base::Error::New(std::strerror(errno)));
  Fd inR(in[0]), inW(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::Error::New(std::strerror(errno)));
  Fd outR(out[0]), outW(out[1]);
  // The end of the context wakes the loop below; the loop, not the callback, kills the child, so
  // that no signal can reach a process id reused after the child was reaped.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->fd < 0) return base::Fail(base::Error::New(std::strerror(errno)));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  if (withStderr)
    posix_spawn_file_actions_adddup2(&fa, outW.fd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Neither the state folder's lock nor a socket of the plugin may live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  sigaddset(&reset, SIGPIPE);
  sigaddset(&reset, SIGINT);
  sigaddset(&reset, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Error::New(startError(rc)));
  inR.reset();
  outW.reset();

  auto hook = ctx.OnDone([wake] {
    std::uint64_t one = 1;
    (void)!::write(wake->fd, &one, sizeof one);
  });
  ::fcntl(inW.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(outR.fd, F_SETFL, O_NONBLOCK);
  ChildRun res;
  std::size_t written = 0;
  if (input.empty()) inW.reset();
  char buf[64 << 10];
  while (outR.fd >= 0 && !ctx.Done()) {
    pollfd fds[3] = {{wake->fd, POLLIN, 0}, {outR.fd, POLLIN, 0}, {inW.fd, POLLOUT, 0}};
    int n = ::poll(fds, inW.fd >= 0 ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inW.fd >= 0 && fds[2].revents) {
      ssize_t w = ::write(inW.fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // EPIPE: the program stopped reading, which is its own business; its exit status tells.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) inW.reset();
    }
    if (fds[1].revents) {
      ssize_t r = ::read(outR.fd, buf, sizeof buf);
      if (r > 0) {
        std::size_t room = kMaxOutput - res.output.size();
        res.output.append(buf, std::min(static_cast<std::size_t>(r), room));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        outR.reset();
      }
    }
  }
  inW.reset();
  // The output ended; the program may still be running, so its exit is waited for in short steps
  // that the context can end.
  int status = 0;
  int waitErr = 0;  // why the exit status could not be had
  bool reaped = false;
  while (!reaped && !ctx.Done()) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w < 0 && errno != EINTR) waitErr = errno;
    if (w == pid || waitErr) {
      reaped = true;
      break;
    }
    pollfd f{wake->fd, POLLIN, 0};
    ::poll(&f, 1, 20);
  }
  ctx.RemoveOnDone(hook);
  if (!reaped) {
    reap(pid, true);
    return base::Fail(ctx.Err());
  }
  // Without its status nothing tells that the program did its work.
  if (waitErr) return base::Fail(base::Error::New("no exit status: " + std::string(std::strerror(waitErr))));
  res.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return res;
}

}  // namespace voice
