#pragma once
// The speech provider as the program reaches it: one listener on 127.0.0.1, one base address, and
// behind it the fake speech service (the WebSocket upgrade on /api-ws/v1/inference) and the fake
// rewriting service (/compatible-mode/v1/...). Anything else is not found.
#include <memory>
#include <string>

#include "testing/fakerewriter/fakerewriter.h"
#include "testing/fakespeech/fakespeech.h"

namespace fakedashscope {

class FakeDashScope {
 public:
  FakeDashScope();
  ~FakeDashScope();
  FakeDashScope(const FakeDashScope&) = delete;
  FakeDashScope& operator=(const FakeDashScope&) = delete;

  // BaseURL is "http://127.0.0.1:port", for DASHSCOPE_BASE_URL.
  std::string BaseURL() const;
  // The services behind it, to script and to inspect.
  fakespeech::FakeSpeech& Speech();
  fakerewriter::FakeRewriter& Rewriter();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakedashscope
