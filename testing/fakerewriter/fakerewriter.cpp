/*
 * Answers chat-completion requests for tests, several per connection when the client keeps it
 * alive. Connections arrive from the fake's own listener through session or from another server
 * through Behind::Serve, and both paths end in the same serve loop. Each pass records the request
 * and takes the next scripted answer under one mutex, then encodes and writes without holding it.
 * Tests queue answers and read calls from their own thread through that mutex, and a condition
 * variable wakes WaitCalls.
 */
#include "testing/fakerewriter/fakerewriter.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/json.h"
#include "base/strings.h"
#include "testing/fakerewriter/behind.h"

namespace fakerewriter {

namespace {

constexpr std::string_view kPath = "/compatible-mode/v1/chat/completions";

// An answer without choices still yields a well-formed body with "choices":[]. The total is
// derived here: 14 prompt and 3 completion tokens give 17.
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

// For a single message "<原文>\nabc\n</原文>" the answer is "abc", with 14 prompt and 3 completion
// tokens. A body without a messages array gives one empty choice and zero counts.
Answer Echo(std::string_view requestBody) {
  std::string last;
  std::int64_t prompt = 0;
  (void)base::WithJson(requestBody, [&](simdjson::dom::element root) {
    auto messages = base::Member(root, "messages");
    if (!messages || !messages->is_array()) return base::Error();
    for (auto m : simdjson::dom::array(messages->get_array().value_unsafe())) {
      // Overwritten on each pass, so the final message remains, while the prompt count sums them
      // all.
      last = base::MemberString(m, "content");
      prompt += static_cast<std::int64_t>(base::RuneCount(last));
    }
    return base::Error();
  });
  std::string_view text = last;
  constexpr std::string_view open = "<原文>\n", close = "\n</原文>";
  // The first opening and the last closing marker count, so markers inside the original text
  // survive. A missing marker leaves that end uncut.
  if (auto b = text.find(open); b != std::string_view::npos) text.remove_prefix(b + open.size());
  if (auto e = text.rfind(close); e != std::string_view::npos) text = text.substr(0, e);
  return Answer::Says(std::string(text), prompt, static_cast<std::int64_t>(base::RuneCount(text)));
}

struct FakeRewriter::Impl {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::deque<Answer> script;
  std::vector<Call> calls;
  // With a listener of its own; last: its connections end before what they use.
  std::optional<testsupport::HttpServer> server;

  void session(testsupport::Conn& conn) {
    if (auto req = conn.Read()) serve(conn, std::move(*req));
  }

  // serve answers req and then every further request of its connection.
  void serve(testsupport::Conn& conn, testsupport::Request req) {
    for (;;) {
      std::optional<Answer> scripted;
      {
        // Recording and taking the script share one lock, so concurrent connections get answers in
        // the order their calls are recorded.
        std::lock_guard l(m);
        calls.push_back(req);
        if (!script.empty()) {
          scripted = std::move(script.front());
          script.pop_front();
        }
        cv.notify_all();
      }
      bool found = req.method == "POST" && req.target == kPath;
      Answer a = scripted ? std::move(*scripted) : Echo(req.body);
      // A silent answer applies only on the right method and path; elsewhere the 404 below goes
      // out, though the scripted answer is already used up.
      if (a.silent && found) {
        conn.Hold();
        return;
      }
      testsupport::Response res{found ? a.status : 404, {{"Content-Type", "application/json"}},
                                !found ? R"({"error":{"message":"not found"}})" : a.body ? *a.body : encode(a)};
      res.close = !req.keepAlive;
      if (!conn.Write(res) || !req.keepAlive) return;
      auto next = conn.Read();
      if (!next) return;
      req = std::move(*next);
    }
  }
};

void Behind::Serve(FakeRewriter& fake, testsupport::Conn& conn, testsupport::Request req) {
  fake.impl_->serve(conn, std::move(req));
}

FakeRewriter::FakeRewriter() : impl_(std::make_unique<Impl>()) {
  // The listener starts only once Impl exists, because its callback keeps a raw pointer to it.
  impl_->server.emplace([impl = impl_.get()](testsupport::Conn& c) { impl->session(c); });
}

FakeRewriter::FakeRewriter(const Behind&) : impl_(std::make_unique<Impl>()) {}

FakeRewriter::~FakeRewriter() = default;

std::string FakeRewriter::BaseURL() const {
  // Needs the fake's own listener; the Behind constructor leaves server empty.
  return "http://127.0.0.1:" + std::to_string(impl_->server->Port()) + "/compatible-mode/v1";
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
  // Counts all calls since construction, including those before the wait began.
  return impl_->cv.wait_for(l, limit, [&] { return impl_->calls.size() >= n; });
}

}  // namespace fakerewriter
