// The chat service: the chat feed, inbox, chats and group chats, messages, images, cards, topics, the
// chat module's organization and account settings.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/chat.h"
#include "api/data/feed.h"
#include "api/data/setting.h"
#include "api/data/voice.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// The copy field is filled for six reads: "chat.inbox" for the inbox list and summary, "chat.chat"
// for chats and topics. StreamFeed names FeedFrame as its result, which is one event of the stream
// and not the whole answer. Pin and unpin share one request type, as do joining and leaving a
// topic, so their paths carry the difference. ReadChat is a POST marked "write" because it moves
// the read marker. MarkInbox's upper limit of 43200 minutes is 30 days (43200 / 1440).
// ListOrgSettings is looked up through the route table by the command-line tool, so removing its
// row would hide these settings there.
constexpr Row kChatRows[] = {
    {"StreamFeed", "GET", "/chat/v1/feed",
     "", "", "", "read", "", false,
     "The caller's chat feed as an event stream of FeedFrame events named \"feed\" and heartbeats: their "
     "organizations, chats, messages and inbox items; an error is answered before the stream starts. "
     "Errors: UNAUTHENTICATED, INVALID_ARGUMENT.",
     New<api::StreamFeedRequest>, New<api::FeedFrame>},
    {"ListInbox", "GET", "/chat/v1/inbox",
     "inbox list", "", "chat.inbox", "read", "", false,
     "The caller's inbox across their organizations, by state, a page at a time. Errors: "
     "UNAUTHENTICATED, INVALID_ARGUMENT.",
     New<api::ListInboxRequest>, New<api::ListInboxResult>},
    {"GetInboxSummary", "GET", "/chat/v1/inbox/summary",
     "inbox summary", "", "chat.inbox", "read", "", false,
     "The counts of the caller's inbox. Errors: UNAUTHENTICATED.",
     New<api::GetInboxSummaryRequest>, New<api::GetInboxSummaryResult>},
    {"MarkInbox", "POST", "/chat/v1/inbox/mark",
     "inbox mark", "", "", "write", "", false,
     "Marks inbox items (by id, or all) done, unread or snoozed; a snooze lasts 5 to 43200 minutes, else "
     "the member's default snooze. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND. Retry: again is "
     "no change.",
     New<api::MarkInboxRequest>, New<api::MarkInboxResult>},
    {"StartChat", "POST", "/chat/v1/chats",
     "chat start", "", "", "write", "", false,
     "Starts the caller's chat of two with a member of their organizations, or with themselves (a self "
     "chat, which needs no organization), or answers the chat they already have; the other member's "
     "setting may refuse. Errors: UNAUTHENTICATED, NOT_FOUND, PERMISSION_DENIED.",
     New<api::StartChatRequest>, New<api::StartChatResult>},
    {"ListChats", "GET", "/chat/v1/chats",
     "chat list", "", "chat.chat", "read", "", false,
     "The caller's chats: pinned ones first, then the rest, each part latest active first. Errors: "
     "UNAUTHENTICATED.",
     New<api::ListChatsRequest>, New<api::ListChatsResult>},
    {"GetChat", "GET", "/chat/v1/chats/:id",
     "chat view", "", "chat.chat", "read", "", false,
     "One of the caller's chats. Errors: UNAUTHENTICATED, NOT_FOUND.",
     New<api::GetChatRequest>, New<api::GetChatResult>},
    {"SendChatMessage", "POST", "/chat/v1/chats/:chat/messages",
     "chat send", "", "", "write", "", false,
     "Sends a message in one of the caller's chats, with pictures already attached, optionally asking "
     "for a reply or written as the caller's secretary. Errors: UNAUTHENTICATED, NOT_FOUND, "
     "INVALID_ARGUMENT, FAILED_PRECONDITION, PERMISSION_DENIED, COMMAND_REUSED. On a host: the answer "
     "also says whom the message waits for.",
     New<api::SendChatMessageRequest>, New<api::ChatWriteResult>},
    {"AttachChatImage", "POST", "/chat/v1/chats/:chat/images",
     "", "", "", "write", "", false,
     "Uploads a picture (PNG, JPEG, GIF or WebP, size-bounded) into a chat for a message to come; the "
     "web page's own, with no command. Errors: INVALID_ARGUMENT, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::AttachChatImageRequest>, New<api::AttachChatImageResult>},
    {"ReadChatImage", "GET", "/chat/v1/chats/:chat/images/:image",
     "", "", "", "read", "", false,
     "The bytes of a picture of a chat that the caller sees. Errors: NOT_FOUND.",
     New<api::ReadChatImageRequest>, New<api::ReadChatImageResult>},
    {"RetractChatMessage", "POST", "/chat/v1/chats/:chat/messages/:message/retract",
     "chat retract", "", "", "write", "", false,
     "Retracts a message the caller wrote. Errors: UNAUTHENTICATED, NOT_FOUND, PERMISSION_DENIED, "
     "COMMAND_REUSED.",
     New<api::RetractChatMessageRequest>, New<api::ChatWriteResult>},
    {"SubmitChatCard", "POST", "/chat/v1/chats/:chat/messages/:message/submit",
     "chat submit", "", "", "write", "", false,
     "Presses a submit action of a message's card: the caller's reply takes its place, its body the "
     "action's title and the values entered, closing the caller's reply request there. Errors: "
     "UNAUTHENTICATED, NOT_FOUND, FAILED_PRECONDITION, INVALID_ARGUMENT, COMMAND_REUSED.",
     New<api::SubmitChatCardRequest>, New<api::ChatWriteResult>},
    {"UpdateChatCard", "POST", "/chat/v1/chats/:chat/messages/:message/card",
     "chat update-card", "", "", "write", "", false,
     "Replaces the card and body of a message the caller sent, raising its version by one (a Session's "
     "message is updated by that Session through intercom). Errors: UNAUTHENTICATED, NOT_FOUND, "
     "PERMISSION_DENIED, FAILED_PRECONDITION, INVALID_ARGUMENT, COMMAND_REUSED.",
     New<api::UpdateChatCardRequest>, New<api::ChatWriteResult>},
    {"MarkReplyRequest", "POST", "/chat/v1/chats/:chat/reply-request",
     "chat mark", "", "", "write", "", false,
     "Marks the caller's reply request in a chat or one of its topics: closed without reply, declined "
     "with a note posted as their secretary's, or, from their secretary's host, working, with the "
     "person, or answered once a message of their account stands after the request; a closed one is not "
     "changed. Errors: UNAUTHENTICATED, NOT_FOUND, INVALID_ARGUMENT, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::MarkReplyRequestRequest>, New<api::ChatWriteResult>},
    {"ReadChat", "POST", "/chat/v1/chats/:chat/read",
     "chat read", "", "", "write", "", false,
     "Moves the caller's read marker forward to a sequence number (the last message when none is given), "
     "never back; in a group, for a topic or for the channel of topics' first messages. Errors: "
     "UNAUTHENTICATED, NOT_FOUND, INVALID_ARGUMENT, FAILED_PRECONDITION.",
     New<api::ReadChatRequest>, New<api::ReadChatResult>},
    {"PinChat", "POST", "/chat/v1/chats/:chat/pin",
     "chat pin", "", "", "write", "", false,
     "Pins one of the caller's chats for them alone, listing it before unpinned chats. Errors: "
     "UNAUTHENTICATED, NOT_FOUND. Retry: again keeps the first pin's time.",
     New<api::PinChatRequest>, New<api::PinChatResult>},
    {"UnpinChat", "POST", "/chat/v1/chats/:chat/unpin",
     "chat unpin", "", "", "write", "", false,
     "Takes the caller's pin of a chat away. Errors: UNAUTHENTICATED, NOT_FOUND.",
     New<api::PinChatRequest>, New<api::PinChatResult>},
    {"ListChatTopics", "GET", "/chat/v1/chats/:chat/topics",
     "chat topics", "", "chat.chat", "read", "", false,
     "A group chat's topics, a page at a time (a chat of two has none). Errors: UNAUTHENTICATED, "
     "NOT_FOUND, FAILED_PRECONDITION, INVALID_ARGUMENT.",
     New<api::ListChatTopicsRequest>, New<api::ListChatTopicsResult>},
    {"GetChatTopic", "GET", "/chat/v1/chats/:chat/topics/:seq",
     "chat topic", "", "chat.chat", "read", "", false,
     "One topic of a group chat with a page of its messages. Errors: UNAUTHENTICATED, NOT_FOUND, "
     "FAILED_PRECONDITION, INVALID_ARGUMENT.",
     New<api::GetChatTopicRequest>, New<api::GetChatTopicResult>},
    {"JoinChatTopic", "POST", "/chat/v1/chats/:chat/topics/:seq/join",
     "chat topic-join", "", "", "write", "", false,
     "The caller joins a topic of a group chat. Errors: UNAUTHENTICATED, NOT_FOUND, FAILED_PRECONDITION. "
     "On a host: the topic answered enters the copy.",
     New<api::ChatTopicRequest>, New<api::ChatTopicResult>},
    {"LeaveChatTopic", "POST", "/chat/v1/chats/:chat/topics/:seq/leave",
     "chat topic-leave", "", "", "write", "", false,
     "The caller leaves a topic of a group chat. Errors: UNAUTHENTICATED, NOT_FOUND, "
     "FAILED_PRECONDITION. On a host: the topic answered enters the copy.",
     New<api::ChatTopicRequest>, New<api::ChatTopicResult>},
    {"RetitleChatTopic", "POST", "/chat/v1/chats/:chat/topics/:seq/retitle",
     "chat topic-retitle", "", "", "write", "", false,
     "Renames a topic (its author or the group's manager). Errors: UNAUTHENTICATED, NOT_FOUND, "
     "FAILED_PRECONDITION, PERMISSION_DENIED, INVALID_ARGUMENT, COMMAND_REUSED. On a host: the topic "
     "answered enters the copy.",
     New<api::RetitleChatTopicRequest>, New<api::ChatTopicResult>},
    {"CreateGroupChat", "POST", "/chat/v1/chats/groups",
     "chat group", "", "", "write", "", false,
     "Creates a group chat of an organization with its first members, within the member and group-count "
     "limits. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, PERMISSION_DENIED, NOT_FOUND, "
     "FAILED_PRECONDITION, RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::CreateGroupChatRequest>, New<api::GroupChatResult>},
    {"AddChatMembers", "POST", "/chat/v1/chats/:chat/members",
     "chat add", "", "", "write", "", false,
     "Adds members of the organization to a group chat, as the group's setting on who adds allows (the "
     "organization's Owner or an Admin may always add its bots). Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::AddChatMembersRequest>, New<api::GroupChatResult>},
    {"RemoveChatMember", "POST", "/chat/v1/chats/:chat/members/remove",
     "chat remove", "", "", "write", "", false,
     "Removes a member from a group chat (its owner or an admin; an admin cannot remove the owner or "
     "another admin). Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, "
     "FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::RemoveChatMemberRequest>, New<api::GroupChatResult>},
    {"LeaveChat", "POST", "/chat/v1/chats/:chat/leave",
     "chat leave", "", "", "write", "", false,
     "The caller leaves a group chat. Errors: UNAUTHENTICATED, NOT_FOUND, FAILED_PRECONDITION, "
     "COMMAND_REUSED.",
     New<api::LeaveChatRequest>, New<api::GroupChatResult>},
    {"RetitleChat", "POST", "/chat/v1/chats/:chat/retitle",
     "chat retitle", "", "", "write", "", false,
     "Renames a group chat, as the group's setting on who edits allows. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::RetitleChatRequest>, New<api::GroupChatResult>},
    {"TransferGroupChat", "POST", "/chat/v1/chats/:chat/transfer",
     "chat transfer", "", "", "write", "the group's ownership passes to another member", false,
     "Makes a present member who is a person the group's owner; only the owner may. Errors: "
     "UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, "
     "COMMAND_REUSED.",
     New<api::TransferGroupChatRequest>, New<api::GroupChatResult>},
    {"SetGroupAdmin", "POST", "/chat/v1/chats/:chat/admins",
     "chat admin", "", "", "write", "", false,
     "Makes a present member who is a person an admin of the group, or a plain member again; only the "
     "owner may. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, "
     "FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::SetGroupAdminRequest>, New<api::GroupChatResult>},
    {"SetGroupChat", "POST", "/chat/v1/chats/:chat/settings",
     "chat set", "", "", "write", "", false,
     "Sets who in the group may add members and who may rename it (its owner or an admin). Errors: "
     "UNAUTHENTICATED, INVALID_ARGUMENT, UNSPECIFIED, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, "
     "COMMAND_REUSED.",
     New<api::SetGroupChatRequest>, New<api::GroupChatResult>},
    {"DissolveGroupChat", "POST", "/chat/v1/chats/:chat/dissolve",
     "chat dissolve", "", "", "write", "the group can no longer be written in", false,
     "Dissolves a group: it stays readable for its members but nobody writes in it again; nothing undoes "
     "it. Errors: UNAUTHENTICATED, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::DissolveGroupChatRequest>, New<api::GroupChatResult>},
    {"ListOrgSettings", "GET", "/chat/v1/orgs/:org/settings",
     "org settings", "", "", "read", "", false,
     "An organization's settings that the chat module declares; the command-line tool lists these "
     "together with those of every other service that has this operation, found through the route table, "
     "and sends a set or unset to the service that lists the name. Errors: UNAUTHENTICATED, NOT_FOUND.",
     New<api::ListOrgSettingsRequest>, New<api::ListOrgSettingsResult>},
    {"SetOrgSetting", "PUT", "/chat/v1/orgs/:org/settings/:name",
     "org set", "", "", "write", "", false,
     "Sets one organization setting of the chat module (the owner or an admin). Errors: UNAUTHENTICATED, "
     "NOT_FOUND, PERMISSION_DENIED, INVALID_ARGUMENT. Retry: again is no change.",
     New<api::SetOrgSettingRequest>, New<api::AccountSettingResult>},
    {"ResetOrgSetting", "DELETE", "/chat/v1/orgs/:org/settings/:name",
     "org unset", "", "", "write", "", false,
     "Returns one organization setting of the chat module to its default (the owner or an admin). "
     "Errors: UNAUTHENTICATED, NOT_FOUND, PERMISSION_DENIED. Retry: again is no change.",
     New<api::ResetOrgSettingRequest>, New<api::AccountSettingResult>},
    {"ListAccountSettings", "GET", "/chat/v1/me/settings",
     "", "", "", "read", "", false,
     "The caller's account settings that the chat module declares (the inbox and chat settings). Errors: "
     "UNAUTHENTICATED.",
     New<api::ListAccountSettingsRequest>, New<api::ListAccountSettingsResult>},
    {"SetAccountSetting", "PUT", "/chat/v1/me/settings/:name",
     "", "", "", "write", "", false,
     "Sets one of the caller's account settings of the chat module. Errors: UNAUTHENTICATED, NOT_FOUND, "
     "INVALID_ARGUMENT.",
     New<api::SetAccountSettingRequest>, New<api::AccountSettingResult>},
    {"ResetAccountSetting", "DELETE", "/chat/v1/me/settings/:name",
     "", "", "", "write", "", false,
     "Returns one of the caller's account settings of the chat module to its default. Errors: "
     "UNAUTHENTICATED, NOT_FOUND.",
     New<api::ResetAccountSettingRequest>, New<api::AccountSettingResult>},
};

}  // namespace

// Publishes the rows as the service "chat", the settings operations included, because their paths
// also start with /chat/v1 and they cover the settings this module declares. Many rows share a
// result factory: message and card writes answer ChatWriteResult, and the group operations from
// CreateGroupChat to DissolveGroupChat answer GroupChatResult, so changing either type alters the
// answer of a whole family of operations. A new operation needs a row in the table and nothing
// here, as long as its request and result types come from one of the headers included above.
ServiceRows chatRows() { return packedRows<kChatRows>("chat"); }

}  // namespace routes::internal
