#pragma once
// A fake rewriting service on 127.0.0.1 for tests: POST <base>/chat/completions answers as scripted
// call by call (a rewrite with its usage figures, a refusal, a malformed body, or silence), and
// every request is recorded. Unscripted calls give back the original text unchanged.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/support/server.h"

namespace fakerewriter {

using namespace std::chrono_literals;
using Headers = testsupport::Headers;

struct Answer {
  int status = 200;
  std::vector<std::string> choices;  // the contents of the choices in order; none: "choices":[]
  std::int64_t promptTokens = 0, completionTokens = 0;
  std::optional<std::string> body;   // sent as it stands in place of the JSON answer
  bool silent = false;               // the request is read and never answered

  static Answer Says(std::string content, std::int64_t prompt = 0, std::int64_t completion = 0) {
    Answer a;
    a.choices.push_back(std::move(content));
    a.promptTokens = prompt;
    a.completionTokens = completion;
    return a;
  }
  static Answer Raw(std::string body, int status = 200) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static Answer Silence() {
    Answer a;
    a.silent = true;
    return a;
  }
};

// One request as the service received it.
using Call = testsupport::Request;

struct Behind;  // testing/fakerewriter/behind.h

class FakeRewriter {
 public:
  FakeRewriter();
  // A fake without a listener of its own, for a server that answers several services on one
  // listener and hands it their connections (Behind::Serve).
  explicit FakeRewriter(const Behind&);
  ~FakeRewriter();
  FakeRewriter(const FakeRewriter&) = delete;
  FakeRewriter& operator=(const FakeRewriter&) = delete;

  // BaseURL is the compatible-mode API: "http://127.0.0.1:port/compatible-mode/v1" (on its own
  // listener).
  std::string BaseURL() const;
  // Script queues the answer of the next call that has none yet.
  void Script(Answer a);
  std::vector<Call> Calls() const;
  bool WaitCalls(std::size_t n, std::chrono::milliseconds limit = 10s) const;

 private:
  friend struct Behind;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Echo is the unscripted answer to a request body: the text between "<原文>\n" and "\n</原文>" of
// its last message, with tokens counted as characters.
Answer Echo(std::string_view requestBody);

}  // namespace fakerewriter
