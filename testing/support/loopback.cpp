/*
 * Runs an accept loop and its session coroutines on one I/O thread. Start must store the session
 * and spawn accept before the thread starts.
 */
#include "testing/support/loopback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

Loopback::~Loopback() { Stop(); }

void Loopback::Start(Session session) {
  session_ = std::move(session);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  // Queued before run, which would return at once if the context had no work.
  asio::co_spawn(ioc_, accept(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

void Loopback::Stop() {
  // Makes run return without waiting for pending operations; their coroutines stay suspended.
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> Loopback::accept() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(ioc_, session_(std::move(s)), asio::detached);
  }
}

}  // namespace testsupport
