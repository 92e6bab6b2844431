// The identity service: sign-up, sign-in, second factors, passwords, account deletion, the person's
// own account and avatar, people, organizations, bots, members, invitations.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/identity.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Declares the identity endpoints as constant data, with no handler logic here: each row ties a
// method and path to command words, flags, doc text and two record factories. Position alone gives
// a column its meaning, so an empty string still has to hold its place; a GetMe row keeps three of
// them between path and effect. Method and path together identify a row, since GET and POST on
// /identity/v1/me/delete are two operations. GET rows are marked "read" and the others "write".
// The table reaches the rest of the program through identityRows() alone.
constexpr Row kIdentityRows[] = {
    {"SignUp", "POST", "/identity/v1/accounts",
     "", "", "", "write", "", false,
     "Creates an account; where the server proves e-mail addresses it needs the mailed code, and while "
     "sign-up is closed it needs a valid sign-up code from the operator. Errors: INVALID_ARGUMENT, "
     "ALREADY_EXISTS, PERMISSION_DENIED, UNAVAILABLE. Retry: a retry is refused with ALREADY_EXISTS once "
     "the account exists.",
     New<api::SignUpRequest>, New<api::SignUpResult>},
    {"SendSignUpCode", "POST", "/identity/v1/email-codes",
     "", "", "", "write", "", false,
     "Mails a code that proves the e-mail address for sign-up. Errors: INVALID_ARGUMENT, ALREADY_EXISTS, "
     "PERMISSION_DENIED, RESOURCE_EXHAUSTED, FAILED_PRECONDITION, UNAVAILABLE. Retry: a retry sends a "
     "new code, bounded by the resend wait.",
     New<api::SendSignUpCodeRequest>, New<api::SendSignUpCodeResult>},
    {"CreateLoginSession", "POST", "/identity/v1/sessions",
     "", "", "", "write", "", false,
     "Signs in with an e-mail address or handle and a password (an unknown name and a wrong password are "
     "not told apart); for a web page with the cookie option the token goes into the HttpOnly, "
     "SameSite=Strict cookie \"velk_session\" (Secure over TLS or on this machine, lasting as long as "
     "the login when the request sets its keep option) and the answer's token is empty; past the "
     "per-account limit of login sessions the oldest one ends. Errors: INVALID_ARGUMENT, "
     "UNAUTHENTICATED. Retry: each call is a new login session.",
     New<api::CreateLoginSessionRequest>, New<api::CreateLoginSessionResult>},
    {"CompleteSignIn", "POST", "/identity/v1/sessions/challenge",
     "", "", "", "write", "", false,
     "Gives the second factor that a sign-in challenge asks for and completes the sign-in (cookie as for "
     "CreateLoginSession); a challenge makes one login session only. Errors: INVALID_ARGUMENT, "
     "UNAUTHENTICATED, PERMISSION_DENIED, UNAVAILABLE.",
     New<api::CompleteSignInRequest>, New<api::CompleteSignInResult>},
    {"SendSignInCode", "POST", "/identity/v1/sessions/challenge/code",
     "", "", "", "write", "", false,
     "Mails the code of the e-mail second factor for a sign-in challenge. Errors: UNAUTHENTICATED, "
     "FAILED_PRECONDITION, RESOURCE_EXHAUSTED, UNAVAILABLE. Retry: a retry mails again, bounded by the "
     "resend wait.",
     New<api::SendSignInCodeRequest>, New<api::SendSignInCodeResult>},
    {"StartSecondFactor", "POST", "/identity/v1/second-factors/start",
     "auth factor-add", "", "", "write", "", false,
     "Begins setting up a second factor of a kind on offer, during a sign-in challenge or signed in. "
     "Errors: INVALID_ARGUMENT, UNAUTHENTICATED, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, UNAVAILABLE. "
     "Retry: a retry begins again (a new app secret, or another code mailed).",
     New<api::StartSecondFactorRequest>, New<api::StartSecondFactorResult>},
    {"ListSecondFactors", "GET", "/identity/v1/second-factors",
     "auth factors", "", "", "read", "", false,
     "The caller's second factors. Errors: UNAUTHENTICATED.",
     New<api::ListSecondFactorsRequest>, New<api::ListSecondFactorsResult>},
    {"ConfirmSecondFactor", "POST", "/identity/v1/second-factors/confirm",
     "auth factor-confirm", "", "", "write", "", false,
     "Saves the factor that StartSecondFactor began, or gives a factor again where one is asked for. "
     "Errors: INVALID_ARGUMENT, UNAUTHENTICATED, FAILED_PRECONDITION, UNAVAILABLE. Retry: a code is "
     "taken once.",
     New<api::ConfirmSecondFactorRequest>, New<api::ConfirmSecondFactorResult>},
    {"RemoveSecondFactor", "DELETE", "/identity/v1/second-factors/:kind",
     "auth factor-remove", "", "", "write", "the second factor is gone and must be set up again", false,
     "Removes one of the caller's second factors (a recent factor is asked for; the last factor cannot "
     "go while factors are required). Errors: UNAUTHENTICATED, NOT_FOUND, FAILED_PRECONDITION.",
     New<api::RemoveSecondFactorRequest>, New<api::ListSecondFactorsResult>},
    {"NewRecoveryCodes", "POST", "/identity/v1/second-factors/recovery-codes",
     "auth recovery-codes", "", "", "write", "", false,
     "Makes a new set of recovery codes (a recent factor is asked for), shown once. Errors: "
     "UNAUTHENTICATED, FAILED_PRECONDITION. Retry: a retry makes them again.",
     New<api::NewRecoveryCodesRequest>, New<api::NewRecoveryCodesResult>},
    {"ChangePassword", "POST", "/identity/v1/me/password",
     "auth password", "", "", "write", "", false,
     "Changes the caller's password given the current one; the caller's other login sessions end, this "
     "one stays. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, FAILED_PRECONDITION, RESOURCE_EXHAUSTED.",
     New<api::ChangePasswordRequest>, New<api::ChangePasswordResult>},
    {"GetMyAccountDeletion", "GET", "/identity/v1/me/delete",
     "", "", "", "read", "", false,
     "Says what deleting the caller's account now would do: its dates, and the organizations it must "
     "hand on first. Errors: UNAUTHENTICATED.",
     New<api::GetMyAccountDeletionRequest>, New<api::GetMyAccountDeletionResult>},
    {"DeleteMyAccount", "POST", "/identity/v1/me/delete",
     "auth delete-account", "", "", "write", "the account is deleted", true,
     "Deletes the caller's account, with the password and the username typed again: signed out "
     "everywhere and deleting until its purge date; a sign-in before the restore deadline offers to "
     "restore it; refused for the only owner of an organization or when a credential changed within the "
     "day. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, FAILED_PRECONDITION, RESOURCE_EXHAUSTED.",
     New<api::DeleteMyAccountRequest>, New<api::DeleteMyAccountResult>},
    {"RestoreMyAccount", "POST", "/identity/v1/sessions/restore",
     "", "", "", "write", "", false,
     "Restores an account that a sign-in found being deleted, with the ticket that sign-in answered, and "
     "answers its token (cookie as for CreateLoginSession). Errors: UNAUTHENTICATED, "
     "FAILED_PRECONDITION, UNAVAILABLE. Retry: a ticket restores once.",
     New<api::RestoreMyAccountRequest>, New<api::RestoreMyAccountResult>},
    {"SendPasswordResetCode", "POST", "/identity/v1/password-reset/code",
     "", "", "", "write", "", false,
     "Mails the code that ResetPassword takes to the account with that e-mail address; an unknown "
     "address is answered the same way. Errors: INVALID_ARGUMENT, RESOURCE_EXHAUSTED, "
     "FAILED_PRECONDITION, UNAVAILABLE.",
     New<api::SendPasswordResetCodeRequest>, New<api::SendPasswordResetCodeResult>},
    {"ResetPassword", "POST", "/identity/v1/password-reset",
     "", "", "", "write", "the old password stops working", true,
     "Sets a new password with an operator's one-time code or a mailed reset code (an unknown username "
     "and a bad code are not told apart). Errors: INVALID_ARGUMENT, UNAUTHENTICATED, RESOURCE_EXHAUSTED. "
     "Retry: a retry with the same code and password gets the first answer for a day.",
     New<api::ResetPasswordRequest>, New<api::ResetPasswordResult>},
    {"EndLoginSession", "DELETE", "/identity/v1/sessions/current",
     "", "", "", "write", "", false,
     "Signs the current login session out. Errors: UNAUTHENTICATED.",
     New<api::EndLoginSessionRequest>, New<api::EndLoginSessionResult>},
    {"GetMe", "GET", "/identity/v1/me",
     "", "", "", "read", "", false,
     "The caller's own account. Errors: UNAUTHENTICATED.",
     New<api::GetMeRequest>, New<api::GetMeResult>},
    {"ListPeople", "GET", "/identity/v1/people",
     "people list", "", "people.person", "read", "", false,
     "The facts a people table keeps about accounts whose ids the caller holds: 1 to 100 distinct "
     "account ids per call, each client asking for the ids it is missing. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT.",
     New<api::ListPeopleRequest>, New<api::ListPeopleResult>},
    {"UpdateMe", "PATCH", "/identity/v1/me",
     "", "", "", "write", "", false,
     "Changes the caller's display name, username or e-mail address (a new address needs the password "
     "and the mailed code); names changed too recently are refused. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, ALREADY_EXISTS, FAILED_PRECONDITION.",
     New<api::UpdateMeRequest>, New<api::UpdateMeResult>},
    {"SendEmailChangeCode", "POST", "/identity/v1/me/email-code",
     "auth email-change-code", "", "", "write", "", false,
     "Mails the code that proves a new e-mail address for this account alone, taken once by UpdateMe; "
     "bounded by the resend wait, with rates shared with sign-up codes. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, ALREADY_EXISTS, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, UNAVAILABLE.",
     New<api::SendEmailChangeCodeRequest>, New<api::SendEmailChangeCodeResult>},
    {"UnbindExternalIdentity", "DELETE", "/identity/v1/external-identities/:provider",
     "auth disconnect", "", "", "write", "", false,
     "Unlinks the caller's verified identity at an outside provider (the issuer is a query value, empty "
     "by default); nothing linked is no change; the command-line tool asks for confirmation first. "
     "Errors: UNAUTHENTICATED, INVALID_ARGUMENT.",
     New<api::UnbindExternalIdentityRequest>, New<api::UnbindExternalIdentityResult>},
    {"GetLogins", "GET", "/identity/v1/me/logins",
     "auth login-list", "", "", "read", "", false,
     "The caller's verified outside identities; the older list of logins is always empty; active human "
     "accounts only. Errors: UNAUTHENTICATED.",
     New<api::GetLoginsRequest>, New<api::GetLoginsResult>},
    {"UpdateMyAvatar", "POST", "/identity/v1/me/avatar",
     "", "", "", "write", "", false,
     "Replaces the caller's picture: PNG or JPEG within the byte and pixel bounds, cropped to the centre "
     "and scaled by the server. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, COMMAND_REUSED, UNAVAILABLE.",
     New<api::UpdateMyAvatarRequest>, New<api::UpdateMyAvatarResult>},
    {"RemoveMyAvatar", "DELETE", "/identity/v1/me/avatar",
     "", "", "", "write", "", false,
     "Removes the caller's picture. Errors: UNAUTHENTICATED, UNAVAILABLE. Retry: idempotent, and an "
     "account without one is answered unchanged.",
     New<api::RemoveMyAvatarRequest>, New<api::RemoveMyAvatarResult>},
    {"GetAccountAvatar", "GET", "/identity/v1/accounts/:id/avatar",
     "", "", "", "read", "", false,
     "Reads any account's stored picture by account id, for any signed-in caller. Errors: "
     "UNAUTHENTICATED, NOT_FOUND, INVALID_ARGUMENT.",
     New<api::GetAccountAvatarRequest>, New<api::GetAccountAvatarResult>},
    {"CreateOrg", "POST", "/identity/v1/orgs",
     "org create", "", "", "write", "", false,
     "Creates an organization owned by the caller, within the number of organizations one may own. "
     "Errors: UNAUTHENTICATED, INVALID_ARGUMENT, ALREADY_EXISTS, RESOURCE_EXHAUSTED. Retry: its owner "
     "creating it again is answered the organization made.",
     New<api::CreateOrgRequest>, New<api::CreateOrgResult>},
    {"ListMyOrgs", "GET", "/identity/v1/orgs",
     "org list", "", "", "read", "", false,
     "The caller's organizations. Errors: UNAUTHENTICATED.",
     New<api::ListMyOrgsRequest>, New<api::ListMyOrgsResult>},
    {"GetOrg", "GET", "/identity/v1/orgs/:slug",
     "org view", "", "", "read", "", false,
     "One of the caller's organizations. Errors: UNAUTHENTICATED, NOT_FOUND.",
     New<api::GetOrgRequest>, New<api::GetOrgResult>},
    {"UpdateOrg", "PATCH", "/identity/v1/orgs/:slug",
     "org edit", "", "", "write", "", false,
     "The Owner or an Admin changes the organization's display name (at most 128 characters). Errors: "
     "UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, COMMAND_REUSED.",
     New<api::UpdateOrgRequest>, New<api::UpdateOrgResult>},
    {"DissolveOrg", "POST", "/identity/v1/orgs/:slug/dissolve",
     "org dissolve", "", "", "write", "every member leaves the organization", false,
     "The Owner dissolves the organization, typing its slug again to confirm. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, COMMAND_REUSED.",
     New<api::DissolveOrgRequest>, New<api::DissolveOrgResult>},
    {"LeaveOrg", "DELETE", "/identity/v1/orgs/:slug/members/:username",
     "org leave", "", "", "write", "they leave the organization and every Subject in it", false,
     "A Member or Admin leaves the organization; the Owner removes anyone else, an Admin removes human "
     "Members; only the Owner retires a bot (disabled and removed at once, its name kept, its place "
     "freed); naming someone who is no member succeeds and removes nothing; the Owner must transfer "
     "ownership before leaving. Errors: UNAUTHENTICATED, NOT_FOUND, PERMISSION_DENIED, "
     "FAILED_PRECONDITION.",
     New<api::LeaveOrgRequest>, New<api::LeaveOrgResult>},
    {"ListOrgMembers", "GET", "/identity/v1/orgs/:slug/members",
     "org members", "", "", "read", "", false,
     "A member lists the organization's members with their roles, all or those found by text, usernames "
     "or account ids, a page at a time. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND.",
     New<api::ListOrgMembersRequest>, New<api::ListOrgMembersResult>},
    {"CreateOrgBot", "POST", "/identity/v1/orgs/:slug/bot",
     "org bot", "", "", "write", "", false,
     "The Owner or an Admin makes one more bot of the organization, within the number of active bots "
     "allowed; no password or token is issued. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, "
     "PERMISSION_DENIED, RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::CreateOrgBotRequest>, New<api::CreateOrgBotResult>},
    {"ListOrgBots", "GET", "/identity/v1/orgs/:slug/bots",
     "org bots", "", "", "read", "", false,
     "A member lists every bot the organization made, disabled and retired ones too, oldest first, with "
     "default and state, and the bot limit. Errors: UNAUTHENTICATED, NOT_FOUND.",
     New<api::ListOrgBotsRequest>, New<api::ListOrgBotsResult>},
    {"UpdateOrgBot", "PATCH", "/identity/v1/orgs/:slug/bots/:username",
     "org bot-edit", "", "", "write", "", false,
     "The Owner or an Admin renames an active bot or makes it the default bot. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::UpdateOrgBotRequest>, New<api::UpdateOrgBotResult>},
    {"UpdateOrgBotAvatar", "POST", "/identity/v1/orgs/:slug/bots/:username/avatar",
     "", "", "", "write", "", false,
     "The Owner or an Admin replaces an active bot's picture, bounded as the account picture is. Errors: "
     "UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, "
     "COMMAND_REUSED, UNAVAILABLE.",
     New<api::UpdateOrgBotAvatarRequest>, New<api::UpdateOrgBotAvatarResult>},
    {"RemoveOrgBotAvatar", "DELETE", "/identity/v1/orgs/:slug/bots/:username/avatar",
     "", "", "", "write", "", false,
     "The Owner or an Admin removes any bot's picture, including a disabled or retired one's. Errors: "
     "UNAUTHENTICATED, NOT_FOUND, PERMISSION_DENIED, UNAVAILABLE. Retry: idempotent.",
     New<api::RemoveOrgBotAvatarRequest>, New<api::RemoveOrgBotAvatarResult>},
    {"SetOrgMemberRole", "PUT", "/identity/v1/orgs/:slug/members/:username/role",
     "org role", "", "", "write", "", false,
     "The Owner makes a member an Admin or a Member (the Owner's own role changes only by transfer). "
     "Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, "
     "COMMAND_REUSED.",
     New<api::SetOrgMemberRoleRequest>, New<api::SetOrgMemberRoleResult>},
    {"TransferOrgOwnership", "POST", "/identity/v1/orgs/:slug/owner",
     "org transfer", "", "", "write", "the organization's ownership passes to another member", false,
     "The Owner makes another member the Owner and becomes an Admin, in one step; refused when that "
     "member already owns the maximum number of organizations. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, "
     "COMMAND_REUSED.",
     New<api::TransferOrgOwnershipRequest>, New<api::TransferOrgOwnershipResult>},
    {"FindInvitees", "GET", "/identity/v1/orgs/:slug/invitees",
     "org find", "", "", "read", "", false,
     "The Owner or an Admin finds accounts to invite by part of a handle or display name, or a whole "
     "e-mail address: at most 20 enabled accounts, each marked member or invited, never showing an "
     "e-mail address; rate-bounded. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, "
     "PERMISSION_DENIED, RESOURCE_EXHAUSTED.",
     New<api::FindInviteesRequest>, New<api::FindInviteesResult>},
    {"InviteOrgMember", "POST", "/identity/v1/orgs/:slug/invitations",
     "org invite", "", "", "write", "", false,
     "Invites an existing account (the Owner as Member or Admin, an Admin as Member); bounded by "
     "invitation rates, the member limit and the pending-invitation limit. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, ALREADY_EXISTS, RESOURCE_EXHAUSTED, "
     "COMMAND_REUSED. Retry: inviting again refreshes the role and the expiry.",
     New<api::InviteOrgMemberRequest>, New<api::InviteOrgMemberResult>},
    {"ListOrgInvitations", "GET", "/identity/v1/orgs/:slug/invitations",
     "org invitations", "", "", "read", "", false,
     "The organization's pending invitations, for its Owner and Admins. Errors: UNAUTHENTICATED, "
     "NOT_FOUND, PERMISSION_DENIED.",
     New<api::ListOrgInvitationsRequest>, New<api::ListOrgInvitationsResult>},
    {"RevokeOrgInvitation", "DELETE", "/identity/v1/orgs/:slug/invitations/:username",
     "org revoke", "", "", "write", "", false,
     "Ends a pending invitation (the Owner any, an Admin a Member's). Errors: UNAUTHENTICATED, "
     "NOT_FOUND, PERMISSION_DENIED. Retry: a retry is refused with NOT_FOUND.",
     New<api::RevokeOrgInvitationRequest>, New<api::RevokeOrgInvitationResult>},
    {"ListMyInvitations", "GET", "/identity/v1/invitations",
     "invitation list", "", "", "read", "", false,
     "The caller's pending invitations. Errors: UNAUTHENTICATED.",
     New<api::ListMyInvitationsRequest>, New<api::ListMyInvitationsResult>},
    {"AcceptInvitation", "POST", "/identity/v1/invitations/:slug/accept",
     "invitation accept", "", "", "write", "", false,
     "The caller joins with the invitation's role and the invitation ends, in one step; at the member "
     "limit the invitation waits. Errors: UNAUTHENTICATED, NOT_FOUND, RESOURCE_EXHAUSTED. Retry: "
     "accepting again once a member answers the membership.",
     New<api::AcceptInvitationRequest>, New<api::AcceptInvitationResult>},
    {"DeclineInvitation", "POST", "/identity/v1/invitations/:slug/decline",
     "invitation decline", "", "", "write", "", false,
     "The caller turns an invitation down and it ends. Errors: UNAUTHENTICATED, NOT_FOUND. Retry: a "
     "retry is refused with NOT_FOUND.",
     New<api::DeclineInvitationRequest>, New<api::DeclineInvitationResult>},
};

}  // namespace

// Sole way out for the table, which has internal linkage. It is passed as a template argument, so
// it must have static storage; an ordinary local array in this function would not be accepted. The
// string equals the first path segment of the rows above, as in /identity/v1/me, so renaming the
// service means changing both. In those rows, agents-never is true for DeleteMyAccount and
// ResetPassword alone, and a danger text does not imply it: DissolveOrg has the text with the flag
// false. RemoveSecondFactor reuses ListSecondFactorsResult, so changing that record changes two
// operations.
ServiceRows identityRows() { return packedRows<kIdentityRows>("identity"); }

}  // namespace routes::internal
