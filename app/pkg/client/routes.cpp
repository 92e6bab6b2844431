/*
 * Turns the service and operation names the client uses into places in the server's route table,
 * and hands out full rows built from them on demand. Init does all the look-ups once and stores
 * them in state(), from which Resolved, OrgSettingOps and typedRow read. Init must come first:
 * Resolved and OrgSettingOps build their lists a single time, so a call before it would leave them
 * empty for good. A name missing from the table ends the process at start-up and not at the first
 * request.
 */
#include "app/pkg/client/routes.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <mutex>

namespace client {

namespace {

// The initializer_list only points at its names, so these rows have to stay constants that live as
// long as the program.
struct lookups {
  const char* service;
  std::initializer_list<const char*> names;
};

// Looked up first, before the organization settings are collected.
// clang-format off
const lookups kAutomation = {"automation",
 {"CreateAutomation", "ListAutomations", "GetAutomation", "UpdateAutomation", "PauseAutomation", "ArchiveAutomation",
  "ListAutomationRuns"}};

// The order here is the order of Resolved(), after the 7 automation rows. A name needs to be
// unique only within its service: DeleteAgent stands under both agent and sessions. Each name must
// exist in the route table, or Init ends the program.
const lookups kRest[] = {
    {"agent",
     {"CreateAgent", "DeleteAgent", "GetHostedAgent", "ListHostedAgents", "PauseAgent", "ResumeAgent", "UpdateAgent"}},
    {"chat",
     {"AddChatMembers", "CreateGroupChat", "GetChat", "GetInboxSummary", "LeaveChat", "ListChats", "ListInbox",
      "MarkReplyRequest", "MarkInbox", "PinChat", "ReadChat", "RemoveChatMember", "RetitleChat", "TransferGroupChat",
      "SetGroupChat", "SetGroupAdmin", "DissolveGroupChat", "RetractChatMessage", "SendChatMessage", "StartChat",
      "UnpinChat"}},
    {"devices",
     {"DisconnectDevice", "ListDevices", "ListPresence", "ListTree"}},
    {"flow",
     {"GetFlow", "UpdateFlow", "CheckFlow", "PublishFlow", "ArchiveFlow", "SetFlowSchedule", "ExportFlow",
      "ListFlowRuns", "ListSubjectFlowRuns", "GetFlowRun", "PauseFlowRun", "RetryFlowRun", "CancelFlowRun",
      "SubmitFlowOutput", "ListFlows", "CreateFlow", "StartFlowRun"}},
    {"host",
     {"ApplyUpdate", "RestartForUpdate", "BackupHost", "CheckUpdate", "GetSetting", "GetStatus", "ListHostLogs",
      "ListSettings", "ResetSetting", "RunDoctor", "SetSetting", "StopHost", "RestartHost"}},
    {"identity",
     {"AcceptInvitation", "CreateOrg", "GetLogins", "CreateOrgBot", "DeclineInvitation", "GetOrg", "InviteOrgMember",
      "LeaveOrg", "ListMyInvitations", "ListOrgInvitations", "ListMyOrgs", "ListPeople", "RevokeOrgInvitation",
      "SetOrgMemberRole", "TransferOrgOwnership"}},
    {"intake",
     {"NoteDeviceMemory", "RecallDeviceMemories", "ForgetDeviceMemory", "GetMemoryStatus", "LearnFromSession"}},
    {"intercom",
     {"MessageSession"}},
    {"link",
     {"GetAccountStatus", "ReconnectDevice", "RemoveOwnerData", "RevokeAccountDevice", "SignIn", "SendEmailCode",
      "StartSignInFactor", "SendResetCode", "SendSignInFactorCode", "SignOut", "UpdateProfile"}},
    {"memory",
     {"CancelMemoryRun", "CorrectMemory", "CreateMemory", "DecideMemoryReview", "ExportMemories", "ForgetMemory",
      "GetMemory", "GetMemoryRun", "ListOrgSettings", "PreviewMemoryImport", "ImportMemories", "ListMemories",
      "ListMemoryInjections", "ListMemoryReviews", "ListMemoryRuns", "ListMemoryVersions", "PromoteMemory",
      "ProposeMemory", "RecallMemories", "RestoreMemory", "ResumeMemoryRun"}},
    {"project",
     {"AddSubjectParticipants", "BindProjectRepo", "CreateProject", "CreateSubject", "DeleteProject", "DeleteSubject",
      "GetProject", "GetSubject", "LeaveSubject", "LinkSubjectGroup", "RequestToJoinSubject",
      "WithdrawSubjectJoinRequest", "ListSubjectJoinRequests", "AnswerSubjectJoinRequest", "ListProjects",
      "ListSubjects", "RemoveSubjectParticipant", "TransferSubject", "UnbindProjectRepo", "UnlinkSubjectGroup",
      "UpdateProject", "UpdateSubject", "ListSkills", "GetSkill", "CreateSkill", "UpdateSkill", "DeleteSkill",
      "ListSkillUses"}},
    {"records",
     {"GetSyncStatus", "Search", "SearchMemories", "SyncNow", "WaitAccount"}},
    {"secretary",
     {"GetSecretary", "OpenSecretary", "WaitSecretary"}},
    {"session",
     {"ArchiveSession", "AttachSessionFile", "CompactSession", "CreateFolder", "CreateSession", "GetSession",
      "ImportConversations", "InterruptSession", "ListFolders", "ListHarnesses", "ListMessages", "ListRequests",
      "ListSessionCommands", "ListSessions", "ListWaiting", "MarkSessionSeen", "OpenSession", "ReadSessionAttachment",
      "ReadSessionDiagnostics", "RespondRequest", "RequestApproval", "SendMessage", "ShutdownSession", "StartSession",
      "UnarchiveSession", "DeleteSession", "ForkSession", "UpdateSession", "SetSessionMode", "UpdateSessionGoal",
      "WaitSessions"}},
    {"sessions",
     {"CancelSessionOp", "DeleteAgent", "EditAgent", "GetSessionCopy", "GetSessionMeta", "GetSessionOp", "ListAgents",
      "ListDeviceSessions", "ListProjectLabels", "ListSessionCopies", "ListSessionCopyMessages", "ListSessionMeta",
      "ListSessionOps", "ListSubjectSessions", "PauseAgent", "ResumeAgent", "SendSessionOp", "UpdateSessionMeta"}},
    {"terminal",
     {"CloseTerminal", "ListTerminals", "OpenTerminal", "TerminalInput", "TerminalOutput", "TerminalResize"}},
    {"webhooks",
     {"ListObjectEvents"}},
};
// clang-format on

// The rows are kept as their places in the constant table, so that resolving them costs a look-up
// of names each; the rows themselves are made only where they are read.
struct resolved {
  std::vector<routes::Place> rows;
  struct org {
    routes::Place list, set, reset;
  };
  // One entry for each service that has all three operations; these are kept apart from rows and
  // do not show up in Resolved().
  std::vector<org> orgSettings;
};

// Holds no rows until Init moves its finished result in.
resolved& state() {
  static resolved r;
  return r;
}

// The views need not end in a zero byte, so their lengths are passed to the format.
[[noreturn]] void stop(std::string_view service, std::string_view name) {
  std::fprintf(stderr, "client: the route table has no %.*s.%.*s\n", static_cast<int>(service.size()), service.data(),
               static_cast<int>(name.size()), name.data());
  // _Exit runs no exit handlers or static destructors and need not flush streams, so the message
  // is pushed out first.
  std::fflush(stderr);
  std::_Exit(2);
}

// stop does not return, so the place is present when it is read below.
routes::Place place(std::string_view service, std::string_view name) {
  auto p = routes::At(service, name);
  if (!p) stop(service, name);
  return *p;
}

void resolve(std::vector<routes::Place>& into, const lookups& l) {
  for (const char* name : l.names) into.push_back(place(l.service, name));
}

}  // namespace

// Searches the service object it is given and not the global table, so it also works for one built
// by hand. Names are compared exactly, including case.
routes::Op route(const routes::ServiceRoutes& service, std::string_view name) {
  for (const auto& op : service.Ops)
    if (op.Name == name) return op;
  stop(service.Name, name);
}

routes::Op route(std::string_view service, std::string_view name) { return routes::Get(place(service, name)); }

// Further calls do nothing, and a thread that arrives while the first call is running waits for it
// to finish.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    resolved r;
    resolve(r.rows, kAutomation);
    for (auto service : routes::ServerServiceNames()) {
      auto list = routes::At(service, "ListOrgSettings");
      auto set = routes::At(service, "SetOrgSetting");
      auto reset = routes::At(service, "ResetOrgSetting");
      // A service that lacks one of the three is passed over silently, unlike a name listed above,
      // which must be found.
      if (list && set && reset) r.orgSettings.push_back({*list, *set, *reset});
    }
    (void)ErrMalformedResponse();
    for (const auto& l : kRest) resolve(r.rows, l);
    // Stored last and in one move, so state() never holds a half-filled list.
    state() = std::move(r);
  });
}

// The list is built once and never changed, so references into it stay valid.
const std::vector<routes::Op>& Resolved() {
  static const std::vector<routes::Op> rows = [] {
    std::vector<routes::Op> v;
    for (auto p : state().rows) v.push_back(routes::Get(p));
    return v;
  }();
  return rows;
}

const std::vector<orgSettingOps>& OrgSettingOps() {
  // Follows the order of ServerServiceNames, since Init walked the services in that order.
  static const std::vector<orgSettingOps> ops = [] {
    std::vector<orgSettingOps> v;
    for (const auto& o : state().orgSettings) v.push_back({routes::Get(o.list), routes::Get(o.set), routes::Get(o.reset)});
    return v;
  }();
  return ops;
}

// The rows of the typed operations, made when first asked for; each stays where it is, as callers
// keep references to it.
const routes::Op& typedRow(std::string_view service, std::string_view name) {
  static std::mutex m;
  // A deque does not move its elements when it grows at the end, which keeps references handed out
  // earlier valid; a vector would move them. The mutex covers both the search and the insertion,
  // so two threads cannot make the same row twice.
  static std::deque<routes::Op> made;
  std::lock_guard l(m);
  for (const auto& op : made)
    if (op.Service == service && op.Name == name) return op;
  // Being in the route table is not enough: the place must also be among those Init stored.
  // Comparing places avoids building a row for each candidate.
  auto p = routes::At(service, name);
  for (auto q : state().rows)
    if (p && q.service == p->service && q.row == p->row) return made.emplace_back(routes::Get(q));
  // Reached when Init has not run, as no rows are stored then, and also for an operation that Init
  // did not look up.
  std::fprintf(stderr, "client: %.*s.%.*s used before client::Init\n", static_cast<int>(service.size()), service.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace client
