/*
 * Answers the host's message and turn listings from two vectors that grow together under one
 * mutex. A reply appends one message and one ended turn with the same seq, and a reader pages
 * forward by passing the last seq it has seen as "after".
 */
#include "testing/e2e/conversation.h"

#include <chrono>

#include "api/data/devices.h"
#include "api/data/session.h"
#include "base/format.h"

namespace e2e {

namespace {
// A query without "after" counts as 0, which lies below the first seq of 1 and so gives the whole
// list.
std::int64_t after(const fakehost::Request& r) {
  return r.QueryValue("after").empty() ? 0 : std::stoll(r.QueryValue("after"));
}
}  // namespace

Conversation::Conversation(fakehost::FakeHost& host) {
  host.On("sessions", "ListSessionCopyMessages", [this](const fakehost::Request& r) {
    std::lock_guard l(mu_);
    api::ListSessionCopyMessagesResult page;
    page.items.emplace();
    // With three replies stored, after=2 gives the third alone, while latest=true gives an empty
    // page whatever is stored.
    if (r.QueryValue("latest") != "true")
      for (const auto& m : messages_)
        if (m.seq > after(r)) page.items->push_back(m);
    return fakehost::Reply::Of(page);
  });
  host.On("sessions", "ListSessionCopyTurns", [this](const fakehost::Request& r) {
    std::lock_guard l(mu_);
    api::ListSessionCopyTurnsResult page;
    page.items.emplace();
    for (const auto& t : turns_)
      if (t.seq > after(r)) page.items->push_back(t);
    return fakehost::Reply::Of(page);
  });
}

void Conversation::reply(const std::string& id, const std::string& text) {
  std::lock_guard l(mu_);
  const std::string now = base::FormatUTCNano(std::chrono::system_clock::now());
  // Nothing is removed from the vector, so its size plus one is a fresh, rising seq.
  const std::int64_t seq = static_cast<std::int64_t>(messages_.size()) + 1;
  api::Message m;
  m.id = id;
  m.author = api::MessageAuthor::AGENT;
  m.text = text;
  m.final = true;
  m.turn_id = "turn-" + id;
  m.runtime_id = "rt";
  m.created_at = m.updated_at = now;
  m.seq = seq;
  messages_.push_back(m);
  api::Turn t;
  t.id = *m.turn_id;
  t.runtime_id = "rt";
  t.state = api::TurnState::ENDED;
  t.opened_at = now;
  t.ended_at = now;
  t.injections.emplace();
  t.memory_refs.emplace();
  t.seq = seq;
  turns_.push_back(std::move(t));
}

}  // namespace e2e
