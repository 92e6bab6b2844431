#pragma once
// Request cards: one Feishu interactive card for each open request that a session holds for the
// person, with buttons when a press can answer it, closed with a closing text once the request
// ended. The card loop is the only task that opens, closes and prunes cards; a button press only
// records its answer operation on a card.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/data/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "plugins/feishu/feishu.h"
#include "plugins/feishu/paging.h"
#include "plugins/feishu/shared.h"
#include "plugins/feishu/status.h"
#include "plugins/feishu/store.h"
#include "plugins/feishu/velk.h"

namespace feishu {

class RequestCards {
 public:
  // workbench is the address of the person's velk workbench, shown on cards that cannot be
  // answered in Feishu; scans wakes the card loop for a rescan.
  RequestCards(const Shared& s, std::string workbench, base::Signal& scans);
  RequestCards(const RequestCards&) = delete;
  RequestCards& operator=(const RequestCards&) = delete;

  // settle is the card loop: a sweep every tick, and a scan of the sessions to rescan whenever
  // scans is signalled, until ctx ends.
  void settle(const base::Context& ctx);
  // click answers a button press with the toast text to show; empty: none. It is the channel's
  // OnClick.
  std::string click(const base::Context& ctx, const Click& c);
  // retryLater adds a session to the rescan set; taken takes the set and leaves an empty one.
  void retryLater(const std::string& session);
  std::set<std::string> taken();

  // One step of the card loop each: a sweep over every session that needs the person or has an open
  // card; a scan of one session's held requests; the opening and closing of cards for them.
  void sweep(const base::Context& ctx);
  void scan(const base::Context& ctx, const std::string& session);
  void requests(const base::Context& ctx, const std::string& session, const std::vector<api::HeldRequest>& held);

 private:
  void open(const base::Context& ctx, const std::string& session, const std::string& key, const api::HeldRequest& r,
            const Data& d);
  // ending gives the closing text of an open card whose request is no longer open; empty: not yet.
  std::string ending(const base::Context& ctx, const Card& c, const api::HeldRequest& r);
  void close(const base::Context& ctx, const std::string& key, const std::string& text);
  void patch(const base::Context& ctx, const std::string& key);
  void gone(const base::Context& ctx, const std::string& session);
  const Velk& velk_;
  State& state_;
  Feishu& feishu_;
  base::Clock& clock_;
  const base::Logger& log_;
  const base::Duration tick_;
  const std::string workbench_;
  base::Signal& scans_;
  const Report report_;

  Walker requests_;  // the card loop's walks of the sessions' requests

  std::mutex cardMu_;  // one pass over a session's requests at a time
  std::mutex mu_;
  std::set<std::string> retry_;  // sessions to rescan
};

}  // namespace feishu
