// The intercom service: messages from sessions to sessions and chats.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/intercom.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Declares the messaging endpoints that a Session's agent uses, as constant rows that
// intercomRows() publishes. All three are POST with effect "write", including UpdatePostedCard,
// which replaces an existing message's card through its own path and not through PATCH. Home and
// copy are empty in each row but must stay in place, because the columns are read by position. The
// danger text is empty and agents-never is false throughout, which fits operations meant for
// agents to send.
constexpr Row kIntercomRows[] = {
    {"MessageSession", "POST", "/intercom/v1/messages",
     "op message", "", "", "write", "", false,
     "Sends a message from one Session's agent to another Session's agent in the sending Session's "
     "Project (a Session without one writes only to its owner's own), operated by the sender, within an "
     "hourly rate, a duplicate window and the target's queue; the platform's agent tool sends it. "
     "Errors: INVALID_ARGUMENT, PERMISSION_DENIED, NOT_FOUND, RESOURCE_EXHAUSTED, COMMAND_REUSED, "
     "UNAVAILABLE. On a host: the host stamps the message with its device.",
     New<api::MessageSessionRequest>, New<api::MessageSessionResult>},
    {"PostToChat", "POST", "/intercom/v1/chat-messages",
     "op chat-send", "", "", "write", "", false,
     "Sends a message from a Session's agent into a group chat that its owner is in and its Subject "
     "links (a new chat's: its owner's groups), written as the owner's and marked as the agent's; within "
     "the hourly rate and the duplicate window. Errors: INVALID_ARGUMENT, PERMISSION_DENIED, NOT_FOUND, "
     "RESOURCE_EXHAUSTED, COMMAND_REUSED, UNAVAILABLE.",
     New<api::PostToChatRequest>, New<api::PostToChatResult>},
    {"UpdatePostedCard", "POST", "/intercom/v1/chat-cards",
     "op chat-update-card", "", "", "write", "", false,
     "Replaces the card and body of a message that the caller's Session wrote into a group chat, with "
     "the same checks as PostToChat, counted in the hourly rate. Errors: INVALID_ARGUMENT, "
     "PERMISSION_DENIED, NOT_FOUND, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, COMMAND_REUSED, UNAVAILABLE.",
     New<api::UpdatePostedCardRequest>, New<api::UpdatePostedCardResult>},
};

}  // namespace

// Exposes the table outside this source file, where the array's own name cannot be reached. Adding
// an operation therefore needs just another row above, with its two record types declared in the
// included data header; this function stays the same. The service name matches the /intercom/v1/
// start of each path.
ServiceRows intercomRows() { return packedRows<kIntercomRows>("intercom"); }

}  // namespace routes::internal
