// The sessions service: the server's view of Sessions: meta, pins, agents on offer, session ops, calls
// to a Session's device, uploads and reports, Session copies.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/agent.h"
#include "api/data/devices.h"
#include "api/data/feed.h"
#include "api/data/sessions.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Supplies the server-side service's routes, where what a path parameter identifies depends on its
// collection: ":id" is a Session under "/sessions", an op under "/ops" and a device under
// "/devices", though OfferAgents calls its device ":device". Reads that name a copy fall into
// three groups: "session.meta", "session.op" and "viewer.copy". Some types serve several rows:
// PauseAgent and ResumeAgent take the same request but build different results, SendSessionOp and
// ReportSessionOp both build SessionOpResult, and BrowseSessionDeviceDir shares both its types
// with SearchSessionFiles of the session service. StreamFeed's result factory makes one FeedFrame,
// a single event of the stream, not a whole answer.
constexpr Row kSessionsRows[] = {
    {"GetSessionMeta", "GET", "/sessions/v1/sessions/:id",
     "session meta", "", "session.meta", "read", "", false,
     "Reads a Session's meta, for its owner, its assigner, a participant of its Subject, or the Owner or "
     "an Admin of the organization's Project; anyone else, and another's new chat (which has no meta), "
     "gets NOT_FOUND. Errors: NOT_FOUND.",
     New<api::GetSessionMetaRequest>, New<api::GetSessionMetaResult>},
    {"ListSubjectSessions", "GET", "/sessions/v1/subjects/:id/sessions",
     "subject sessions", "", "session.meta", "read", "", false,
     "Lists the readable Sessions of a Subject the caller takes part in or oversees (as the "
     "organization's Owner or an Admin), newest first. Errors: INVALID_ARGUMENT, NOT_FOUND.",
     New<api::ListSubjectSessionsRequest>, New<api::ListSubjectSessionsResult>},
    {"ListSessionMeta", "GET", "/sessions/v1/sessions",
     "session board", "", "session.meta", "read", "", false,
     "The board: the readable Sessions of the Subjects the caller takes part in (all of an "
     "organization's Project for its Owner and Admins), of one Project or Subject or of every Subject "
     "the caller shares, filtered by work status, label, agent and owner (a filter never widens it), "
     "ordered by work status, then last changed first. Errors: INVALID_ARGUMENT, NOT_FOUND.",
     New<api::ListSessionMetaRequest>, New<api::ListSessionMetaResult>},
    {"UpdateSessionMeta", "PATCH", "/sessions/v1/sessions/:id",
     "session label", "", "", "write", "", false,
     "Changes a Session's work status or labels (at most 20), by its owner or its assigner while both "
     "take part. Errors: INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, "
     "VERSION_CONFLICT, COMMAND_REUSED.",
     New<api::UpdateSessionMetaRequest>, New<api::UpdateSessionMetaResult>},
    {"ClearSession", "POST", "/sessions/v1/sessions/:id/clear",
     "session clear", "", "", "write", "the server's copy of the Session is gone", false,
     "Clears the server's copy of a Session that its device no longer shows: by its owner, its Subject's "
     "manager, or an organization's Owner or Admin, once its meta has been unchanged for the configured "
     "time and its device has uploaded since without it, or is revoked. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::ClearSessionRequest>, New<api::ClearSessionResult>},
    {"PinSession", "POST", "/sessions/v1/sessions/:id/pin",
     "session pin", "", "", "write", "", false,
     "Pins a readable Session for the caller alone, within the pin limit; one already pinned keeps its "
     "pin and time. Errors: INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::PinSessionRequest>, New<api::PinSessionResult>},
    {"UnpinSession", "POST", "/sessions/v1/sessions/:id/unpin",
     "session unpin", "", "", "write", "", false,
     "Takes the caller's pin of a Session away; one not pinned has none to take. Errors: "
     "INVALID_ARGUMENT, COMMAND_REUSED.",
     New<api::UnpinSessionRequest>, New<api::UnpinSessionResult>},
    {"ListPinnedSessions", "GET", "/sessions/v1/pins",
     "session pins", "", "", "read", "", false,
     "The caller's pinned Sessions that they still read, last pinned first, each with its device, its "
     "meta where the server holds it, and what its device's copy shows; at most the pin limit. Errors: "
     "UNAUTHENTICATED.",
     New<api::ListPinnedSessionsRequest>, New<api::ListPinnedSessionsResult>},
    {"ListYourSessions", "GET", "/sessions/v1/yours",
     "session yours", "", "", "read", "", false,
     "The Sessions in Subjects that the caller owns or handed to another's agent, of every Project, last "
     "changed first, each with its meta at the caller's level and what its device's copy shows. Errors: "
     "INVALID_ARGUMENT.",
     New<api::ListYourSessionsRequest>, New<api::ListYourSessionsResult>},
    {"ListUsageTurns", "GET", "/sessions/v1/usage/turns",
     "session usage", "", "", "read", "", false,
     "Pulls the turns the caller is party to (payer, starter or assigner), at most once per configured "
     "interval with its further pages at once; asked sooner it reads nothing and says when. Errors: "
     "INVALID_ARGUMENT.",
     New<api::ListUsageTurnsRequest>, New<api::ListUsageTurnsResult>},
    {"ListProjectLabels", "GET", "/sessions/v1/projects/:id/labels",
     "project labels", "", "", "read", "", false,
     "The labels on the Sessions of a Project that the caller may read (a private Session's labels are "
     "its owner's alone), last used first. Errors: NOT_FOUND.",
     New<api::ListProjectLabelsRequest>, New<api::ListProjectLabelsResult>},
    {"OfferAgents", "PUT", "/sessions/v1/devices/:device/agents",
     "", "", "", "write", "", false,
     "A device offers its agents: each agent's scope is stored as offered, an entry whose scope its "
     "owner does not see marked inactive; an offer replaces what the device offered before. Errors: "
     "INVALID_ARGUMENT, RESOURCE_EXHAUSTED, UNAVAILABLE.",
     New<api::OfferAgentsRequest>, New<api::OfferAgentsResult>},
    {"ListAgents", "GET", "/sessions/v1/agents",
     "agent list", "", "", "read", "", false,
     "The agents that the caller may hand Sessions to, by query and Subject. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, UNAVAILABLE.",
     New<api::ListAgentsRequest>, New<api::ListAgentsResult>},
    {"EditAgent", "POST", "/sessions/v1/agents/:name",
     "", "", "", "write", "", false,
     "Edits an agent hosted on one of the caller's devices: the server checks ownership, records an edit "
     "delivery for the hosting device and delivers it later (at most 500 skill ids). Errors: "
     "UNAUTHENTICATED, NOT_FOUND, INVALID_ARGUMENT, ALREADY_EXISTS.",
     New<api::UpdateAgentRequest>, New<api::EditAgentResult>},
    {"PauseAgent", "POST", "/sessions/v1/agents/:name/pause",
     "", "", "", "write", "", false,
     "Pauses an agent hosted on one of the caller's devices, by a delivery to the hosting device. "
     "Errors: UNAUTHENTICATED, NOT_FOUND, INVALID_ARGUMENT.",
     New<api::PauseAgentRequest>, New<api::PauseAgentResult>},
    {"ResumeAgent", "POST", "/sessions/v1/agents/:name/resume",
     "", "", "", "write", "", false,
     "Resumes an agent hosted on one of the caller's devices, by a delivery to the hosting device. "
     "Errors: UNAUTHENTICATED, NOT_FOUND, INVALID_ARGUMENT.",
     New<api::PauseAgentRequest>, New<api::ResumeAgentResult>},
    {"DeleteAgent", "POST", "/sessions/v1/agents/:name/delete",
     "", "", "", "write", "the Agent and its settings are gone; its Sessions stay", false,
     "Deletes an agent hosted on one of the caller's devices, by a delivery to the hosting device. "
     "Errors: UNAUTHENTICATED, NOT_FOUND, INVALID_ARGUMENT.",
     New<api::DeleteAgentRequest>, New<api::DeleteAgentResult>},
    {"SendSessionOp", "POST", "/sessions/v1/ops",
     "op send", "", "", "write", "", false,
     "Sends one session op. A CREATE starts a Session (or, with no Subject, a new chat with one of the "
     "caller's own agents) and the server gives it its id; INPUT, STOP and ANSWER act on a Session the "
     "caller owns, was handed or operates, numbered in the Session's order; an INPUT sent by a Session's "
     "agent is rate-bounded per hour; RENAME, ARCHIVE, UNARCHIVE, SHUTDOWN, START, RESTART and SETTINGS "
     "act on Sessions the caller operates or owns. Errors: INVALID_ARGUMENT (a field that is wrong or "
     "that the kind does not take, a text over the size bound), NOT_FOUND (a Subject, agent or Session "
     "out of the caller's reach), PERMISSION_DENIED (a Session the caller may read but not operate, or "
     "not own for an owner's kind), FAILED_PRECONDITION (Subject closed or Project archived, agent "
     "paused or offered by no device, a held request answered already, the hourly bound reached), "
     "COMMAND_REUSED (the id with another payload), UNAVAILABLE, RESOURCE_EXHAUSTED (too many Sessions "
     "in a Subject or for an owner; too many ops not ended on a Session, field session_id). On a host: "
     "an op without an id takes one made from the account and the command, and its answer enters the "
     "Session copy at once.",
     New<api::SendSessionOpRequest>, New<api::SessionOpResult>},
    {"GetSessionOp", "GET", "/sessions/v1/ops/:id",
     "op view", "", "session.op", "read", "", false,
     "One op that the caller sent, or one on a Session the caller owns. Errors: NOT_FOUND.",
     New<api::GetSessionOpRequest>, New<api::GetSessionOpResult>},
    {"ListSessionOps", "GET", "/sessions/v1/ops",
     "op list", "", "session.op", "read", "", false,
     "Lists the ops the caller sent and those on Sessions they own, newest first; of one Session, only "
     "those not ended. Errors: INVALID_ARGUMENT.",
     New<api::ListSessionOpsRequest>, New<api::ListSessionOpsResult>},
    {"AttachSessionOpFile", "POST", "/sessions/v1/op-files",
     "op attach", "", "", "write", "", false,
     "Keeps a file for an INPUT op that the caller sends on a Session they operate, until that op ends "
     "and never past the op wait unless an op took it. Errors: INVALID_ARGUMENT, NOT_FOUND, "
     "PERMISSION_DENIED, COMMAND_REUSED. On a host: the host reads a given path into the data and passes "
     "the bytes and base name on (a body of up to 14 MiB in base64).",
     New<api::AttachSessionOpFileRequest>, New<api::AttachSessionOpFileResult>},
    {"ReadSessionOpFile", "GET", "/sessions/v1/op-files/:id",
     "", "", "", "read", "", false,
     "Reads an op's file, for its Session's owner (whose device applies the op) or whoever attached it. "
     "Errors: NOT_FOUND.",
     New<api::ReadSessionOpFileRequest>, New<api::ReadSessionOpFileResult>},
    {"BrowseSessionDeviceDir", "POST", "/sessions/v1/sessions/:id/device-dir",
     "", "", "", "read", "", false,
     "Lists one folder on the device a Session runs on, for the Session's owner, through a call to that "
     "online device answered within the device-call wait; an empty path is the Session's working folder; "
     "the device's own refusal is passed on. Errors: NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, "
     "UNAVAILABLE, INVALID_ARGUMENT.",
     New<api::BrowseSessionDeviceDirRequest>, New<api::BrowseSessionDeviceDirResult>},
    {"ListSessionDeviceCommands", "POST", "/sessions/v1/sessions/:id/device-commands",
     "copy commands", "", "", "read", "", false,
     "Lists the slash commands a Session's panel offers on its device, through a call to that online "
     "device, for whoever operates the Session; what is then sent goes by session ops. Errors: "
     "INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, UNAVAILABLE.",
     New<api::ListSessionDeviceCommandsRequest>, New<api::ListSessionDeviceCommandsResult>},
    {"MarkSessionDeviceSeen", "POST", "/sessions/v1/sessions/:id/device-seen",
     "copy seen", "", "", "write", "", false,
     "Tells the device a Session runs on that its owner was shown it elsewhere, so a turn that ended "
     "unseen there counts as read, through a call to that online device. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, UNAVAILABLE. Retry: idempotent.",
     New<api::MarkSessionDeviceSeenRequest>, New<api::MarkSessionDeviceSeenResult>},
    {"GetSessionDeviceActivity", "POST", "/sessions/v1/sessions/:id/device-activity",
     "copy activity", "", "", "read", "", false,
     "Reads what a Session's agent has going on its device (change counts, subagents and workflow runs, "
     "shells and monitors left running, what its turns used), for its owner elsewhere, through a call to "
     "that online device; refused when the answer is too large to carry. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, UNAVAILABLE.",
     New<api::GetSessionDeviceActivityRequest>, New<api::GetSessionDeviceActivityResult>},
    {"ListDeviceHarnessSkills", "GET", "/sessions/v1/devices/:id/harness-skills",
     "device skills", "", "", "read", "", false,
     "Lists the skills that the harnesses of another device of the caller's account read, without their "
     "content, through a call to that online device. Errors: INVALID_ARGUMENT, NOT_FOUND, "
     "FAILED_PRECONDITION, UNAVAILABLE.",
     New<api::ListDeviceHarnessSkillsRequest>, New<api::ListDeviceHarnessSkillsResult>},
    {"GetDeviceHarnessSkill", "GET", "/sessions/v1/devices/:id/harness-skill",
     "device skill", "", "", "read", "", false,
     "Reads one whole skill file that a harness of another device of the caller's account reads, through "
     "a call to that device. Errors: INVALID_ARGUMENT.",
     New<api::GetDeviceHarnessSkillRequest>, New<api::GetDeviceHarnessSkillResult>},
    {"ListDeviceFolders", "GET", "/sessions/v1/devices/:id/folders",
     "device folders", "", "", "read", "", false,
     "Lists one folder's subfolders on another device of the caller's account, through a call to that "
     "online device (the folder picker for a new Session with one's own agent there). Errors: "
     "INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, UNAVAILABLE.",
     New<api::ListDeviceFoldersRequest>, New<api::ListDeviceFoldersResult>},
    {"CancelSessionOp", "POST", "/sessions/v1/ops/:id/cancel",
     "op cancel", "", "", "write", "", false,
     "Cancels an op (its sender or its Session's owner): an accepted op becomes cancelled; a delivered "
     "or running one gets a STOP appended. Errors: NOT_FOUND, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::CancelSessionOpRequest>, New<api::CancelSessionOpResult>},
    {"ReportSessionOp", "POST", "/sessions/v1/ops/:id/report",
     "", "", "", "write", "", false,
     "The owner's host moves an op forward: delivered, running, succeeded or failed, or expired once "
     "past its time while delivered; running is the claim, and an op whose requester has lost the level "
     "it needs is answered failed with the reason \"no longer allowed\"; report command ids have the "
     "form \"op-<id>-<state>\"; a failed create takes the Session's meta away. Errors: NOT_FOUND, "
     "PERMISSION_DENIED, INVALID_ARGUMENT, FAILED_PRECONDITION, COMMAND_REUSED, UNAVAILABLE.",
     New<api::ReportSessionOpRequest>, New<api::SessionOpResult>},
    {"StreamFeed", "GET", "/sessions/v1/feed",
     "", "", "", "read", "", false,
     "The caller's session feed as an event stream of FeedFrame events named \"feed\" and heartbeats: "
     "session ops (which the owner's host applies for its device), placed Sessions' metas, and each "
     "Session's record as its device uploaded it (keyed \"<device>/<session>\", another's without its "
     "working folder); one the caller may no longer read is sent as removed; an error is answered before "
     "the stream starts. Errors: UNAUTHENTICATED, INVALID_ARGUMENT.",
     New<api::StreamFeedRequest>, New<api::FeedFrame>},
    {"UploadDeviceData", "POST", "/sessions/v1/devices/:id/data",
     "", "", "", "write", "", false,
     "A device uploads its content copies: Sessions, messages (with their turn id), turns, held requests "
     "and events, each record within a size bound and at most 5000 records per call; removals cascade (a "
     "removed Session's records go with it); a record the database refuses is left out alone and said in "
     "the answer; records are stored by id, the newer sequence number winning, so a retry stores nothing "
     "new. Errors: NOT_FOUND, FAILED_PRECONDITION, INVALID_ARGUMENT, UNAVAILABLE.",
     New<api::UploadDeviceDataRequest>, New<api::UploadDeviceDataResult>},
    {"ReportStatus", "POST", "/sessions/v1/devices/:id/status",
     "", "", "", "write", "", false,
     "A device reports the live state of its Sessions (at most 500), kept in a cache for a limited time, "
     "never as rows, and passed to the account's viewers. Errors: NOT_FOUND, FAILED_PRECONDITION, "
     "INVALID_ARGUMENT, UNAVAILABLE. Retry: again is no change.",
     New<api::ReportStatusRequest>, New<api::ReportStatusResult>},
    {"ListDeviceSessions", "GET", "/sessions/v1/devices/:id/sessions",
     "device sessions", "", "", "read", "", false,
     "A device's Sessions as it last uploaded them, newest first. Errors: UNAUTHENTICATED, NOT_FOUND, "
     "UNAVAILABLE.",
     New<api::ListDeviceSessionsRequest>, New<api::ListDeviceSessionsResult>},
    {"ListSessionCopies", "POST", "/sessions/v1/session-copies",
     "copy list", "", "", "read", "", false,
     "The server's copy of the Sessions named (1 to 500 ids) in Subjects that the caller may read: title "
     "and state as last uploaded and the status last reported; unreadable ones are left out. Errors: "
     "INVALID_ARGUMENT, UNAVAILABLE.",
     New<api::ListSessionCopiesRequest>, New<api::ListSessionCopiesResult>},
    {"GetSessionCopy", "GET", "/sessions/v1/copies/:session",
     "copy view", "", "viewer.copy", "read", "", false,
     "A Session's copy as its device last uploaded it, for a reader that may read it (its owner, its "
     "assigner, a participant of its Subject, the Owner or an Admin of the organization's Project), the "
     "reader's rights tested at every read, or a Session of one of the caller's own devices. Errors: "
     "INVALID_ARGUMENT (no Session id), NOT_FOUND (also a Session the caller may not read, or one its "
     "device removed), UNAVAILABLE. On a host: a host that follows the Session answers this and the "
     "copy's pages of messages, turns and requests from what it was pushed, once that covers the read; "
     "the Session is followed for a minute.",
     New<api::GetSessionCopyRequest>, New<api::GetSessionCopyResult>},
    {"ListSessionCopyMessages", "GET", "/sessions/v1/copies/:session/messages",
     "copy messages", "", "viewer.copy", "read", "", false,
     "A page of the Session's messages by sequence number; with latest the latest page, with before the "
     "latest page below that number. Errors: NOT_FOUND (also a Session the caller may not read, or one "
     "its device removed), INVALID_ARGUMENT (after below 0, limit outside 1 to 500, before below 0 or "
     "without latest), UNAVAILABLE. On a host: a host that follows the Session answers from what it was "
     "pushed, once that covers the read.",
     New<api::ListSessionCopyMessagesRequest>, New<api::ListSessionCopyMessagesResult>},
    {"ListSessionCopyTurns", "GET", "/sessions/v1/copies/:session/turns",
     "copy turns", "", "viewer.copy", "read", "", false,
     "A page of the Session's turns by sequence number. Errors: NOT_FOUND (also a Session the caller may "
     "not read, or one its device removed), INVALID_ARGUMENT (after below 0, limit outside 1 to 500), "
     "UNAVAILABLE. On a host: a host that follows the Session answers from what it was pushed, once that "
     "covers the read.",
     New<api::ListSessionCopyTurnsRequest>, New<api::ListSessionCopyTurnsResult>},
    {"ListSessionCopyRequests", "GET", "/sessions/v1/copies/:session/requests",
     "copy requests", "", "viewer.copy", "read", "", false,
     "A page of the Session's held requests by sequence number. Errors: NOT_FOUND (also a Session the "
     "caller may not read, or one its device removed), INVALID_ARGUMENT (after below 0, limit outside 1 "
     "to 500), UNAVAILABLE. On a host: a host that follows the Session answers from what it was pushed, "
     "once that covers the read.",
     New<api::ListSessionCopyRequestsRequest>, New<api::ListSessionCopyRequestsResult>},
};

}  // namespace

// Packs the table at its own template instantiation, separate from the one for the session
// service, because each array is a distinct template argument. The string is the plural
// "sessions", as in every path above: ListSessionMeta is GET "/sessions/v1/sessions", while
// ListSessions of the other service is GET "/session/v1/sessions", so only the first segment tells
// those two routes apart. A row moved between the services therefore needs its path prefix changed
// along with its table. The function has external linkage and must keep a name distinct from
// sessionRows(), since both live in routes::internal with the same empty parameter list.
ServiceRows sessionsRows() { return packedRows<kSessionsRows>("sessions"); }

}  // namespace routes::internal
