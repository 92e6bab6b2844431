// The records service: this host's copy of the account: change waits, sync, searches, usage.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/chat.h"
#include "api/data/host.h"
#include "api/data/memory.h"
#include "api/data/records.h"
#include "api/data/sessions.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

constexpr Row kRecordsRows[] = {
    {"WaitAccount", "GET", "/records/v1/sync/wait",
     "sync wait", "local", "", "read", "", false,
     "Long poll: answers as soon as what the host holds of the account moves past the marks the caller "
     "holds (chats, inbox, organizations, agents, presence, devices, Projects, followed copies, "
     "memories, runs or settings), saying what moved, or when the wait time asked for runs out. Errors: "
     "INVALID_ARGUMENT.",
     New<api::WaitAccountRequest>, New<api::WaitAccountResult>},
    {"GetSyncStatus", "GET", "/records/v1/sync",
     "sync status", "device", "", "read", "", false,
     "The state of this host's sync of the account. Errors: none beyond transport.",
     New<api::GetSyncStatusRequest>, New<api::GetSyncStatusResult>},
    {"SyncNow", "POST", "/records/v1/sync/now",
     "sync now", "device", "", "write", "", false,
     "Asks the host to sync now, optionally waiting for it; not a write of any record, so it takes no "
     "command id. Errors: INVALID_ARGUMENT. Retry: repeats are harmless and the host merges them.",
     New<api::SyncNowRequest>, New<api::SyncNowResult>},
    {"Search", "GET", "/records/v1/search",
     "search find", "account", "", "read", "", false,
     "Finds text in chat messages of this host's copy of what the member sees, offline too; the query is "
     "one string of words, quoted phrases and excluded words marked with a leading minus; refused signed "
     "out or where the host keeps no copy. Errors: INVALID_ARGUMENT, FAILED_PRECONDITION.",
     New<api::SearchRequest>, New<api::SearchResult>},
    {"SearchMemories", "GET", "/records/v1/memory/search",
     "memory search", "account", "", "read", "", false,
     "Finds the account's active memories (titles and texts) in this host's copy, offline too, with the "
     "same query form as Search. Errors: INVALID_ARGUMENT, FAILED_PRECONDITION.",
     New<api::SearchMemoriesRequest>, New<api::SearchMemoriesResult>},
    {"GetUsage", "GET", "/records/v1/usage",
     "session turns", "account", "", "read", "", false,
     "The person's usage: every turn they pay for, this device's from its store and the rest from what "
     "the host pulled from the server; with the pull option it pulls first, at most once per interval "
     "that the server sets, concurrent pages waiting for the one pull. Errors: INVALID_ARGUMENT.",
     New<api::GetUsageRequest>, New<api::GetUsageResult>},
};

}  // namespace

// The array is passed as a template argument, so it has to stay a constant with static storage.
// The name given here is what At compares and what becomes the Service of each Op, and kHostNames
// must spell it alike for HostServices to hold these rows.
ServiceRows recordsRows() { return packedRows<kRecordsRows>("records"); }

}  // namespace routes::internal
