#pragma once
// The one listener of the tests' servers: on 127.0.0.1 (a free port) or on a Unix socket, each
// connection served on a thread of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace testsupport {

class Listener {
 public:
  // Serve runs once for each connection, on a thread of its own, with the connection's socket and
  // when it was accepted. It never closes the socket (shutting it down drops the connection): the
  // listener closes it once serve returned, so that its descriptor cannot be reused while the
  // listener may still shut it down.
  using Serve = std::function<void(int fd, std::chrono::steady_clock::time_point accepted)>;

  // Listens at once: on unixPath when it is given, else on 127.0.0.1. TCP connections send small
  // writes at once, as a real server's do.
  explicit Listener(Serve serve, const std::string& unixPath = "");
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stop stops accepting, shuts every open connection down and waits until serve returned on each.
  // Stopping twice is harmless.
  void Stop();
  bool Unix() const;
  // Port is where it listens on 127.0.0.1; 0 on a Unix socket.
  std::uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
