/*
 * Puts two fake services behind one HTTP listener. The route method reads the first request of a
 * connection, picks a service by its path, and hands over both the connection and the request
 * already read.
 */
#include "testing/fakedashscope/fakedashscope.h"

#include <string_view>

#include "testing/fakerewriter/behind.h"
#include "testing/fakespeech/behind.h"
#include "testing/support/server.h"

namespace fakedashscope {

struct FakeDashScope::Impl {
  fakespeech::FakeSpeech speech{fakespeech::Behind{}};
  fakerewriter::FakeRewriter rewriter{fakerewriter::Behind{}};
  // Last: the connections it hands on end before the services they use.
  testsupport::HttpServer server{[this](testsupport::Conn& c) { route(c); }};

  void route(testsupport::Conn& conn) {
    auto req = conn.Read();
    // No request could be read, so there is nothing to answer.
    if (!req) return;
    std::string_view path = req->path;
    if (path == "/api-ws/v1/inference") {
      fakespeech::Behind::Serve(speech, conn, std::move(*req));
    } else if (path.starts_with("/compatible-mode/v1/")) {
      // The service gets the request along with the connection because it has already been taken
      // off the wire here.
      fakerewriter::Behind::Serve(rewriter, conn, std::move(*req));
    } else {
      conn.Write({404, {{"Content-Type", "application/json"}}, R"({"error":{"message":"not found"}})"});
    }
  }
};

FakeDashScope::FakeDashScope() : impl_(std::make_unique<Impl>()) {}

FakeDashScope::~FakeDashScope() = default;

std::string FakeDashScope::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->server.Port()); }

// The references point into impl_, so they last as long as this object.
fakespeech::FakeSpeech& FakeDashScope::Speech() { return impl_->speech; }
fakerewriter::FakeRewriter& FakeDashScope::Rewriter() { return impl_->rewriter; }

}  // namespace fakedashscope
