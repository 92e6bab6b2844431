/*
 * Accepts stream connections on one thread and serves each as a task of its own. The accept loop
 * sleeps on both the listening socket and an eventfd, which Stop writes to end it. The set of open
 * sockets, guarded by a mutex, lets Stop break connections whose serve still blocks.
 */
#include "testing/support/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/task_group.h"

namespace testsupport {

struct Listener::Impl {
  Serve serve;
  bool local = false;  // a Unix socket
  int fd = -1;
  int wake = -1;  // an eventfd that ends the accept loop
  std::uint16_t port = 0;
  std::thread acceptor;
  base::TaskGroup conns;

  std::mutex m;
  std::set<int> open;  // the connections' sockets until their serve returned

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listening socket, so a pending connection cannot delay the stop.
      if (p[1].revents) return;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These errors concern one attempt or one lost connection; others end the loop.
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return;
      }
      auto at = std::chrono::steady_clock::now();
      if (!local) {
        int on = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      {
        // Registered before its task starts, so the erase cannot come first and Stop finds every
        // accepted socket.
        std::lock_guard l(m);
        open.insert(c);
      }
      conns.Go([this, c, at] {
        serve(c, at);
        // Erasing and closing under one lock keeps Stop from shutting down a descriptor number
        // that was already closed and reused.
        std::lock_guard l(m);
        open.erase(c);
        ::close(c);
      });
    }
  }
};

namespace {

[[noreturn]] void listenerFailed(const char* what) {
  throw std::runtime_error(std::string("listener: ") + what + ": " + std::strerror(errno));
}

}  // namespace

Listener::Listener(Serve serve, const std::string& unixPath) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.serve = std::move(serve);
  im.local = !unixPath.empty();
  im.fd = ::socket(im.local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (im.fd < 0) listenerFailed("socket");
  if (im.local) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed struct supplies.
    if (unixPath.size() >= sizeof a.sun_path) throw std::runtime_error("listener: socket path too long: " + unixPath);
    std::memcpy(a.sun_path, unixPath.data(), unixPath.size());
    if (::bind(im.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) listenerFailed("bind");
  } else {
    int on = 1;
    ::setsockopt(im.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(im.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) listenerFailed("bind");
    // Port 0 was bound, so the kernel chose the port and is asked for it here.
    socklen_t n = sizeof a;
    ::getsockname(im.fd, reinterpret_cast<sockaddr*>(&a), &n);
    im.port = ntohs(a.sin_port);
  }
  if (::listen(im.fd, SOMAXCONN) < 0) listenerFailed("listen");
  im.wake = ::eventfd(0, EFD_CLOEXEC);
  if (im.wake < 0) listenerFailed("eventfd");
  im.acceptor = std::thread([&im] { im.acceptLoop(); });
}

Listener::~Listener() { Stop(); }

void Listener::Stop() {
  Impl& im = *impl_;
  // The join below leaves the thread unjoinable, so a second call returns here.
  if (!im.acceptor.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(im.wake, &one, sizeof one);
  // Once the acceptor is gone, no socket can join the set after the loop below has walked it.
  im.acceptor.join();
  {
    std::lock_guard l(im.m);
    for (int c : im.open) ::shutdown(c, SHUT_RDWR);
  }
  // Waits without the lock, because each ending connection needs it to remove its socket.
  im.conns.Wait();
  ::close(im.fd);
  ::close(im.wake);
}

bool Listener::Unix() const { return impl_->local; }

std::uint16_t Listener::Port() const { return impl_->port; }

}  // namespace testsupport
