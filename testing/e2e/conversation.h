#pragma once
// The secretary's conversation and its turns as the fake host serves them to the binary, growing as
// a test adds replies; each reply comes in a turn of its own that has ended.
#include <mutex>
#include <string>
#include <vector>

#include "api/data/session.h"
#include "testing/fakehost/fakehost.h"

namespace e2e {

class Conversation {
 public:
  // Serves the conversation on host; the latest page is empty, so a binding's cursor starts at 0.
  explicit Conversation(fakehost::FakeHost& host);
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // reply adds a final reply of the agent, made and ended now, in the turn "turn-" + id.
  void reply(const std::string& id, const std::string& text);

 private:
  std::mutex mu_;
  std::vector<api::Message> messages_;
  std::vector<api::Turn> turns_;
};

}  // namespace e2e
