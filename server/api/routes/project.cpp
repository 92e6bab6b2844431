// The project service: skills, Projects, bound repositories, Subjects and their participants, join
// requests, group links, organization settings.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/feed.h"
#include "api/data/project.h"
#include "api/data/setting.h"
#include "api/data/voice.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Four rows fill the danger column with what is lost or handed over: DeleteSkill, DeleteProject,
// DeleteSubject and TransferSubject; the others leave it "". The copy column is set on reads
// alone, "project.project" for Projects and "project.subject" for Subjects, each on both the list
// and the single read. Path parameters differ by row: creating and listing Subjects use :project,
// since the id there is the parent's, while rows acting on one Subject use :id. Fixed words stay
// out of parameter positions: the GitHub preview sits under skill-sources, because
// /project/v1/skills/github would also fit /project/v1/skills/:id with "github" as the id.
constexpr Row kProjectRows[] = {
    {"ListSkills", "GET", "/project/v1/skills",
     "skill list", "", "", "read", "", false,
     "Lists the skills of exactly one scope (personal, a Project or a Subject), by id; personal skills "
     "are the caller's. Errors: INVALID_ARGUMENT, NOT_FOUND.",
     New<api::ListSkillsRequest>, New<api::ListSkillsResult>},
    {"GetSkill", "GET", "/project/v1/skills/:id",
     "skill view", "", "", "read", "", false,
     "Reads one skill (another account's personal skill, or one of an unreadable scope, is NOT_FOUND). "
     "Errors: NOT_FOUND.",
     New<api::GetSkillRequest>, New<api::SkillResult>},
    {"CreateSkill", "POST", "/project/v1/skills",
     "skill create", "", "", "write", "", false,
     "Creates a skill in a scope that the caller manages, within the number of skills a scope may hold. "
     "Errors: INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::CreateSkillRequest>, New<api::SkillResult>},
    {"UpdateSkill", "PATCH", "/project/v1/skills/:id",
     "skill edit", "", "", "write", "", false,
     "Changes a skill, optionally against the version the caller read. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, PERMISSION_DENIED, VERSION_CONFLICT, COMMAND_REUSED.",
     New<api::UpdateSkillRequest>, New<api::SkillResult>},
    {"DeleteSkill", "DELETE", "/project/v1/skills/:id",
     "skill delete", "", "", "write", "the skill is gone", false,
     "Deletes a skill; its command id, the optional expected version and the unselect option travel in "
     "the query; refused while an agent selects it unless unselect is given. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, PERMISSION_DENIED, VERSION_CONFLICT, COMMAND_REUSED, FAILED_PRECONDITION, UNAVAILABLE.",
     New<api::DeleteSkillRequest>, New<api::DeleteSkillResult>},
    {"ListSkillUses", "GET", "/project/v1/skills/:id/uses",
     "skill uses", "", "", "read", "", false,
     "The agents that select a skill, and those whose devices do not say, for a delete to show first. "
     "Errors: NOT_FOUND, PERMISSION_DENIED, UNAVAILABLE.",
     New<api::ListSkillUsesRequest>, New<api::ListSkillUsesResult>},
    {"PreviewGitHubSkill", "GET", "/project/v1/skill-sources/github",
     "skill github", "", "", "read", "", false,
     "Reads a public GitHub repository address and checks what it holds against the rules of a skill (a "
     "skill file found, or the folders under it holding one), making nothing. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND, FAILED_PRECONDITION, UNAVAILABLE.",
     New<api::PreviewGitHubSkillRequest>, New<api::PreviewGitHubSkillResult>},
    {"CreateProject", "POST", "/project/v1/projects",
     "project create", "", "", "write", "", false,
     "Creates a personal Project or one of an organization (not by a plain Member), within the number of "
     "active Projects allowed; names are unique. Errors: INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, "
     "ALREADY_EXISTS, RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::CreateProjectRequest>, New<api::CreateProjectResult>},
    {"DefaultProject", "POST", "/project/v1/orgs/:org/default-project",
     "org default-project", "", "", "write", "", false,
     "Finds or makes the organization's default Project. Errors: INVALID_ARGUMENT, NOT_FOUND, "
     "RESOURCE_EXHAUSTED, COMMAND_REUSED. Retry: the same command answers what it answered, and a new "
     "one finds the default it made.",
     New<api::DefaultProjectRequest>, New<api::DefaultProjectResult>},
    {"ListProjects", "GET", "/project/v1/projects",
     "project list", "", "project.project", "read", "", false,
     "Lists the Projects the caller sees, personal or of an organization, by state, ordered by name "
     "ignoring case, then id. Errors: INVALID_ARGUMENT, NOT_FOUND.",
     New<api::ListProjectsRequest>, New<api::ListProjectsResult>},
    {"GetProject", "GET", "/project/v1/projects/:id",
     "project view", "", "project.project", "read", "", false,
     "Reads one Project the caller sees. Errors: NOT_FOUND.",
     New<api::GetProjectRequest>, New<api::GetProjectResult>},
    {"UpdateProject", "PATCH", "/project/v1/projects/:id",
     "project edit", "", "", "write", "", false,
     "Changes a Project (not by a plain Member of its organization), against the version read; making it "
     "active again counts against the limits. Errors: INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, "
     "ALREADY_EXISTS, VERSION_CONFLICT, RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::UpdateProjectRequest>, New<api::UpdateProjectResult>},
    {"DeleteProject", "DELETE", "/project/v1/projects/:id",
     "project delete", "", "", "write",
     "the Project and its Subjects are gone for everyone; it cannot be undone", false,
     "Deletes a Project that has no Subjects (one with Subjects must be archived instead). Errors: "
     "NOT_FOUND, PERMISSION_DENIED, VERSION_CONFLICT, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::DeleteProjectRequest>, New<api::DeleteProjectResult>},
    {"BindProjectRepo", "POST", "/project/v1/projects/:id/repos",
     "project bind", "", "", "write", "", false,
     "Binds a repository to a Project, within the number of repositories allowed; GitHub is asked "
     "nothing until the caller is found to manage an active Project with room that does not bind the "
     "repository already. Errors: INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, ALREADY_EXISTS, "
     "FAILED_PRECONDITION, COMMAND_REUSED, RESOURCE_EXHAUSTED. On a host: this machine must be able to "
     "push to it first (within a time limit) and the address goes on as owner and name; when that cannot "
     "be told and the host is signed in, the server's check is asked instead, whose refusals name the "
     "field repo.",
     New<api::BindProjectRepoRequest>, New<api::BindProjectRepoResult>},
    {"UnbindProjectRepo", "POST", "/project/v1/projects/:id/repos/remove",
     "project unbind", "", "", "write", "", false,
     "Unbinds a repository from a Project. Errors: INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, "
     "COMMAND_REUSED.",
     New<api::UnbindProjectRepoRequest>, New<api::UnbindProjectRepoResult>},
    {"CreateSubject", "POST", "/project/v1/projects/:project/subjects",
     "subject create", "", "", "write", "", false,
     "Creates a Subject in a Project the caller sees (not an archived one), within the number of "
     "Subjects not archived. Errors: INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, "
     "RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::CreateSubjectRequest>, New<api::CreateSubjectResult>},
    {"ListSubjects", "GET", "/project/v1/projects/:project/subjects",
     "subject list", "", "project.subject", "read", "", false,
     "Lists a Project's Subjects, last changed first; in an organization's Project every Subject, whole "
     "to its participants and the Owner and Admins, else as its outline. Errors: INVALID_ARGUMENT, "
     "NOT_FOUND.",
     New<api::ListSubjectsRequest>, New<api::ListSubjectsResult>},
    {"GetSubject", "GET", "/project/v1/subjects/:id",
     "subject view", "", "project.subject", "read", "", false,
     "Reads one Subject the caller takes part in (a member taking no part sees its outline). Errors: "
     "NOT_FOUND.",
     New<api::GetSubjectRequest>, New<api::GetSubjectResult>},
    {"UpdateSubject", "PATCH", "/project/v1/subjects/:id",
     "subject edit", "", "", "write", "", false,
     "Changes a Subject (its manager), including its GitHub issue or pull request address (refused on a "
     "host that is signed out). Errors: INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, "
     "FAILED_PRECONDITION, VERSION_CONFLICT, RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::UpdateSubjectRequest>, New<api::UpdateSubjectResult>},
    {"DeleteSubject", "DELETE", "/project/v1/subjects/:id",
     "subject delete", "", "", "write",
     "the Subject is gone for everyone with its sessions' copies; it cannot be undone", false,
     "Deletes an archived Subject into the bin, from which the operator can restore it until its purge. "
     "Errors: NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, VERSION_CONFLICT, COMMAND_REUSED.",
     New<api::DeleteSubjectRequest>, New<api::DeleteSubjectResult>},
    {"AddSubjectParticipants", "POST", "/project/v1/subjects/:id/participants",
     "subject add", "", "", "write", "", false,
     "Adds members of the organization to a Subject, within the participant limit (not in a personal "
     "Project). Errors: INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, "
     "COMMAND_REUSED.",
     New<api::AddSubjectParticipantsRequest>, New<api::AddSubjectParticipantsResult>},
    {"RemoveSubjectParticipant", "POST", "/project/v1/subjects/:id/participants/remove",
     "subject remove", "", "", "write", "", false,
     "Removes a participant from a Subject (the manager leaves or transfers instead). Errors: "
     "INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::RemoveSubjectParticipantRequest>, New<api::RemoveSubjectParticipantResult>},
    {"LeaveSubject", "POST", "/project/v1/subjects/:id/leave",
     "subject leave", "", "", "write", "", false,
     "The caller leaves a Subject (a personal Project's Subject is archived by its owner instead). "
     "Errors: NOT_FOUND, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::LeaveSubjectRequest>, New<api::LeaveSubjectResult>},
    {"TransferSubject", "POST", "/project/v1/subjects/:id/transfer",
     "subject transfer", "", "", "write", "the Subject's management passes to another participant", false,
     "Hands a Subject's management to another participant. Errors: INVALID_ARGUMENT, NOT_FOUND, "
     "PERMISSION_DENIED, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::TransferSubjectRequest>, New<api::TransferSubjectResult>},
    {"RequestToJoinSubject", "POST", "/project/v1/subjects/:id/join-requests",
     "subject request", "", "", "write", "", false,
     "A member of the organization asks to join a Subject with a note, within the pending-request limit; "
     "the join change is published. Errors: INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, "
     "COMMAND_REUSED.",
     New<api::RequestToJoinSubjectRequest>, New<api::RequestToJoinSubjectResult>},
    {"WithdrawSubjectJoinRequest", "POST", "/project/v1/subjects/:id/join-requests/withdraw",
     "subject withdraw", "", "", "write", "", false,
     "Withdraws the caller's pending join request. Errors: NOT_FOUND, COMMAND_REUSED.",
     New<api::WithdrawSubjectJoinRequestRequest>, New<api::WithdrawSubjectJoinRequestResult>},
    {"ListSubjectJoinRequests", "GET", "/project/v1/subjects/:id/join-requests",
     "subject requests", "", "", "read", "", false,
     "The pending join requests of a Subject, oldest first, for its manager or the organization's Owner "
     "and Admins. Errors: NOT_FOUND, PERMISSION_DENIED.",
     New<api::ListSubjectJoinRequestsRequest>, New<api::ListSubjectJoinRequestsResult>},
    {"AnswerSubjectJoinRequest", "POST", "/project/v1/subjects/:id/join-requests/answer",
     "subject answer", "", "", "write", "", false,
     "Approves or refuses a member's join request (approving within the participant limit). Errors: "
     "INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::AnswerSubjectJoinRequestRequest>, New<api::AnswerSubjectJoinRequestResult>},
    {"LinkSubjectGroup", "POST", "/project/v1/subjects/:id/links",
     "subject link", "", "", "write", "", false,
     "Links a group chat of the Subject's organization to the Subject, within the link limit (not in a "
     "personal Project). Errors: NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::LinkSubjectGroupRequest>, New<api::LinkSubjectGroupResult>},
    {"UnlinkSubjectGroup", "POST", "/project/v1/subjects/:id/links/remove",
     "subject unlink", "", "", "write", "", false,
     "Unlinks a group chat from a Subject. Errors: NOT_FOUND, PERMISSION_DENIED, COMMAND_REUSED.",
     New<api::UnlinkSubjectGroupRequest>, New<api::UnlinkSubjectGroupResult>},
    {"ImportPersonalWork", "POST", "/project/v1/imports",
     "", "", "", "write", "", false,
     "Hands the personal Projects, Subjects and Session metas that a device kept while signed out to the "
     "caller, keeping their ids: the host's own call after an account's first sign-in; a name clash gets "
     "\" (2)\" or the next free number; at most 500 records; nothing is written when a limit would be "
     "passed. Errors: INVALID_ARGUMENT, ALREADY_EXISTS, NOT_FOUND, RESOURCE_EXHAUSTED, COMMAND_REUSED. "
     "Retry: idempotent by command id and by each record's id.",
     New<api::ImportPersonalWorkRequest>, New<api::ImportPersonalWorkResult>},
    {"StreamFeed", "GET", "/project/v1/feed",
     "", "", "", "read", "", false,
     "The caller's project feed as an event stream of FeedFrame events named \"feed\" and heartbeats: "
     "Projects and Subjects as they change, and Subjects the caller was taken out of as removed; an "
     "error is answered before the stream starts. Errors: UNAUTHENTICATED, INVALID_ARGUMENT.",
     New<api::StreamFeedRequest>, New<api::FeedFrame>},
    {"ListOrgSettings", "GET", "/project/v1/orgs/:org/settings",
     "org settings", "", "", "read", "", false,
     "An organization's settings that the project module declares (the Project where new Subjects of the "
     "daily interface go); listed by the command-line tool with every other service's. Errors: "
     "UNAUTHENTICATED, NOT_FOUND.",
     New<api::ListOrgSettingsRequest>, New<api::ListOrgSettingsResult>},
    {"SetOrgSetting", "PUT", "/project/v1/orgs/:org/settings/:name",
     "org set", "", "", "write", "", false,
     "Sets one organization setting of the project module (the owner or an admin; the value must be an "
     "active Project of the organization). Errors: UNAUTHENTICATED, NOT_FOUND, PERMISSION_DENIED, "
     "INVALID_ARGUMENT. Retry: again is no change.",
     New<api::SetOrgSettingRequest>, New<api::AccountSettingResult>},
    {"ResetOrgSetting", "DELETE", "/project/v1/orgs/:org/settings/:name",
     "org unset", "", "", "write", "", false,
     "Returns one organization setting of the project module to its default (the owner or an admin). "
     "Errors: UNAUTHENTICATED, NOT_FOUND, PERMISSION_DENIED. Retry: again is no change.",
     New<api::ResetOrgSettingRequest>, New<api::AccountSettingResult>},
};

}  // namespace

// Returns the project rows under their own service name, which keeps them apart from the memory
// rows that share a name: GET /project/v1/feed and GET /memory/v1/feed are both called StreamFeed.
// The organization settings rows repeat in the same way, but only this service's carry the CLI
// words "org settings", "org set" and "org unset"; memory's leave them empty, so each command
// phrase has one row among these tables. Giving the same words to a second service's row would end
// that.
ServiceRows projectRows() { return packedRows<kProjectRows>("project"); }

}  // namespace routes::internal
