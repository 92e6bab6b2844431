// The secretary service: the secretary on the device that hosts it.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/host.h"
#include "api/data/secretary.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// The fields are filled by position, and nine of the twelve are plain strings, so two swapped
// strings, such as path and CLI words, still compile and end up in the wrong columns. Adjacent
// literals in a doc join into one string with nothing between them, so each piece but the last
// ends with its own space. An empty text is packed as a span of size 0, while a null one would
// stop the build, since length reads through the pointer during compilation. The array must stay
// constexpr at namespace scope, because secretaryRows passes it by reference as a template
// argument.
constexpr Row kSecretaryRows[] = {
    {"GetSecretary", "GET", "/secretary/v1/secretary",
     "secretary status", "device", "", "read", "", false,
     "The state of the secretary on this device. Errors: none beyond transport.",
     New<api::GetSecretaryRequest>, New<api::GetSecretaryResult>},
    {"WaitSecretary", "GET", "/secretary/v1/wait",
     "secretary wait", "device", "", "read", "", false,
     "Long poll. Waits on the secretary's state after a given mark, up to the wait time asked for. "
     "Errors: INVALID_ARGUMENT.",
     New<api::WaitSecretaryRequest>, New<api::WaitSecretaryResult>},
    {"OpenSecretary", "POST", "/secretary/v1/secretary/open",
     "secretary open", "device", "", "write", "", false,
     "Opens the secretary's conversation (refused while the secretary is off or unavailable, or on a "
     "host composed for one command). Errors: FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED.",
     New<api::OpenSecretaryRequest>, New<api::OpenSecretaryResult>},
    {"HandToSecretary", "POST", "/secretary/v1/handed",
     "secretary hand", "device", "", "write", "", false,
     "Hands an inbox item or a Session to the secretary (an inbox item only on the inbox host); handing "
     "what it has changes nothing. Errors: INVALID_ARGUMENT, FAILED_PRECONDITION, UNAVAILABLE, "
     "COMMAND_REUSED.",
     New<api::HandToSecretaryRequest>, New<api::HandToSecretaryResult>},
    {"Dispatch", "POST", "/secretary/v1/dispatch",
     "secretary dispatch", "device", "", "write", "", false,
     "Has the secretary start and open a Session for a task; its session operations carry ids derived "
     "from this call's command; it also answers the errors of CreateSession and OpenSession, and the "
     "secretary must be ready. Errors: FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::DispatchRequest>, New<api::DispatchResult>},
    {"Follow", "POST", "/secretary/v1/follow",
     "secretary follow", "device", "", "write", "", false,
     "Has the secretary follow a Session (not its own). Errors: INVALID_ARGUMENT, COMMAND_REUSED.",
     New<api::FollowRequest>, New<api::FollowResult>},
    {"Reply", "POST", "/secretary/v1/reply",
     "secretary reply", "device", "", "write", "", false,
     "Has the secretary reply in a place, by kind and body; it also answers the errors of "
     "SendChatMessage. Errors: INVALID_ARGUMENT, COMMAND_REUSED.",
     New<api::ReplyRequest>, New<api::ReplyResult>},
    {"RotateSecretary", "POST", "/secretary/v1/rotate",
     "secretary rotate", "device", "", "write", "", false,
     "Starts the secretary on a fresh conversation; its session operations carry ids derived from this "
     "call's command; the secretary must be ready. Errors: FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::RotateSecretaryRequest>, New<api::RotateSecretaryResult>},
    {"DraftHandover", "POST", "/secretary/v1/handover-draft",
     "secretary draft", "device", "", "write", "", false,
     "Keeps a draft of the secretary's hand-over rules, checked as the rule setting checks them; it "
     "changes no setting, the person applies the draft. Errors: INVALID_ARGUMENT, COMMAND_REUSED.",
     New<api::DraftHandoverRequest>, New<api::HandoverDraftResult>},
    {"DiscardHandoverDraft", "POST", "/secretary/v1/handover-draft/discard",
     "secretary draft-discard", "device", "", "write", "", false,
     "Discards the hand-over draft; no draft is no change. Errors: COMMAND_REUSED.",
     New<api::DiscardHandoverDraftRequest>, New<api::HandoverDraftResult>},
    {"DraftReply", "POST", "/secretary/v1/reply-draft",
     "secretary reply-draft", "device", "", "write", "", false,
     "Keeps a reply for the person to send in a place (one per place, a new one replacing it); nothing "
     "is sent. Errors: INVALID_ARGUMENT, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::DraftReplyRequest>, New<api::DraftReplyResult>},
    {"DiscardReplyDraft", "POST", "/secretary/v1/reply-draft/discard",
     "secretary reply-draft-discard", "device", "", "write", "", false,
     "The person discards the reply draft of a place; from another device of the account this goes "
     "through the server to the device hosting the secretary; no draft is no change. Errors: "
     "INVALID_ARGUMENT, FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED.",
     New<api::DiscardReplyDraftRequest>, New<api::DiscardReplyDraftResult>},
    {"MakeInboxHost", "POST", "/secretary/v1/inbox-host",
     "secretary inbox-host", "device", "", "write", "", false,
     "Makes this device the account's inbox host (an account setting). Errors: FAILED_PRECONDITION. "
     "Retry: again sets the same value.",
     New<api::MakeInboxHostRequest>, New<api::MakeInboxHostResult>},
    {"JudgeCandidate", "POST", "/secretary/v1/candidates/judge",
     "secretary judge", "device", "", "write", "", false,
     "Records the secretary's judgement of a candidate message (act or ignore, with a reason of 1 to 500 "
     "characters); it starts nothing. Errors: INVALID_ARGUMENT, NOT_FOUND, COMMAND_REUSED.",
     New<api::JudgeCandidateRequest>, New<api::JudgeCandidateResult>},
    {"TakeBack", "POST", "/secretary/v1/handed/take",
     "secretary take", "device", "", "write", "", false,
     "Takes back something handed to the secretary. Errors: NOT_FOUND, COMMAND_REUSED.",
     New<api::TakeBackRequest>, New<api::TakeBackResult>},
    {"HandBackMessage", "POST", "/secretary/v1/hand-back",
     "secretary hand-back", "device", "", "write", "", false,
     "A worker hands a message that was passed through to its Session back to the secretary, with a "
     "reason of 1 to 500 characters; the worker's agent tool sends it. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::HandBackMessageRequest>, New<api::HandBackMessageResult>},
};

}  // namespace

// The table goes in as a template argument so that its text size can be worked out while compiling
// and used as an array bound. Names are laid down first: "GetSecretary" gets {0, 12},
// "WaitSecretary" {12, 13}, and "OpenSecretary" starts at 25. No terminator separates the texts,
// so a reader must use the size of each span and not look for a zero. Entry i of factories belongs
// to entry i of rows, and count covers both. The returned pointers stay valid after the call
// because the packed data is static inside packedRows, so repeated calls return the same arrays.
ServiceRows secretaryRows() { return packedRows<kSecretaryRows>("secretary"); }

}  // namespace routes::internal
