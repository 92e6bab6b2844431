#include "testing/fakerewriter/fakerewriter.h"

#include <boost/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/json.h"
#include "base/strings.h"
#include "testing/fakerewriter/behind.h"
#include "testing/support/loopback.h"

namespace fakerewriter {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr std::string_view kPath = "/compatible-mode/v1/chat/completions";

std::string encode(const Answer& a) {
  base::JsonWriter w;
  w.BeginObject().Key("id").String("chatcmpl-fake").Key("choices").BeginArray();
  for (std::size_t i = 0; i < a.choices.size(); ++i) {
    w.BeginObject().Key("index").Int(static_cast<std::int64_t>(i)).Key("finish_reason").String("stop");
    w.Key("message").BeginObject().Key("role").String("assistant").Key("content").String(a.choices[i]).EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.Key("usage").BeginObject().Key("prompt_tokens").Int(a.promptTokens).Key("completion_tokens").Int(a.completionTokens);
  w.Key("total_tokens").Int(a.promptTokens + a.completionTokens).EndObject();
  w.EndObject();
  return w.take();
}

}  // namespace

std::string Call::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFoldAscii(k, name)) return v;
  return "";
}

Answer Echo(std::string_view requestBody) {
  std::string last;
  std::int64_t prompt = 0;
  (void)base::WithJson(requestBody, [&](simdjson::dom::element root) {
    auto messages = base::Member(root, "messages");
    if (!messages || !messages->is_array()) return base::Error();
    for (auto m : simdjson::dom::array(messages->get_array().value_unsafe())) {
      last = base::MemberString(m, "content");
      prompt += static_cast<std::int64_t>(base::RuneCount(last));
    }
    return base::Error();
  });
  std::string_view text = last;
  constexpr std::string_view open = "<原文>\n", close = "\n</原文>";
  if (auto b = text.find(open); b != std::string_view::npos) text.remove_prefix(b + open.size());
  if (auto e = text.rfind(close); e != std::string_view::npos) text = text.substr(0, e);
  return Answer::Says(std::string(text), prompt, static_cast<std::int64_t>(base::RuneCount(text)));
}

struct FakeRewriter::Impl {
  testsupport::Loopback loop;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::deque<Answer> script;
  std::vector<Call> calls;

  asio::awaitable<void> session(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    ErrorCode ec;
    co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve(std::move(stream), std::move(buf), std::move(req));
  }

  // serve answers req and then every further request of its connection.
  asio::awaitable<void> serve(beast::tcp_stream stream, beast::flat_buffer buf, http::request<http::string_body> req) {
    for (;;) {
      ErrorCode ec;
      Call c{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (const auto& f : req) c.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      std::optional<Answer> scripted;
      {
        std::lock_guard l(m);
        calls.push_back(c);
        if (!script.empty()) {
          scripted = std::move(script.front());
          script.pop_front();
        }
        cv.notify_all();
      }
      bool found = req.method() == http::verb::post && req.target() == kPath;
      Answer a = scripted ? std::move(*scripted) : Echo(req.body());
      if (a.silent && found) {
        // Hold the connection without a word until the client gives up or the fake stops.
        char byte;
        co_await stream.socket().async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      http::response<http::string_body> res(found ? http::status(a.status) : http::status::not_found, 11);
      res.set(http::field::content_type, "application/json");
      res.body() = !found ? R"({"error":{"message":"not found"}})" : a.body ? *a.body : encode(a);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
      req = {};
      co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
};

asio::awaitable<void> Behind::Serve(FakeRewriter& fake, beast::tcp_stream stream, beast::flat_buffer buf, Request req) {
  co_await fake.impl_->serve(std::move(stream), std::move(buf), std::move(req));
}

FakeRewriter::FakeRewriter() : impl_(std::make_unique<Impl>()) {
  impl_->loop.Start([impl = impl_.get()](tcp::socket s) { return impl->session(std::move(s)); });
}

FakeRewriter::FakeRewriter(const Behind&) : impl_(std::make_unique<Impl>()) {}

// The I/O thread ends before the state its sessions use goes.
FakeRewriter::~FakeRewriter() { impl_->loop.Stop(); }

std::string FakeRewriter::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->loop.Port()) + "/compatible-mode/v1";
}

void FakeRewriter::Script(Answer a) {
  std::lock_guard l(impl_->m);
  impl_->script.push_back(std::move(a));
}

std::vector<Call> FakeRewriter::Calls() const {
  std::lock_guard l(impl_->m);
  return impl_->calls;
}

bool FakeRewriter::WaitCalls(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->m);
  return impl_->cv.wait_for(l, limit, [&] { return impl_->calls.size() >= n; });
}

}  // namespace fakerewriter
