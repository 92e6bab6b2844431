// The admin service: the operator's console: member accounts, second factors, external identities,
// operator apps, organizations and members, sign-up codes, the bin, memory budgets, update reports.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/admin.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Each row fills its fields by position, and most are plain strings, so two swapped values still
// compile. In GetAdminStatus, the three empty strings after the path are CLI words, home and copy,
// then "read" is the effect, the next empty string the danger, and false says agents are not
// barred. The quoted lines after that have no comma between them, so they join into one doc
// string; a stray comma there would shift the factories out of place. Effect follows the method
// here, not the name: ReadOperatorAppRequested is a POST marked "write" because it stores GitHub's
// answer.
constexpr Row kAdminRows[] = {
    {"GetAdminStatus", "GET", "/admin/v1/status",
     "", "", "", "read", "", false,
     "The operator console's status; a request that names a host other than a loopback one is refused "
     "with HTTP 403 before it reaches the operation. Errors: none beyond transport.",
     New<api::GetAdminStatusRequest>, New<api::GetAdminStatusResult>},
    {"IssuePasswordReset", "POST", "/admin/v1/password-resets",
     "", "", "", "write", "", false,
     "Issues a member a one-time password reset code (the identity module's admin listener serves it). "
     "Errors: NOT_FOUND. Retry: a retry issues a new code that replaces the earlier one.",
     New<api::IssuePasswordResetRequest>, New<api::IssuePasswordResetResult>},
    {"ListOperatorAccounts", "GET", "/admin/v1/accounts",
     "", "", "", "read", "", false,
     "Lists the member accounts for the operator. Errors: INVALID_ARGUMENT.",
     New<api::ListOperatorAccountsRequest>, New<api::ListOperatorAccountsResult>},
    {"GetOperatorAccount", "GET", "/admin/v1/accounts/:username",
     "", "", "", "read", "", false,
     "Reads one member account by username. Errors: NOT_FOUND.",
     New<api::GetOperatorAccountRequest>, New<api::GetOperatorAccountResult>},
    {"CreateOperatorAccount", "POST", "/admin/v1/accounts",
     "", "", "", "write", "", false,
     "Creates a member account. Errors: INVALID_ARGUMENT, ALREADY_EXISTS. Retry: a retry is refused with "
     "ALREADY_EXISTS once the first succeeded.",
     New<api::CreateOperatorAccountRequest>, New<api::CreateOperatorAccountResult>},
    {"DisableAccount", "POST", "/admin/v1/accounts/:username/disable",
     "", "", "", "write", "", false,
     "Disables an account and signs it out everywhere. Errors: NOT_FOUND. Retry: again is no change.",
     New<api::DisableAccountRequest>, New<api::DisableAccountResult>},
    {"EnableAccount", "POST", "/admin/v1/accounts/:username/enable",
     "", "", "", "write", "", false,
     "Enables a disabled account (an account being deleted must be restored instead). Errors: NOT_FOUND, "
     "FAILED_PRECONDITION. Retry: again is no change.",
     New<api::EnableAccountRequest>, New<api::EnableAccountResult>},
    {"DeleteOperatorAccount", "POST", "/admin/v1/accounts/:username/delete",
     "", "", "", "write", "the account is deleted", false,
     "Deletes an account at its own request: signed out everywhere and purged after the bin's keeping "
     "time; only the operator can restore it. Refused for a bot, for the only owner of an organization, "
     "and for an account already being deleted. Errors: NOT_FOUND, INVALID_ARGUMENT, FAILED_PRECONDITION.",
     New<api::DeleteOperatorAccountRequest>, New<api::DeleteOperatorAccountResult>},
    {"RestoreOperatorAccount", "POST", "/admin/v1/accounts/:username/restore",
     "", "", "", "write", "", false,
     "Restores an account that is being deleted, until its purge, whoever deleted it. Errors: NOT_FOUND, "
     "FAILED_PRECONDITION.",
     New<api::RestoreOperatorAccountRequest>, New<api::RestoreOperatorAccountResult>},
    {"SignOutAccount", "POST", "/admin/v1/accounts/:username/sign-out",
     "", "", "", "write", "", false,
     "Ends every login session of an account. Errors: NOT_FOUND. Retry: again ends only what was signed "
     "in since.",
     New<api::SignOutAccountRequest>, New<api::SignOutAccountResult>},
    {"ResetSecondFactors", "POST", "/admin/v1/accounts/:username/reset-second-factors",
     "", "", "", "write", "the account's second factors are gone", false,
     "Removes an account's second factors and recovery codes and signs it out; the account sets a factor "
     "up again at its next sign-in. Errors: NOT_FOUND.",
     New<api::ResetSecondFactorsRequest>, New<api::ResetSecondFactorsResult>},
    {"ListOperatorExternalIdentities", "GET", "/admin/v1/accounts/:username/external-identities",
     "", "", "", "read", "", false,
     "Lists an account's verified identities at outside providers and their log (used by the operator's "
     "web page only). Errors: NOT_FOUND.",
     New<api::ListOperatorExternalIdentitiesRequest>, New<api::ListOperatorExternalIdentitiesResult>},
    {"UnlinkOperatorExternalIdentity", "POST", "/admin/v1/accounts/:username/external-identities/unlink",
     "", "", "", "write", "", false,
     "Unlinks an account's verified identity at one provider (and issuer); nothing linked is no change. "
     "Errors: NOT_FOUND, INVALID_ARGUMENT.",
     New<api::UnlinkOperatorExternalIdentityRequest>, New<api::UnlinkOperatorExternalIdentityResult>},
    {"ListOperatorApps", "GET", "/admin/v1/webhooks/apps",
     "", "", "", "read", "", false,
     "The deployment's GitHub App registration: metadata and fingerprints, never a credential, and its "
     "connections with their owners, states, selections, coverage and permissions; loopback only. "
     "Errors: none beyond transport.",
     New<api::ListOperatorAppsRequest>, New<api::ListOperatorAppsResult>},
    {"PutOperatorApp", "POST", "/admin/v1/webhooks/apps",
     "", "", "", "write", "", false,
     "Stores the registration's OAuth client and its secrets; refused with HTTP 403 from any "
     "non-loopback address, whatever the setting that allows non-loopback administration says. Errors: "
     "INVALID_ARGUMENT, FAILED_PRECONDITION, COMMAND_REUSED, UNAVAILABLE.",
     New<api::PutOperatorAppRequest>, New<api::PutOperatorAppResult>},
    {"SetOperatorAppState", "POST", "/admin/v1/webhooks/apps/:id/state",
     "", "", "", "write", "", false,
     "Disables or enables the App registration (enabling needs a client id and secret); loopback only. "
     "Errors: NOT_FOUND, INVALID_ARGUMENT, FAILED_PRECONDITION, COMMAND_REUSED. Retry: again is no "
     "change.",
     New<api::SetOperatorAppStateRequest>, New<api::SetOperatorAppStateResult>},
    {"RetireOperatorAppSecret", "POST", "/admin/v1/webhooks/apps/:id/secrets/retire",
     "", "", "", "write", "the secret stops working", false,
     "Drops one generation of a stored credential (client secret, webhook secret or private key); the "
     "last generation of a role cannot be dropped; loopback only. Errors: NOT_FOUND, INVALID_ARGUMENT, "
     "FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED.",
     New<api::RetireOperatorAppSecretRequest>, New<api::RetireOperatorAppSecretResult>},
    {"ReadOperatorAppRequested", "POST", "/admin/v1/webhooks/apps/:id/requested",
     "", "", "", "write", "", false,
     "Asks GitHub, as the App, what it subscribes to and stores the answer; a write, so loopback only. "
     "Errors: NOT_FOUND, INVALID_ARGUMENT, FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED.",
     New<api::ReadOperatorAppRequestedRequest>, New<api::ReadOperatorAppRequestedResult>},
    {"RequestOperatorAppReconcile", "POST", "/admin/v1/webhooks/apps/:id/reconcile",
     "", "", "", "write", "", false,
     "Queues a full reconciliation pass of the App's installations (another server replica may run it); "
     "loopback only. Errors: NOT_FOUND, INVALID_ARGUMENT, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::RequestOperatorAppReconcileRequest>, New<api::RequestOperatorAppReconcileResult>},
    {"StartOperatorAppManifest", "POST", "/admin/v1/webhooks/apps/manifest",
     "", "", "", "write", "", false,
     "Begins creating the App from a manifest: makes the pending registration if none exists, keeps a "
     "state for ten minutes, and answers GitHub's submit address and the manifest; loopback only. "
     "Errors: INVALID_ARGUMENT, FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED.",
     New<api::StartOperatorAppManifestRequest>, New<api::StartOperatorAppManifestResult>},
    {"CompleteOperatorAppManifest", "POST", "/admin/v1/webhooks/apps/manifest/complete",
     "", "", "", "write", "", false,
     "Handles the return from GitHub's manifest flow: spends the state, exchanges the code once and "
     "stores the four credentials. Errors: INVALID_ARGUMENT, FAILED_PRECONDITION, UNAVAILABLE. Retry: a "
     "repeated return answers what the first did, converting nothing again.",
     New<api::CompleteOperatorAppManifestRequest>, New<api::CompleteOperatorAppManifestResult>},
    {"ListOperatorOrgs", "GET", "/admin/v1/orgs",
     "", "", "", "read", "", false,
     "Lists the organizations for the operator. Errors: INVALID_ARGUMENT.",
     New<api::ListOperatorOrgsRequest>, New<api::ListOperatorOrgsResult>},
    {"GetOperatorOrg", "GET", "/admin/v1/orgs/:slug",
     "", "", "", "read", "", false,
     "Reads one organization by slug. Errors: NOT_FOUND.",
     New<api::GetOperatorOrgRequest>, New<api::GetOperatorOrgResult>},
    {"CreateOperatorOrg", "POST", "/admin/v1/orgs",
     "", "", "", "write", "", false,
     "Creates an organization with its owner. Errors: INVALID_ARGUMENT, ALREADY_EXISTS, NOT_FOUND. "
     "Retry: a retry is refused with ALREADY_EXISTS once the first succeeded.",
     New<api::CreateOperatorOrgRequest>, New<api::CreateOperatorOrgResult>},
    {"PutOrgMember", "PUT", "/admin/v1/orgs/:slug/members/:username",
     "", "", "", "write", "", false,
     "Sets a member of an organization and the member's role (the owner can be made a member only when "
     "another owner is named). Errors: NOT_FOUND, INVALID_ARGUMENT, FAILED_PRECONDITION. Retry: again is "
     "no change.",
     New<api::PutOrgMemberRequest>, New<api::PutOrgMemberResult>},
    {"RemoveOrgMember", "DELETE", "/admin/v1/orgs/:slug/members/:username",
     "", "", "", "write", "they leave the organization and every Subject in it", false,
     "Removes a member from an organization (never the owner). Errors: NOT_FOUND, FAILED_PRECONDITION. "
     "Retry: a retry is refused with NOT_FOUND.",
     New<api::RemoveOrgMemberRequest>, New<api::RemoveOrgMemberResult>},
    {"IssueSignupCode", "POST", "/admin/v1/signup-codes",
     "", "", "", "write", "", false,
     "Issues a sign-up code with a lifetime and a note, shown once. Errors: INVALID_ARGUMENT. Retry: "
     "each call makes a new code.",
     New<api::IssueSignupCodeRequest>, New<api::IssueSignupCodeResult>},
    {"ListSignupCodes", "GET", "/admin/v1/signup-codes",
     "", "", "", "read", "", false,
     "Lists the sign-up codes still valid and those ended in the last 7 days, never the codes "
     "themselves. Errors: none beyond transport.",
     New<api::ListSignupCodesRequest>, New<api::ListSignupCodesResult>},
    {"RevokeSignupCode", "DELETE", "/admin/v1/signup-codes/:id",
     "", "", "", "write", "", false,
     "Revokes a sign-up code. Errors: NOT_FOUND. Retry: again, or an expired code, is no change.",
     New<api::RevokeSignupCodeRequest>, New<api::RevokeSignupCodeResult>},
    {"ListBin", "GET", "/admin/v1/bin/:kind",
     "", "", "", "read", "", false,
     "Lists the deleted objects of one kind waiting in the bin, latest first, each with when restoring "
     "stops being offered and when it is purged; the module that owns the kind serves it. Errors: "
     "NOT_FOUND.",
     New<api::ListBinRequest>, New<api::ListBinResult>},
    {"RestoreFromBin", "POST", "/admin/v1/bin/:kind/:id/restore",
     "", "", "", "write", "", false,
     "Brings a deleted object back from the bin as it was, with the same ids, until its purge (a Project "
     "brings its Subjects back; a Subject whose Project is in the bin cannot come back alone). Errors: "
     "NOT_FOUND, ALREADY_EXISTS, FAILED_PRECONDITION.",
     New<api::RestoreFromBinRequest>, New<api::RestoreFromBinResult>},
    {"GetMemoryBudgets", "GET", "/admin/v1/memory/budgets",
     "", "", "", "read", "", false,
     "Memory's daily token budgets per kind of budget key: effective value, operator's setting, server "
     "default, runs waiting for budget and the day's heaviest keys. Errors: none beyond transport.",
     New<api::GetMemoryBudgetsRequest>, New<api::GetMemoryBudgetsResult>},
    {"SetMemoryBudget", "PUT", "/admin/v1/memory/budgets/:kind",
     "", "", "", "write", "", false,
     "Sets one kind's daily token budget, or with reset returns it to the default; the replica that took "
     "the call applies it at once and releases the waiting runs, every other replica within a minute. "
     "Errors: INVALID_ARGUMENT.",
     New<api::SetMemoryBudgetRequest>, New<api::SetMemoryBudgetResult>},
    {"ListUpdateSums", "GET", "/admin/v1/updates",
     "", "", "", "read", "", false,
     "Sums, per release, the last update report of each device; the operators' rollout tool reads it to "
     "pause a rollout whose failures pass its bound. Errors: none beyond transport.",
     New<api::ListUpdateSumsRequest>, New<api::ListUpdateSumsResult>},
    {"ReleaseChanged", "POST", "/admin/v1/releases",
     "", "", "", "write", "", false,
     "Tells the server that the release index's channel file was replaced: a greater serial than the one "
     "kept reaches every device's link as its release record; a serial already kept changes nothing. "
     "Errors: INVALID_ARGUMENT.",
     New<api::ReleaseChangedRequest>, New<api::ReleaseChangedResult>},
    {"ListOrgBin", "GET", "/admin/v1/org-bin",
     "", "", "", "read", "", false,
     "Lists the dissolved organizations waiting in the bin, latest first, each with its member count and "
     "purge time. Errors: none beyond transport.",
     New<api::ListOrgBinRequest>, New<api::ListOrgBinResult>},
    {"RestoreOrg", "POST", "/admin/v1/org-bin/:slug/restore",
     "", "", "", "write", "", false,
     "Brings a dissolved organization back with every member and role; its Projects and group chats "
     "follow. Errors: NOT_FOUND.",
     New<api::RestoreOrgRequest>, New<api::RestoreOrgResult>},
};

}  // namespace

// The table goes in as a template argument, which is why it must be a constexpr array at namespace
// scope: a local or run-time array could not be named there. Its length is deduced from the rows,
// so adding an operation means adding a row and no count changes here. The string "admin" is an
// ordinary argument and equals the first path segment of each row above, as in /admin/v1/orgs.
// This function stands outside the unnamed namespace so that other source files can link to it,
// while the table stays private to this one.
ServiceRows adminRows() { return packedRows<kAdminRows>("admin"); }

}  // namespace routes::internal
