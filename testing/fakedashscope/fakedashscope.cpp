#include "testing/fakedashscope/fakedashscope.h"

#include <boost/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string_view>

#include "testing/fakerewriter/behind.h"
#include "testing/fakespeech/behind.h"
#include "testing/support/loopback.h"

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
  testsupport::Loopback loop;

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
  impl_->loop.Start([impl = impl_.get()](tcp::socket s) { return impl->route(std::move(s)); });
}

FakeDashScope::~FakeDashScope() = default;

std::string FakeDashScope::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->loop.Port());
}

fakespeech::FakeSpeech& FakeDashScope::Speech() { return impl_->speech; }
fakerewriter::FakeRewriter& FakeDashScope::Rewriter() { return impl_->rewriter; }

}  // namespace fakedashscope
