// The session service: Sessions on this device: lifecycle, files, worktrees, messages, held requests,
// harnesses, imports, folders.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/host.h"
#include "api/data/session.h"
#include "api/data/sessions.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Feeds this service's routes to sessionRows() as constant data. Values are matched to fields by
// position, and neighbouring string literals join at compile time: a lost comma between two
// strings fuses them and shifts the later values by one field, and a lost space at a line break in
// a doc runs two words together. Effect is stated per row because the method does not settle it:
// StatSessionFiles, ListProfileModels and PreviewProfileImport are POST yet "read". A path may
// recur under another method, as "/session/v1/sessions/:id" does for GET, PATCH and DELETE.
// ArchiveSession and UnarchiveSession share SessionMoveRequest and SessionMoveResult, so changing
// either type touches both.
constexpr Row kSessionRows[] = {
    {"CreateSession", "POST", "/session/v1/sessions",
     "session create", "device", "", "write", "", false,
     "Creates a Session (a new chat) in a working folder with a hosted agent and a harness (the default "
     "harness when none is named); with the worktree option it works in a new worktree of the folder's "
     "repository on a detached head under the configured worktree root, made before the Session is "
     "written, optionally carrying the folder's uncommitted changes along. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::CreateSessionRequest>, New<api::CreateSessionResult>},
    {"GetSession", "GET", "/session/v1/sessions/:id",
     "session view", "device", "", "read", "", false,
     "Reads one Session of this device. Errors: NOT_FOUND.",
     New<api::GetSessionRequest>, New<api::GetSessionResult>},
    {"GetSessionChanges", "GET", "/session/v1/sessions/:id/changes",
     "session changes", "device", "", "read", "", false,
     "What a Session's working folder changed in a view (its branch since its base, unstaged, staged, "
     "one commit, or since its last turn began): the files and one file's patch, bounded by a time limit "
     "and a patch size limit. Errors: INVALID_ARGUMENT, NOT_FOUND.",
     New<api::GetSessionChangesRequest>, New<api::GetSessionChangesResult>},
    {"ReadSessionFile", "GET", "/session/v1/sessions/:id/file",
     "session file", "device", "", "read", "", false,
     "Previews one file of a Session's folder (its working folder, its repository's top or the agent's "
     "own worktree): its media type read from its bytes and, for text, its UTF-8 text cut at a whole "
     "line within the preview byte limit. Errors: INVALID_ARGUMENT, NOT_FOUND, UNAVAILABLE.",
     New<api::ReadSessionFileRequest>, New<api::ReadSessionFileResult>},
    {"ReadSessionFileBytes", "GET", "/session/v1/sessions/:id/raw",
     "", "device", "", "read", "", false,
     "One file of a Session's folder as raw bytes for a page to draw or decode, honouring a Range "
     "request, with no JSON (an error is sent as JSON before any byte); served as nosniff, framed by the "
     "page alone and sandboxed (a PDF excepted); no command-line command. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, UNAVAILABLE.",
     New<api::ReadSessionFileBytesRequest>, New<api::SessionFileBytes>},
    {"StatSessionFiles", "POST", "/session/v1/sessions/:id/files/stat",
     "session stat-files", "device", "", "read", "", false,
     "Says which of the paths named (at least one, at most the configured number, none empty) are files "
     "of a Session's folder, in the order asked: what a conversation turns into links. Errors: "
     "INVALID_ARGUMENT, NOT_FOUND.",
     New<api::StatSessionFilesRequest>, New<api::StatSessionFilesResult>},
    {"SearchSessionFiles", "GET", "/session/v1/sessions/:id/files/search",
     "session find-files", "device", "", "read", "", false,
     "Ranked file-name matches under a Session's working folder, metadata only (an empty query offers "
     "files unfiltered), bounded in results, scanning and time. Errors: INVALID_ARGUMENT, NOT_FOUND, "
     "UNAVAILABLE.",
     New<api::BrowseSessionDeviceDirRequest>, New<api::BrowseSessionDeviceDirResult>},
    {"OpenSessionFile", "POST", "/session/v1/sessions/:id/files/open",
     "session open-file", "local", "", "write", "", false,
     "Opens one file of a Session's folder with the person's program on this device (the configured open "
     "command, else the system's opener), started and not waited for. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, UNAVAILABLE, COMMAND_REUSED.",
     New<api::OpenSessionFileRequest>, New<api::OpenSessionFileResult>},
    {"SetSessionPlace", "POST", "/session/v1/sessions/:id/place",
     "session place", "device", "", "write", "", false,
     "Sets where a Session that has had no turn works: its folder and worktree. Errors: "
     "INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, VERSION_CONFLICT, COMMAND_REUSED.",
     New<api::SetSessionPlaceRequest>, New<api::SetSessionPlaceResult>},
    {"ListSessionClones", "GET", "/session/v1/clones",
     "session clones", "device", "", "read", "", false,
     "This device's clones of GitHub repositories, by repository: ready (with the last fetch time and "
     "the reason of a failed fetch), cloning or fetching (with progress), or failed (with the reason). "
     "Errors: FAILED_PRECONDITION.",
     New<api::ListSessionClonesRequest>, New<api::ListSessionClonesResult>},
    {"RemoveSessionWorktree", "POST", "/session/v1/sessions/:id/worktree/remove",
     "session remove-worktree", "device", "", "write",
     "the worktree and what was not committed in it are gone", false,
     "Takes a Session's worktree away, keeping what it holds first as a snapshot under the git ref "
     "\"refs/velk/snapshots/<id>\"; a worktree already gone from disk is pruned and marked. Errors: "
     "NOT_FOUND, FAILED_PRECONDITION, VERSION_CONFLICT, COMMAND_REUSED.",
     New<api::RemoveSessionWorktreeRequest>, New<api::RemoveSessionWorktreeResult>},
    {"RestoreSessionWorktree", "POST", "/session/v1/sessions/:id/worktree/restore",
     "session restore-worktree", "device", "", "write", "", false,
     "Makes a removed worktree again where it was, at its snapshot (its files uncommitted again) or its "
     "base. Errors: NOT_FOUND, FAILED_PRECONDITION, VERSION_CONFLICT, COMMAND_REUSED.",
     New<api::RestoreSessionWorktreeRequest>, New<api::RestoreSessionWorktreeResult>},
    {"CreateSessionPullRequest", "POST", "/session/v1/sessions/:id/pull-request",
     "session pull-request", "device", "", "write", "", false,
     "Opens a pull request from the branch a Session works on, with this device's git and GitHub "
     "command-line tool, and links it on the Session; an open pull request of the branch is linked "
     "rather than opened again; each refusal names what failed (state, worktree, run, git, branch, "
     "commits, remote, the tool and its sign-in, push, GitHub, time-out). Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, ALREADY_EXISTS, FAILED_PRECONDITION, PERMISSION_DENIED, UNAVAILABLE, VERSION_CONFLICT, "
     "COMMAND_REUSED.",
     New<api::CreateSessionPullRequestRequest>, New<api::CreateSessionPullRequestResult>},
    {"ListSessions", "GET", "/session/v1/sessions",
     "session list", "device", "", "read", "", false,
     "Lists this device's Sessions by filter; no filter lists every Session but the secretary's. Errors: "
     "INVALID_ARGUMENT.",
     New<api::ListSessionsRequest>, New<api::ListSessionsResult>},
    {"GetAgentActivity", "GET", "/session/v1/agents/:agent_name/activity",
     "agent activity", "device", "", "read", "", false,
     "An agent's Sessions of the last days (30 by default, 1 to 365) from this device's record: how many "
     "succeeded or failed and its average turn. Errors: INVALID_ARGUMENT.",
     New<api::GetAgentActivityRequest>, New<api::GetAgentActivityResult>},
    {"ListAgentMCPServers", "GET", "/session/v1/agents/:agent_name/mcp",
     "agent mcp", "local", "", "read", "", false,
     "The MCP servers that an agent's running Sessions loaded, one group per Session, as each harness "
     "reports them; only this device's own user interfaces reach it. Errors: INVALID_ARGUMENT.",
     New<api::ListAgentMCPServersRequest>, New<api::ListAgentMCPServersResult>},
    {"ControlSessionMCPServer", "POST", "/session/v1/sessions/:id/mcp",
     "session mcp", "local", "", "write", "", false,
     "Has a running Session's harness reconnect, disable or enable one of its MCP servers, then answers "
     "its servers; nothing is added, the platform's own server is never acted on, no retry is made; only "
     "this device's own user interfaces reach it. Errors: INVALID_ARGUMENT, NOT_FOUND, "
     "FAILED_PRECONDITION, UNAVAILABLE.",
     New<api::ControlSessionMCPServerRequest>, New<api::ControlSessionMCPServerResult>},
    {"UpdateSession", "PATCH", "/session/v1/sessions/:id",
     "session edit", "device", "", "write", "", false,
     "Changes a Session's title, model, effort or agent (an agent only for a Session without one, on its "
     "harness), optionally against the version read; the answer says when a model or effort change "
     "reaches the harness: now, after the running turn, or at the next start. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, VERSION_CONFLICT, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::UpdateSessionRequest>, New<api::UpdateSessionResult>},
    {"SetSessionMode", "POST", "/session/v1/sessions/:id/mode",
     "session mode", "device", "", "write", "", false,
     "Sets the approval mode of the live run from now on, also while a turn runs, leaving the agent's "
     "own mode alone; the answer says now or after the running turn; a harness that takes no mode while "
     "running is refused. Errors: INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, VERSION_CONFLICT, "
     "COMMAND_REUSED.",
     New<api::SetSessionModeRequest>, New<api::SetSessionModeResult>},
    {"OpenSession", "POST", "/session/v1/sessions/:id/open",
     "", "device", "", "write", "", false,
     "Starts or resumes a Session when nothing runs, else answers the live run; the workbench's "
     "recovery, with no command-line command. Errors: INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, "
     "UNAVAILABLE, COMMAND_REUSED.",
     New<api::OpenSessionRequest>, New<api::OpenSessionResult>},
    {"StartSession", "POST", "/session/v1/sessions/:id/start",
     "session start", "device", "", "write", "", false,
     "Starts a Session's run. Errors: INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, UNAVAILABLE, "
     "COMMAND_REUSED. Retry: a replay answers the first runtime.",
     New<api::StartSessionRequest>, New<api::StartSessionResult>},
    {"ShutdownSession", "POST", "/session/v1/sessions/:id/shutdown",
     "session shutdown", "device", "", "write", "", false,
     "Shuts a Session's run down; accepted without a runtime when nothing is live. Errors: NOT_FOUND, "
     "VERSION_CONFLICT, UNAVAILABLE, COMMAND_REUSED.",
     New<api::ShutdownSessionRequest>, New<api::ShutdownSessionResult>},
    {"ArchiveSession", "POST", "/session/v1/sessions/:id/archive",
     "session archive", "device", "", "write", "", false,
     "Archives an active Session, shutting a live run down first; the Session stays indefinitely. "
     "Errors: NOT_FOUND, VERSION_CONFLICT, FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED.",
     New<api::SessionMoveRequest>, New<api::SessionMoveResult>},
    {"UnarchiveSession", "POST", "/session/v1/sessions/:id/unarchive",
     "session unarchive", "device", "", "write", "", false,
     "Makes an archived Session active again. Errors: NOT_FOUND, VERSION_CONFLICT, FAILED_PRECONDITION, "
     "COMMAND_REUSED.",
     New<api::SessionMoveRequest>, New<api::SessionMoveResult>},
    {"DeleteSession", "DELETE", "/session/v1/sessions/:id",
     "session delete", "device", "", "write",
     "the conversation, its turns and its attachments are gone", false,
     "Deletes a Session on this device only (no session op deletes one), ending its run and waiting up "
     "to 10 s; its command id travels in the query and the command-line tool asks first; the next upload "
     "takes the server's copy away; the secretary's current Session is refused. Errors: NOT_FOUND, "
     "VERSION_CONFLICT, FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED.",
     New<api::DeleteSessionRequest>, New<api::DeleteSessionResult>},
    {"ForkSession", "POST", "/session/v1/sessions/:id/fork",
     "session fork", "device", "", "write", "", false,
     "Forks a Session at its last ended turn: a new chat's fork is made here, a Subject's by a create op "
     "naming the forked Session, sent through the server (the answer then carries that op's id). Errors: "
     "INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED.",
     New<api::ForkSessionRequest>, New<api::ForkSessionResult>},
    {"MarkSessionSeen", "POST", "/session/v1/sessions/:id/seen",
     "session seen", "device", "", "write", "", false,
     "Marks a Session as seen by the person. Errors: NOT_FOUND. Retry: idempotent.",
     New<api::MarkSessionSeenRequest>, New<api::MarkSessionSeenResult>},
    {"ListWaiting", "GET", "/session/v1/waiting",
     "session waiting", "device", "", "read", "", false,
     "Every active Session that needs the person now: open requests and turns finished unread. Errors: "
     "none beyond transport.",
     New<api::ListWaitingRequest>, New<api::ListWaitingResult>},
    {"WaitSessions", "GET", "/session/v1/statuses",
     "session wait", "device", "", "read", "", false,
     "Long poll. Waits on the Sessions' statuses. Errors: INVALID_ARGUMENT.",
     New<api::WaitSessionsRequest>, New<api::WaitSessionsResult>},
    {"AttachSessionFile", "POST", "/session/v1/sessions/:id/attachments",
     "session attach-file", "local", "", "write", "", false,
     "Attaches a file to a Session: bounded bytes stored in the Session's attachment folder, or a "
     "reference to the file's own absolute path without a copy; local only, since paths of this device "
     "must never be read on another. Errors: INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, "
     "UNAVAILABLE, COMMAND_REUSED.",
     New<api::AttachSessionFileRequest>, New<api::AttachSessionFileResult>},
    {"ReadSessionAttachment", "GET", "/session/v1/sessions/:id/attachments",
     "session attachment", "local", "", "read", "", false,
     "Reads back a file that AttachSessionFile stored for the Session, by the path it returned (never a "
     "referenced file or a link); local only. Errors: INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, "
     "UNAVAILABLE.",
     New<api::ReadSessionAttachmentRequest>, New<api::ReadSessionAttachmentResult>},
    {"ListMessages", "GET", "/session/v1/sessions/:id/messages",
     "session messages", "device", "", "read", "", false,
     "A Session's messages, a page at a time. Errors: NOT_FOUND, INVALID_ARGUMENT.",
     New<api::ListMessagesRequest>, New<api::ListMessagesResult>},
    {"SendMessage", "POST", "/session/v1/sessions/:id/messages",
     "session send", "device", "", "write", "", false,
     "Sends a message to a Session's agent; a Session that never ran is started for it; a slash command "
     "that the platform carries out itself (model, effort, clear, config, rename, compact, and the goal "
     "command of one harness) needs no live run, is done once and answered by its host reply. Errors: "
     "INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED. Retry: a replay "
     "types nothing.",
     New<api::SendMessageRequest>, New<api::SendMessageResult>},
    {"QueueMessage", "POST", "/session/v1/sessions/:id/queue",
     "session queue", "device", "", "write", "", false,
     "Sends a message whatever the agent is doing: typed at its prompt, joined to its running turn where "
     "the run takes that, else held until the turn ends. Errors: INVALID_ARGUMENT, NOT_FOUND, "
     "FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED. Retry: a replay answers what the first did.",
     New<api::QueueMessageRequest>, New<api::QueueMessageResult>},
    {"ListHeldMessages", "GET", "/session/v1/sessions/:id/held",
     "session held", "device", "", "read", "", false,
     "The messages held for a Session until its turn ends. Errors: NOT_FOUND, INVALID_ARGUMENT.",
     New<api::ListHeldMessagesRequest>, New<api::ListHeldMessagesResult>},
    {"CancelHeldMessage", "POST", "/session/v1/sessions/:id/held/:held_id/cancel",
     "session unhold", "device", "", "write", "", false,
     "Cancels a held message (one already typed or cancelled is NOT_FOUND). Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, COMMAND_REUSED.",
     New<api::CancelHeldMessageRequest>, New<api::CancelHeldMessageResult>},
    {"InterruptSession", "POST", "/session/v1/sessions/:id/interrupt",
     "session interrupt", "device", "", "write", "", false,
     "Stops a Session's running turn. Errors: INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, "
     "UNAVAILABLE. Retry: asked again while the same turn stops, nothing more is sent.",
     New<api::InterruptSessionRequest>, New<api::InterruptSessionResult>},
    {"ContinueSession", "POST", "/session/v1/sessions/:id/continue",
     "session continue", "device", "", "write", "", false,
     "Carries on a Session that a harness outage stopped, by a host turn. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED. Retry: the same command id answers "
     "its receipt.",
     New<api::ContinueSessionRequest>, New<api::ContinueSessionResult>},
    {"CompactSession", "POST", "/session/v1/sessions/:id/compact",
     "session compact", "device", "", "write", "", false,
     "Has the harness compact its context in a turn of its own (instructions up to 4000 characters, only "
     "for a harness that takes them); a Session not running is started first, once. Errors: "
     "INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED.",
     New<api::CompactSessionRequest>, New<api::CompactSessionResult>},
    {"UpdateSessionGoal", "POST", "/session/v1/sessions/:id/goal",
     "session goal", "device", "", "write", "", false,
     "Sets, pauses, resumes or clears the goal that the agent pursues by itself, on a harness that has "
     "goals; a Session not running is started first; the change is given once. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED.",
     New<api::UpdateSessionGoalRequest>, New<api::UpdateSessionGoalResult>},
    {"ListSessionCommands", "GET", "/session/v1/sessions/:id/commands",
     "session commands", "device", "", "read", "", false,
     "The slash commands that a Session's panel offers: the platform's own, then the harness's as its "
     "last run reported them; it starts nothing. Errors: NOT_FOUND, INVALID_ARGUMENT.",
     New<api::ListSessionCommandsRequest>, New<api::ListSessionCommandsResult>},
    {"ListRequests", "GET", "/session/v1/sessions/:id/requests",
     "session requests", "device", "", "read", "", false,
     "A Session's held requests, by state. Errors: NOT_FOUND, INVALID_ARGUMENT.",
     New<api::ListRequestsRequest>, New<api::ListRequestsResult>},
    {"RespondRequest", "POST", "/session/v1/sessions/:id/requests/:request_id/respond",
     "session respond", "device", "", "write", "", false,
     "Answers a Session's held request by choice or text (clarification only on a single-select "
     "question), delivered once; a folder-trust request the host answers itself, for the device's owner "
     "only, recording the decision and starting or ending the run it held. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, FAILED_PRECONDITION, PERMISSION_DENIED, UNAVAILABLE, COMMAND_REUSED.",
     New<api::RespondRequestRequest>, New<api::RespondRequestResult>},
    {"RequestApproval", "POST", "/session/v1/sessions/:id/approvals",
     "", "device", "", "write", "", false,
     "Holds an agent tool's request to a dangerous operation for the person's approval (the whole "
     "request: tool, method, path, body), as a held request of kind approval whose detail names the "
     "operation, what it cannot undo, its target and the target's version; approved on its card, the "
     "host performs it as the person if the target's version is unchanged; refused for an operation that "
     "is not dangerous or that agents may never have performed. Errors: INVALID_ARGUMENT, NOT_FOUND, "
     "FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::RequestApprovalRequest>, New<api::RequestApprovalResult>},
    {"ListHarnesses", "GET", "/session/v1/harnesses",
     "harness list", "device", "", "read", "", false,
     "Every configured harness with its adapter, availability and capabilities. Errors: none beyond "
     "transport.",
     New<api::ListHarnessesRequest>, New<api::ListHarnessesResult>},
    {"ListHarnessSkills", "GET", "/session/v1/harnesses/skills",
     "harness skills", "local", "", "read", "", false,
     "The skills that the configured harnesses read from their own folders on this device, one group per "
     "adapter, never writing them; a folder that cannot be read is said on its group; only this device's "
     "own user interfaces reach it. Errors: INVALID_ARGUMENT, UNAVAILABLE.",
     New<api::ListHarnessSkillsRequest>, New<api::ListHarnessSkillsResult>},
    {"ReadSessionDiagnostics", "GET", "/session/v1/sessions/:id/diagnostics",
     "session diagnostics", "local", "", "read", "", false,
     "What this device kept of a Session's last run beyond the conversation: the end of the harness's "
     "error output and the protocol troubles the host noted, kept until the next start while the host "
     "runs; only this device's own user interfaces reach it. Errors: NOT_FOUND, FAILED_PRECONDITION, "
     "INVALID_ARGUMENT.",
     New<api::ReadSessionDiagnosticsRequest>, New<api::ReadSessionDiagnosticsResult>},
    {"ImportConversations", "POST", "/session/v1/imports",
     "session import", "device", "", "write", "", false,
     "Previews or imports the past conversations in the configured harnesses' history: a preview lists "
     "all with what an import would do, storing nothing and claiming no command id; an import writes "
     "each chosen conversation (with its preview fingerprint, if any) as an archived Session without an "
     "agent and queues its new turns for learning where the account allows. Errors: INVALID_ARGUMENT, "
     "FAILED_PRECONDITION, COMMAND_REUSED, UNAVAILABLE.",
     New<api::ImportConversationsRequest>, New<api::ImportConversationsResult>},
    {"ListProfileModels", "POST", "/session/v1/profile-models",
     "harness profile-models", "local", "", "read", "", false,
     "Lists the models that a harness profile still being edited can call, asking the draft's own "
     "provider with the draft's own key; nothing is written and no command id is claimed; only this "
     "device's own user interfaces reach it. Errors: INVALID_ARGUMENT, UNAVAILABLE.",
     New<api::ListProfileModelsRequest>, New<api::ListProfileModelsResult>},
    {"PreviewProfileImport", "POST", "/session/v1/profile-imports/preview",
     "harness profile-preview", "local", "", "read", "", false,
     "Reads the profiles that a harness's own configuration files hold (or text of at most 1 MiB that "
     "the person's browser read from a file) and lists what an import would make of each, writing "
     "nothing; secrets are only shown masked; the host reads no path that a request names. Errors: "
     "INVALID_ARGUMENT, UNAVAILABLE.",
     New<api::PreviewProfileImportRequest>, New<api::PreviewProfileImportResult>},
    {"ImportProfiles", "POST", "/session/v1/profile-imports",
     "harness profile-import", "local", "", "write", "", false,
     "Writes the chosen profile candidates into the host's profile table, working each out again from "
     "the source (a stale fingerprint is refused) and writing at the revision read, retried once after a "
     "conflict. Errors: INVALID_ARGUMENT, FAILED_PRECONDITION, VERSION_CONFLICT, COMMAND_REUSED, "
     "UNAVAILABLE.",
     New<api::ImportProfilesRequest>, New<api::ImportProfilesResult>},
    {"ListFolders", "GET", "/session/v1/folders",
     "session browse", "device", "", "read", "", false,
     "Lists a folder's subfolders, to choose one for a new chat or an agent. Errors: INVALID_ARGUMENT, "
     "PERMISSION_DENIED.",
     New<api::ListFoldersRequest>, New<api::ListFoldersResult>},
    {"CreateFolder", "POST", "/session/v1/folders",
     "session mkdir", "device", "", "write", "", false,
     "Makes one new folder inside a folder, to choose it for a new Session; not a store write, so it "
     "carries no command id, and it never takes over what is there. Errors: INVALID_ARGUMENT, "
     "ALREADY_EXISTS, PERMISSION_DENIED, UNAVAILABLE.",
     New<api::CreateFolderRequest>, New<api::CreateFolderResult>},
};

}  // namespace

// Gives code outside this file its way to the table, which the unnamed namespace keeps private to
// this translation unit. The table is passed as a template argument, not a call argument, so it
// must stay a namespace-scope constant with static storage; a local array could not be named
// there. The string matches the first path segment of every row, "/session/v1/...", and has to
// change together with those paths. The sibling service differs by one letter in its function,
// table and string, so check all three when copying this line: a mix-up between the two names is
// easy to overlook.
ServiceRows sessionRows() { return packedRows<kSessionRows>("session"); }

}  // namespace routes::internal
