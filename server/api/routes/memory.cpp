// The memory service: the account's memories: settings, reading and writing, runs, reviews, recall,
// proposals, export and import.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/feed.h"
#include "api/data/memory.h"
#include "api/data/setting.h"
#include "api/data/voice.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Each row binds a method and path to its CLI words, effect, doc and body factories, and the whole
// table goes as a template argument to packedRows below, so every entry must be a constant. Eight
// strings stand before the bool and are told apart by position alone: an unused column still needs
// its "", or the later ones shift. Effect is stated, not derived from the method: RecallMemories
// and PreviewMemoryImport are POST yet "read". Paths may repeat under another method, as GET and
// POST on /memory/v1/memories do, so the pair identifies a route. Only ListMemories and GetMemory
// name a copy, "memory.memory".
constexpr Row kMemoryRows[] = {
    {"ListAccountSettings", "GET", "/memory/v1/me/settings",
     "", "", "", "read", "", false,
     "The caller's account settings that the memory module declares (the memory settings). Errors: "
     "UNAUTHENTICATED.",
     New<api::ListAccountSettingsRequest>, New<api::ListAccountSettingsResult>},
    {"SetAccountSetting", "PUT", "/memory/v1/me/settings/:name",
     "", "", "", "write", "", false,
     "Sets one of the caller's account settings of the memory module. Errors: UNAUTHENTICATED, "
     "NOT_FOUND, INVALID_ARGUMENT.",
     New<api::SetAccountSettingRequest>, New<api::AccountSettingResult>},
    {"ResetAccountSetting", "DELETE", "/memory/v1/me/settings/:name",
     "", "", "", "write", "", false,
     "Returns one of the caller's account settings of the memory module to its default. Errors: "
     "UNAUTHENTICATED, NOT_FOUND.",
     New<api::ResetAccountSettingRequest>, New<api::AccountSettingResult>},
    {"ListOrgSettings", "GET", "/memory/v1/orgs/:org/settings",
     "", "", "", "read", "", false,
     "An organization's settings that the memory module declares (memory switched off for the "
     "organization), the organization named by slug or id among the caller's; it has no command words of "
     "its own, since the command-line tool lists every service's organization settings through the route "
     "table. Errors: UNAUTHENTICATED, NOT_FOUND, UNAVAILABLE.",
     New<api::ListOrgSettingsRequest>, New<api::ListOrgSettingsResult>},
    {"SetOrgSetting", "PUT", "/memory/v1/orgs/:org/settings/:name",
     "", "", "", "write", "", false,
     "Sets one organization setting of the memory module (the owner or an admin); the command-line "
     "tool's organization set reaches it by the setting's name. Errors: UNAUTHENTICATED, NOT_FOUND, "
     "PERMISSION_DENIED, INVALID_ARGUMENT. Retry: again is no change.",
     New<api::SetOrgSettingRequest>, New<api::AccountSettingResult>},
    {"ResetOrgSetting", "DELETE", "/memory/v1/orgs/:org/settings/:name",
     "", "", "", "write", "", false,
     "Returns one organization setting of the memory module to its default (the owner or an admin). "
     "Errors: UNAUTHENTICATED, NOT_FOUND, PERMISSION_DENIED. Retry: again is no change.",
     New<api::ResetOrgSettingRequest>, New<api::AccountSettingResult>},
    {"ListMemories", "GET", "/memory/v1/memories",
     "memory list", "", "memory.memory", "read", "", false,
     "Lists the memories the account sees, at every level or one, by state, organization, Project, "
     "Subject or session, or the experiences learned in a given Session. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, NOT_FOUND. On a host: a read naming a session asks the server first and the copy "
     "only while the server cannot be reached.",
     New<api::ListMemoriesRequest>, New<api::ListMemoriesResult>},
    {"GetMemory", "GET", "/memory/v1/memories/:id",
     "memory view", "", "memory.memory", "read", "", false,
     "Reads one memory by id; given a session, only one within what that session's place recalls. "
     "Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, UNAVAILABLE.",
     New<api::GetMemoryRequest>, New<api::GetMemoryResult>},
    {"ListMemoryVersions", "GET", "/memory/v1/memories/:id/versions",
     "memory history", "", "", "read", "", false,
     "Lists a memory's versions, newest first (given a session, only within its reach). Errors: "
     "UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, UNAVAILABLE.",
     New<api::ListMemoryVersionsRequest>, New<api::ListMemoryVersionsResult>},
    {"CreateMemory", "POST", "/memory/v1/memories",
     "memory add", "", "", "write", "", false,
     "Creates a memory at a level (personal, an organization's, a Project's or a Subject's), within the "
     "number of active memories a level may hold. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, "
     "PERMISSION_DENIED, RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::CreateMemoryRequest>, New<api::CreateMemoryResult>},
    {"CorrectMemory", "POST", "/memory/v1/memories/:id/correct",
     "memory correct", "", "", "write", "", false,
     "Writes a new version with corrected content and suppresses the previous one. Errors: "
     "UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, VERSION_CONFLICT, "
     "FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::CorrectMemoryRequest>, New<api::CorrectMemoryResult>},
    {"ForgetMemory", "POST", "/memory/v1/memories/:id/forget",
     "memory forget", "", "", "write", "", false,
     "Moves a memory to the forgotten state and suppresses it. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, VERSION_CONFLICT, FAILED_PRECONDITION, "
     "COMMAND_REUSED.",
     New<api::ForgetMemoryRequest>, New<api::ForgetMemoryResult>},
    {"RestoreMemory", "POST", "/memory/v1/memories/:id/restore",
     "memory restore", "", "", "write", "", false,
     "Makes a forgotten memory active again and lifts its suppression. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, VERSION_CONFLICT, FAILED_PRECONDITION, "
     "COMMAND_REUSED.",
     New<api::RestoreMemoryRequest>, New<api::RestoreMemoryResult>},
    {"PromoteMemory", "POST", "/memory/v1/memories/:id/promote",
     "memory promote", "", "", "write", "", false,
     "Moves a memory one level up with its id and history (a Subject's to its Project; an organization "
     "Project's to the organization, by its Owner and Admins); personal memories and personal Projects' "
     "never rise into an organization. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, "
     "PERMISSION_DENIED, VERSION_CONFLICT, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::PromoteMemoryRequest>, New<api::PromoteMemoryResult>},
    {"StreamFeed", "GET", "/memory/v1/feed",
     "", "", "", "read", "", false,
     "The caller's memory feed as an event stream of FeedFrame events named \"feed\" and heartbeats: "
     "each memory as it changes (a host that syncs records keeps a copy); an error is answered before "
     "the stream starts. Errors: UNAUTHENTICATED, INVALID_ARGUMENT.",
     New<api::StreamFeedRequest>, New<api::FeedFrame>},
    {"SubmitPrompt", "POST", "/memory/v1/devices/:id/prompts",
     "", "", "", "write", "", false,
     "Registers a prompt to recall memories for (a task's first message, or a message from another "
     "session's agent) and answers at once: empty when the server delivers no recalled memory, disabled "
     "when the account's injection setting is off, empty when nothing matches, else pending with an "
     "injection id whose result reaches the device later as a record. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, COMMAND_REUSED, UNAVAILABLE. Retry: a replay of the same command answers the "
     "stored result as replayed, and a pending one goes empty once stale.",
     New<api::SubmitPromptRequest>, New<api::SubmitPromptResult>},
    {"ReportEndedTurns", "POST", "/memory/v1/devices/:id/ended-turns",
     "", "", "", "write", "", false,
     "Records ended turns without content, each once by its turn id (stored, then already), and "
     "registers a stored turn's learning run; a span item is learned as one run; items are skipped when "
     "learning is off or memory was emptied on the server since they ended; a malformed item is refused "
     "alone; at most 100 items and 1000 turns per call. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, "
     "UNAVAILABLE.",
     New<api::ReportEndedTurnsRequest>, New<api::ReportEndedTurnsResult>},
    {"TakeSecretarySources", "POST", "/memory/v1/devices/:id/secretary-sources",
     "", "", "", "write", "", false,
     "Answers an older host that still asks for the secretary's intake of managed work: always an empty "
     "pass, nothing read or kept; the host's own call, no command runs it. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT.",
     New<api::TakeSecretarySourcesRequest>, New<api::TakeSecretarySourcesResult>},
    {"ListMemoryRuns", "GET", "/memory/v1/runs",
     "memory runs", "", "", "read", "", false,
     "Lists the account's memory workflow runs, and those of each organization's graph it manages, "
     "newest first, by state. Errors: UNAUTHENTICATED, INVALID_ARGUMENT.",
     New<api::ListMemoryRunsRequest>, New<api::ListMemoryRunsResult>},
    {"GetMemoryRun", "GET", "/memory/v1/runs/:id",
     "memory run", "", "", "read", "", false,
     "Reads one run with its checkpoints. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND.",
     New<api::GetMemoryRunRequest>, New<api::GetMemoryRunResult>},
    {"ResumeMemoryRun", "POST", "/memory/v1/runs/:id/resume",
     "memory resume", "", "", "write", "", false,
     "Takes a failed or cancelled run on from its last checkpoint; other states are refused. Errors: "
     "UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::ResumeMemoryRunRequest>, New<api::ResumeMemoryRunResult>},
    {"CancelMemoryRun", "POST", "/memory/v1/runs/:id/cancel",
     "memory cancel", "", "", "write", "", false,
     "Ends a run that has not ended; an ended one is refused. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, "
     "NOT_FOUND, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::CancelMemoryRunRequest>, New<api::CancelMemoryRunResult>},
    {"ListMemoryReviews", "GET", "/memory/v1/reviews",
     "memory reviews", "", "", "read", "", false,
     "Lists the account's reviews, and those of the organizations' graphs it manages, newest first, by "
     "state (the open ones when none is given). Errors: UNAUTHENTICATED, INVALID_ARGUMENT.",
     New<api::ListMemoryReviewsRequest>, New<api::ListMemoryReviewsResult>},
    {"DecideMemoryReview", "POST", "/memory/v1/reviews/:id/decide",
     "memory decide", "", "", "write", "", false,
     "Decides an open review once: approve writes its candidate, edit writes the person's title, text "
     "and tags as the person's version, reject writes nothing; a correction's approval writes the "
     "target's next version; a review already decided, or whose target moved on, is refused; deciding a "
     "run's last open review puts the run back in the queue. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, "
     "NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::DecideMemoryReviewRequest>, New<api::DecideMemoryReviewResult>},
    {"RecallMemories", "POST", "/memory/v1/recalls",
     "memory recall", "", "", "read", "", false,
     "Recalls the account's memories for a query on demand, without a command id and without a model "
     "call: ranked by BM25 over episodes and experiences within the reach of the session, Subject or "
     "Project given (personal memory without one); each item names its level, maker and time, scored one "
     "over its rank, and the answer says why the reach was narrower where it was. Errors: "
     "UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, UNAVAILABLE.",
     New<api::RecallMemoriesRequest>, New<api::RecallMemoriesResult>},
    {"ProposeMemory", "POST", "/memory/v1/proposals",
     "memory propose", "", "", "write", "", false,
     "Hands memory something worth keeping, as a session's agent notes it: memory picks the level and "
     "answers written, held for review or dropped with the reason, within the request and without a "
     "model call; a note that corrects a memory the agent read is always held as a correction. Errors: "
     "UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, RESOURCE_EXHAUSTED, UNAVAILABLE, COMMAND_REUSED.",
     New<api::ProposeMemoryRequest>, New<api::ProposeMemoryResult>},
    {"ListMemoryInjections", "GET", "/memory/v1/injections",
     "memory injections", "", "", "read", "", false,
     "Lists what recall sent for the account's prompts and agents' messages, newest first (of one "
     "session when given), with state, references, ranking and whether the turn used it; a pending one "
     "older than the stale time is answered failed. Errors: UNAUTHENTICATED, INVALID_ARGUMENT.",
     New<api::ListMemoryInjectionsRequest>, New<api::ListMemoryInjectionsResult>},
    {"ExportMemories", "GET", "/memory/v1/export",
     "memory export", "", "", "read", "", false,
     "Pages the account's memories, active and forgotten, in the platform's own export format (schema "
     "version 1), by id: at most the limit per page and fewer once a page reaches about 2 MiB of JSON; "
     "the export ends when no next cursor comes. Errors: UNAUTHENTICATED, INVALID_ARGUMENT.",
     New<api::ExportMemoriesRequest>, New<api::ExportMemoriesResult>},
    {"PreviewMemoryImport", "POST", "/memory/v1/import-previews",
     "", "", "", "read", "", false,
     "Previews one part of an export document, storing nothing and taking no command id: its counts and "
     "the fingerprint that the import names. Errors: UNAUTHENTICATED, INVALID_ARGUMENT.",
     New<api::PreviewMemoryImportRequest>, New<api::PreviewMemoryImportResult>},
    {"ImportMemories", "POST", "/memory/v1/imports",
     "memory import", "", "", "write", "", false,
     "Imports one part of an export document, naming the preview's fingerprint: each memory the account "
     "does not hold yet is written once; a stale fingerprint is refused, and nothing is written when the "
     "new active memories would pass the personal level's limit. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::ImportMemoriesRequest>, New<api::ImportMemoriesResult>},
};

}  // namespace

// Gives the rest of the program its way to the table, which has internal linkage and cannot be
// named from another source file. The argument is the whole array with no row count beside it, so
// a row added above is taken in without a change here. The service name is passed separately from
// the paths, which spell out "/memory/v1/" themselves; renaming the service means changing both.
// The name also matters because row names are not unique between services: StreamFeed,
// ListOrgSettings, SetOrgSetting and ResetOrgSetting stand in the project table too, with the same
// request and result types.
ServiceRows memoryRows() { return packedRows<kMemoryRows>("memory"); }

}  // namespace routes::internal
