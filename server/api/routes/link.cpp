// The link service: this host's link to an account: sign-in, sign-out, profile, other owners' data,
// device revocation and reconnection.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/identity.h"
#include "api/data/link.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Declares the endpoints by which a host is signed in, signed out and managed, as constant rows
// published by linkRows(). Home splits them: RevokeAccountDevice and ReconnectDevice say
// "account", the rest "local". Several rows stand in front of an identity operation, and three
// return that operation's own result record: SendResetCode gives SendPasswordResetCodeResult,
// StartSignInFactor gives StartSecondFactorResult and SendSignInFactorCode gives
// SendSignInCodeResult. That is why the identity data header is included too. Their request
// records are separate, so a new result field shows in both services while a new request field
// does not.
constexpr Row kLinkRows[] = {
    {"GetAccountStatus", "GET", "/link/v1/status",
     "auth status", "local", "", "read", "", false,
     "Which account this host is signed in to, if any. Errors: none beyond transport.",
     New<api::GetAccountStatusRequest>, New<api::GetAccountStatusResult>},
    {"SignIn", "POST", "/link/v1/sign-in",
     "auth login", "local", "", "write", "", false,
     "Signs this host in to an account on a server (with the create option it signs up, with a mailed "
     "code where the server proves e-mail addresses; with a reset code it sets a new password); "
     "switching to another owner than the running one is refused with a switch cost while a session is "
     "busy or waiting on the person, or while work done signed out is unsent, unless the request allows "
     "it; signing in as another owner restarts the host into that owner's store after the answer; the "
     "receipt keeps only the request's hash. Errors: INVALID_ARGUMENT, UNAUTHENTICATED, "
     "PERMISSION_DENIED, ALREADY_EXISTS, UNAVAILABLE, COMMAND_REUSED, RESOURCE_EXHAUSTED, "
     "FAILED_PRECONDITION.",
     New<api::SignInRequest>, New<api::SignInResult>},
    {"SendEmailCode", "POST", "/link/v1/email-code",
     "auth email-code", "local", "", "write", "", false,
     "Has the server that a sign-up would reach mail the e-mail proof code that SignIn with create "
     "needs; nothing is kept on the host. Errors: as the server's SendSignUpCode: INVALID_ARGUMENT, "
     "ALREADY_EXISTS, PERMISSION_DENIED, RESOURCE_EXHAUSTED, FAILED_PRECONDITION, UNAVAILABLE.",
     New<api::SendEmailCodeRequest>, New<api::SendEmailCodeResult>},
    {"SendResetCode", "POST", "/link/v1/reset-code",
     "auth reset-code", "local", "", "write", "", false,
     "Has the server mail the code that resets a forgotten password, which SignIn then takes; nothing is "
     "kept on the host. Errors: as the server's SendPasswordResetCode: INVALID_ARGUMENT, "
     "RESOURCE_EXHAUSTED, FAILED_PRECONDITION, UNAVAILABLE.",
     New<api::SendResetCodeRequest>, New<api::SendPasswordResetCodeResult>},
    {"StartSignInFactor", "POST", "/link/v1/sign-in/factor",
     "auth signin-factor", "local", "", "write", "", false,
     "A sign-in's second step before any account is signed in: the server's StartSecondFactor for the "
     "challenge that SignIn answered. Errors: as the server's StartSecondFactor: INVALID_ARGUMENT, "
     "UNAUTHENTICATED, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, UNAVAILABLE.",
     New<api::StartSignInFactorRequest>, New<api::StartSecondFactorResult>},
    {"SendSignInFactorCode", "POST", "/link/v1/sign-in/factor-code",
     "auth signin-code", "local", "", "write", "", false,
     "A sign-in's second step: the server's SendSignInCode for the challenge that SignIn answered. "
     "Errors: as the server's SendSignInCode: UNAUTHENTICATED, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, "
     "UNAVAILABLE.",
     New<api::SendSignInFactorCodeRequest>, New<api::SendSignInCodeResult>},
    {"UpdateProfile", "PATCH", "/link/v1/profile",
     "auth profile", "local", "", "write", "", false,
     "Changes the signed-in person's display name, username or pronouns on the server. Errors: "
     "FAILED_PRECONDITION, INVALID_ARGUMENT, ALREADY_EXISTS, UNAVAILABLE, COMMAND_REUSED.",
     New<api::UpdateProfileRequest>, New<api::UpdateProfileResult>},
    {"SignOut", "POST", "/link/v1/sign-out",
     "auth logout", "local", "", "write", "", false,
     "Signs this host out (refused with a switch cost while a session is busy or waiting on the person, "
     "unless allowed); the host restarts into the signed-out store; it signs out locally even when the "
     "server cannot be reached; signed out already is no change. Errors: COMMAND_REUSED, "
     "FAILED_PRECONDITION.",
     New<api::SignOutRequest>, New<api::SignOutResult>},
    {"RemoveOwnerData", "POST", "/link/v1/owners/:owner/remove",
     "auth forget", "local", "", "write", "that account's sessions and data on this device are gone", false,
     "Removes another account's Sessions and data from this device (never the running owner's; unsent "
     "work must be confirmed first). Errors: NOT_FOUND, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::RemoveOwnerDataRequest>, New<api::RemoveOwnerDataResult>},
    {"RevokeAccountDevice", "POST", "/link/v1/devices/:id/revoke",
     "device revoke", "account", "", "write", "the device is signed out and must be signed in again", false,
     "Revokes one of the account's devices, this one included (which signs this host out at once); a "
     "command whose answer was lost is never sent again; the host passes it to the server. Errors: "
     "FAILED_PRECONDITION, NOT_FOUND, UNAUTHENTICATED, UNAVAILABLE, COMMAND_REUSED.",
     New<api::RevokeAccountDeviceRequest>, New<api::RevokeAccountDeviceResult>},
    {"ReconnectDevice", "POST", "/link/v1/device/reconnect",
     "device reconnect", "account", "", "write", "", false,
     "Reconnects this host after another device disconnected it; the host passes it to the server. "
     "Errors: FAILED_PRECONDITION, UNAUTHENTICATED, UNAVAILABLE.",
     New<api::ReconnectDeviceRequest>, New<api::ReconnectDeviceResult>},
};

}  // namespace

// Publishes the link table under the name that also starts its paths, as in /link/v1/status. The
// array is a template argument and so needs static storage, which its namespace-scope constexpr
// declaration gives it. GetAccountStatus is the one "read" row; a new row that changes state
// should carry "write" as the others do. RemoveOwnerData and RevokeAccountDevice alone carry a
// danger text, and no row sets agents-never, so a row that needs either must fill its own column,
// as nothing here supplies a default.
ServiceRows linkRows() { return packedRows<kLinkRows>("link"); }

}  // namespace routes::internal
