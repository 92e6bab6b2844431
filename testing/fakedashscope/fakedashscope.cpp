#include "testing/fakedashscope/fakedashscope.h"

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string_view>
#include <thread>

#include "testing/fakerewriter/behind.h"
#include "testing/fakespeech/behind.h"

namespace fakedashscope {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;

struct FakeDashScope::Impl {
  // The services outlive the I/O context, whose end destroys the connections they serve.
  fakespeech::FakeSpeech speech{fakespeech::Behind{}};
  fakerewriter::FakeRewriter rewriter{fakerewriter::Behind{}};
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  asio::awaitable<void> accept() {
    for (;;) {
      ErrorCode ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(ioc, route(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> route(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    ErrorCode ec;
    co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string_view path = req.target();
    path = path.substr(0, path.find('?'));
    if (path == "/api-ws/v1/inference") {
      co_await fakespeech::Behind::Serve(speech, std::move(stream), std::move(req));
    } else if (path.starts_with("/compatible-mode/v1/")) {
      co_await fakerewriter::Behind::Serve(rewriter, std::move(stream), std::move(buf), std::move(req));
    } else {
      http::response<http::string_body> res(http::status::not_found, 11);
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"error":{"message":"not found"}})";
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

FakeDashScope::FakeDashScope() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FakeDashScope::~FakeDashScope() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string FakeDashScope::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

fakespeech::FakeSpeech& FakeDashScope::Speech() { return impl_->speech; }
fakerewriter::FakeRewriter& FakeDashScope::Rewriter() { return impl_->rewriter; }

}  // namespace fakedashscope
