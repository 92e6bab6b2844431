#pragma once
// A TCP listener on 127.0.0.1 for the test fakes: it owns the I/O context, the acceptor and the
// thread that runs them, and starts one session coroutine per accepted connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <thread>

namespace testsupport {

class Loopback {
 public:
  using Session = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  Loopback() = default;
  // Stops, then destroys the context and with it the sessions still pending.
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Start listens on a free port and runs session for every connection, on the loopback's thread.
  void Start(Session session);
  // Stop ends the I/O thread and waits for it; the pending sessions stay until the loopback goes.
  // A fake whose sessions use members declared after the loopback stops it first in its
  // destructor, so that nothing runs while those members go. Stopping twice is harmless.
  void Stop();

  boost::asio::io_context& Context() { return ioc_; }
  // Port is where it listens; it throws when the loopback was never started.
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::awaitable<void> accept();

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  Session session_;
  std::thread thread_;
};

}  // namespace testsupport
