#pragma once
// Velk is the bridge's view of the host API: the host API client with the account it acts for, and
// one method for each question or command the bridge puts to the host. It fixes what each request
// holds, what is read from each answer, and the idempotency ids of the writes to sessions.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/common/errors.h"
#include "api/data/devices.h"
#include "api/data/host.h"
#include "api/data/plugin.h"
#include "app/pkg/client/client.h"
#include "base/context.h"
#include "base/error.h"
#include "plugins/feishu/paging.h"

namespace feishu {

// codeOf is the contract code of the host's error anywhere along err's chain; 0 for an error that
// is no contract error.
api::Code codeOf(const base::Error& err);

// initVelk copies the nine route rows Velk sends through Do and Stream. The bridge's start-up runs
// it after client::Init; a missing row stops the program.
void initVelk();

// Where the secretary is: the device hosting it and its conversation; ready when its device is
// online and both are known.
struct Whereabouts {
  std::string Device;
  std::string Conversation;
  bool Ready = false;
};

class Velk {
 public:
  explicit Velk(client::Client c) : client_(std::move(c)) {}

  // account is the account the plugin acts for: empty until the supervisor's first read of the
  // plugin's own record, and never changed after.
  const std::string& account() const { return account_; }
  // takeAccount sets the account unless it is set already. The supervisor calls it before a pass
  // starts its tasks, so that they read the account without a lock.
  void takeAccount(std::string id) {
    if (account_.empty()) account_ = std::move(id);
  }

  base::Result<api::PluginSelf> Self(const base::Context& ctx) const;
  base::Error Report(const base::Context& ctx, std::string_view text) const;
  base::Error SetSelf(const base::Context& ctx, std::string_view setting, std::string_view value) const;
  // Events holds the host's event stream and hands over each event named "event" whose data
  // decodes; it returns when the stream ends. opened runs once the stream is open, before any event.
  base::Error Events(const base::Context& ctx, const std::function<void(const api::HostEvent&)>& fn,
                     const std::function<void()>& opened = {}) const;
  base::Result<Whereabouts> Secretary(const base::Context& ctx) const;
  // NeedsYou gives the sessions that need the person, over all devices in the host's order.
  base::Result<std::vector<std::string>> NeedsYou(const base::Context& ctx) const;
  // Input carries a person's Feishu message into the secretary's conversation. The same message
  // always makes the same operation; after a failure with an unclear outcome the operation is
  // looked up, and one that exists counts as delivered.
  base::Error Input(const base::Context& ctx, std::string_view conversation, std::string_view messageID,
                    std::string_view text) const;
  // Answer sends a button press on a request card and gives the operation's id.
  base::Result<std::string> Answer(const base::Context& ctx, std::string_view session, std::string_view request,
                                   std::string_view question, std::string_view choice) const;
  // Requests and Turns read one page after the sequence number given, of kPageSize unless told fewer.
  base::Result<api::ListSessionCopyRequestsResult> Requests(const base::Context& ctx, std::string_view session,
                                                            std::int64_t after, std::int32_t limit = kPageSize) const;
  base::Result<api::ListSessionCopyTurnsResult> Turns(const base::Context& ctx, std::string_view session,
                                                      std::int64_t after, std::int32_t limit = kPageSize) const;
  // Voice gives the account's voice settings by name; a later item of a name wins.
  base::Result<std::map<std::string, std::string>> Voice(const base::Context& ctx) const;
  // SwitchVoiceOff turns the Feishu chat's voice off; every call is a new command.
  base::Error SwitchVoiceOff(const base::Context& ctx) const;

  // The client's typed operations that the components send as they are.
  base::Result<api::GetSessionOpResult> GetSessionOp(const base::Context& ctx,
                                                     const api::GetSessionOpRequest& req) const {
    return client_.GetSessionOp(ctx, req);
  }
  base::Result<api::GetSessionCopyResult> GetSessionCopy(const base::Context& ctx,
                                                         const api::GetSessionCopyRequest& req) const {
    return client_.GetSessionCopy(ctx, req);
  }
  base::Result<api::ListSessionCopyMessagesResult> ListSessionCopyMessages(const base::Context& ctx,
                                                                           std::string_view session, std::int64_t after,
                                                                           std::int32_t limit) const {
    return client_.ListSessionCopyMessages(ctx, session, after, limit);
  }
  base::Result<api::ListSessionCopyMessagesResult> LatestSessionCopyMessages(const base::Context& ctx,
                                                                             std::string_view session,
                                                                             std::int32_t limit,
                                                                             std::int64_t before = 0) const {
    return client_.LatestSessionCopyMessages(ctx, session, limit, before);
  }

 private:
  client::Client client_;
  std::string account_;
};

}  // namespace feishu
