// The webhooks service: webhooks, their rules and deliveries, outside accounts and connections,
// outside items and events, feedback.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/webhooks.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Declares the webhook endpoints and the GitHub connection flows, which are chains of calls.
// StartConnection leads to ContinueConnection and then ConnectInstallation, while
// RequestConnection takes the same hops but ends in CreateConnectionRequest, whose result waits
// for DecideConnectionRequest. States are spent once, so a chain cannot be resumed by repeating an
// earlier step. FinishOwnInstall may cut the chain short, and otherwise leaves the state unspent
// for the signed-in flow. Landing-page calls have empty CLI words. DeleteWebhook alone fills the
// danger column, although other rows, such as ConvertWebhookToApp, also describe effects that
// cannot be reversed.
constexpr Row kWebhooksRows[] = {
    {"CreateWebhook", "POST", "/webhooks/v1/webhooks",
     "webhook create", "", "", "write", "", false,
     "Creates a webhook of a Project, within the webhook limit (it also answers the errors shared by the "
     "webhook operations); its credential is never returned, not even once; an App webhook (GitHub App "
     "source) is created with one enabled starting rule: every event, every bound repository, named "
     "logins on, the actor left out. Errors: ALREADY_EXISTS, INVALID_ARGUMENT, FAILED_PRECONDITION, "
     "RESOURCE_EXHAUSTED.",
     New<api::CreateWebhookRequest>, New<api::WebhookMutationResult>},
    {"ListWebhooks", "GET", "/webhooks/v1/webhooks",
     "webhook list", "", "", "read", "", false,
     "Lists the webhooks of a scope the caller manages, showing of credentials only role, slot and time. "
     "Errors: INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, UNAUTHENTICATED.",
     New<api::ListWebhooksRequest>, New<api::ListWebhooksResult>},
    {"GetWebhook", "GET", "/webhooks/v1/webhooks/:id",
     "webhook view", "", "", "read", "", false,
     "Reads one webhook. Errors: INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, "
     "UNAUTHENTICATED.",
     New<api::GetWebhookRequest>, New<api::GetWebhookResult>},
    {"SetWebhookState", "POST", "/webhooks/v1/webhooks/:id/state",
     "webhook state", "", "", "write", "", false,
     "Enables or disables a webhook (a second enabled App webhook of the same Project and registration "
     "is refused), against its version. Errors: INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, "
     "FAILED_PRECONDITION, UNAUTHENTICATED, VERSION_CONFLICT, COMMAND_REUSED.",
     New<api::SetWebhookStateRequest>, New<api::WebhookMutationResult>},
    {"DeleteWebhook", "DELETE", "/webhooks/v1/webhooks/:id",
     "webhook delete", "", "", "write",
     "the webhook stops at once with its rules and credentials; it cannot be undone", false,
     "Puts a webhook in the bin: nothing is received or sent any more, it leaves every list and stops "
     "counting toward the limit; the operator may restore it until its purge; the command-line tool asks "
     "first. Errors: NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, VERSION_CONFLICT, "
     "COMMAND_REUSED, UNAUTHENTICATED.",
     New<api::DeleteWebhookRequest>, New<api::DeleteWebhookResult>},
    {"RotateWebhookSecret", "POST", "/webhooks/v1/webhooks/:id/secrets",
     "webhook rotate", "", "", "write", "", false,
     "Rotates a webhook's credential in one of two slots; retiring the last required credential is "
     "refused; an App webhook has none; outbound signing uses slot 2 before slot 1, and both generations "
     "verify while one is being retired. Errors: FAILED_PRECONDITION, INVALID_ARGUMENT, NOT_FOUND, "
     "PERMISSION_DENIED, UNAUTHENTICATED, COMMAND_REUSED.",
     New<api::RotateWebhookSecretRequest>, New<api::WebhookMutationResult>},
    {"ConvertWebhookToApp", "POST", "/webhooks/v1/webhooks/:id/convert",
     "webhook convert", "", "", "write", "", false,
     "Turns a manual inbound GitHub webhook into an App webhook of the Project owner's connection: its "
     "address stops working at once, its id, rules and open cards stay; not reversible. Errors: "
     "FAILED_PRECONDITION, INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, UNAUTHENTICATED, "
     "VERSION_CONFLICT, COMMAND_REUSED.",
     New<api::ConvertWebhookToAppRequest>, New<api::WebhookMutationResult>},
    {"GetWebhookCoverage", "GET", "/webhooks/v1/webhooks/:id/coverage",
     "webhook coverage", "", "", "read", "", false,
     "Which connection covers each repository that the Project binds, and whether the Project's owner "
     "changed. Errors: INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, "
     "UNAUTHENTICATED.",
     New<api::GetWebhookCoverageRequest>, New<api::GetWebhookCoverageResult>},
    {"CountGroupRules", "GET", "/webhooks/v1/groups/:chat/rules",
     "webhook group-rules", "", "", "read", "", false,
     "Counts the enabled rules of an organization's Projects' enabled inbound webhooks that post to a "
     "group through one of its bots (naming it, or naming none while it is the default bot), counts "
     "only; user interfaces ask it before taking a bot out of a group. Errors: INVALID_ARGUMENT, "
     "PERMISSION_DENIED, UNAUTHENTICATED, UNAVAILABLE.",
     New<api::CountGroupRulesRequest>, New<api::CountGroupRulesResult>},
    {"SetWebhookRules", "POST", "/webhooks/v1/webhooks/:id/rules",
     "webhook rules", "", "", "write", "", false,
     "Replaces a webhook's rules whole (at most 50; up to 32 further events and 32 further repositories "
     "each), kept in the order given: the first rule matching an event chooses a group's bot. Errors: "
     "INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, UNAUTHENTICATED, "
     "COMMAND_REUSED, UNAVAILABLE.",
     New<api::SetWebhookRulesRequest>, New<api::WebhookMutationResult>},
    {"SetWebhookSubscriptions", "POST", "/webhooks/v1/webhooks/:id/subscriptions",
     "webhook subscriptions", "", "", "write", "", false,
     "Replaces a webhook's subscriptions whole (at most 50). Errors: INVALID_ARGUMENT, NOT_FOUND, "
     "PERMISSION_DENIED, FAILED_PRECONDITION, UNAUTHENTICATED, COMMAND_REUSED.",
     New<api::SetWebhookSubscriptionsRequest>, New<api::WebhookMutationResult>},
    {"ListWebhookDeliveries", "GET", "/webhooks/v1/webhooks/:id/deliveries",
     "webhook deliveries", "", "", "read", "", false,
     "A webhook's deliveries: metadata and whether each may be replayed, never the payload. Errors: "
     "INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION, UNAUTHENTICATED.",
     New<api::ListWebhookDeliveriesRequest>, New<api::ListWebhookDeliveriesResult>},
    {"ReplayWebhookDelivery", "POST", "/webhooks/v1/webhooks/:id/deliveries/:delivery/replay",
     "webhook replay", "", "", "write", "", false,
     "Queues an eligible delivery again. Errors: FAILED_PRECONDITION, INVALID_ARGUMENT, NOT_FOUND, "
     "PERMISSION_DENIED, UNAUTHENTICATED, COMMAND_REUSED. Retry: a retry with the same command id "
     "answers the first receipt and never queues again.",
     New<api::ReplayWebhookDeliveryRequest>, New<api::ReplayWebhookDeliveryResult>},
    {"StartExternalAuth", "POST", "/webhooks/v1/oauth/start",
     "auth connect", "", "", "write", "", false,
     "Begins connecting the caller's account to GitHub: keeps a one-use state and a PKCE verifier for "
     "ten minutes, and no token anywhere, and answers the address to open. Errors: INVALID_ARGUMENT, "
     "FAILED_PRECONDITION, UNAUTHENTICATED, UNAVAILABLE.",
     New<api::StartExternalAuthRequest>, New<api::StartExternalAuthResult>},
    {"CompleteExternalAuth", "POST", "/webhooks/v1/oauth/complete",
     "", "", "", "write", "", false,
     "The landing page's call: exchanges the code and records the verified GitHub identity for the "
     "caller, using the token once and dropping it. Errors: INVALID_ARGUMENT, RESOURCE_EXHAUSTED, "
     "FAILED_PRECONDITION, UNAUTHENTICATED, UNAVAILABLE. Retry: a state is spent once.",
     New<api::CompleteExternalAuthRequest>, New<api::CompleteExternalAuthResult>},
    {"StartConnection", "POST", "/webhooks/v1/connections/start",
     "webhook connect", "", "", "write", "", false,
     "Begins connecting a GitHub App installation for an organization or the caller: keeps two one-use "
     "states for ten minutes and answers the install and authorize addresses. Errors: INVALID_ARGUMENT, "
     "PERMISSION_DENIED, FAILED_PRECONDITION, UNAUTHENTICATED, UNAVAILABLE.",
     New<api::StartConnectionRequest>, New<api::StartExternalAuthResult>},
    {"ContinueConnection", "POST", "/webhooks/v1/connections/continue",
     "", "", "", "write", "", false,
     "The landing page's call after an install: turns the install's state and installation id into the "
     "second hop's address. Errors: INVALID_ARGUMENT, PERMISSION_DENIED, UNAUTHENTICATED, UNAVAILABLE. "
     "Retry: a state is spent once.",
     New<api::ContinueConnectionRequest>, New<api::ContinueConnectionResult>},
    {"ConnectInstallation", "POST", "/webhooks/v1/connections/connect",
     "", "", "", "write", "", false,
     "The landing page's call that connects the chosen installation after proving both sides; the held "
     "user token is dropped on every outcome. Errors: ALREADY_EXISTS, PERMISSION_DENIED, "
     "FAILED_PRECONDITION, INVALID_ARGUMENT, UNAUTHENTICATED, UNAVAILABLE. Retry: a state is spent once.",
     New<api::ConnectInstallationRequest>, New<api::ConnectionView>},
    {"ConnectOwnInstallation", "POST", "/webhooks/v1/connections/own",
     "webhook connect-mine", "", "", "write", "", false,
     "Connects the App's installation on the caller's own GitHub account without a GitHub hop, when the "
     "installation found with the App's key belongs to the caller's verified GitHub id; with none the "
     "answer carries no connection and the page goes on to GitHub's install page; at most 3 a minute. "
     "Errors: ALREADY_EXISTS, PERMISSION_DENIED, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, "
     "UNAUTHENTICATED, UNAVAILABLE.",
     New<api::ConnectOwnInstallationRequest>, New<api::ConnectOwnInstallationResult>},
    {"FinishOwnInstall", "POST", "/webhooks/v1/connections/finish",
     "", "", "", "write", "", false,
     "The landing page's first call after GitHub's install page, without a platform session: when the "
     "state is a person's own connect and the installation belongs to that person's verified GitHub id, "
     "connects it (or finds it connected) and spends the state; any other case answers no connection and "
     "leaves the state for the signed-in flow. Errors: INVALID_ARGUMENT, ALREADY_EXISTS, "
     "PERMISSION_DENIED, FAILED_PRECONDITION, UNAVAILABLE.",
     New<api::FinishOwnInstallRequest>, New<api::FinishOwnInstallResult>},
    {"ListConnections", "GET", "/webhooks/v1/connections",
     "webhook connections", "", "", "read", "", false,
     "The connections the caller may see (an organization's for its Owner or Admins, or the caller's "
     "own), with state, coverage, permissions and who proved them; empty while the public base address "
     "is not set. Errors: PERMISSION_DENIED, UNAUTHENTICATED, UNAVAILABLE.",
     New<api::ListConnectionsRequest>, New<api::ListConnectionsResult>},
    {"ListGitHubRepositories", "GET", "/webhooks/v1/connections/repositories",
     "webhook repos", "", "", "read", "", false,
     "The repositories that the caller's (or an organization's) active connections cover, names only, "
     "filtered by a query, read from the stored coverage without asking GitHub. Errors: "
     "INVALID_ARGUMENT, PERMISSION_DENIED, UNAUTHENTICATED, UNAVAILABLE.",
     New<api::ListGitHubRepositoriesRequest>, New<api::ListGitHubRepositoriesResult>},
    {"DisconnectConnection", "DELETE", "/webhooks/v1/connections/:id",
     "webhook disconnect", "", "", "write", "", false,
     "Ends a connection (it lapses and delivers nothing more); the command-line tool asks first. Errors: "
     "NOT_FOUND, UNAUTHENTICATED, UNAVAILABLE. Retry: idempotent.",
     New<api::DisconnectConnectionRequest>, New<api::DisconnectConnectionResult>},
    {"RequestConnection", "POST", "/webhooks/v1/connection-requests/start",
     "webhook request", "", "", "write", "", false,
     "A plain member begins a request that an installation be connected to the organization: the same "
     "two hops as StartConnection, then CreateConnectionRequest. Errors: INVALID_ARGUMENT, "
     "PERMISSION_DENIED, FAILED_PRECONDITION, UNAUTHENTICATED, UNAVAILABLE.",
     New<api::RequestConnectionRequest>, New<api::StartExternalAuthResult>},
    {"CreateConnectionRequest", "POST", "/webhooks/v1/connection-requests",
     "", "", "", "write", "", false,
     "The landing page's call that stores a connection request after proving GitHub's side and checking "
     "the caps, the day's limit, the cooldown and the mute; the held user token is dropped on every "
     "outcome. Errors: ALREADY_EXISTS, PERMISSION_DENIED, RESOURCE_EXHAUSTED, FAILED_PRECONDITION, "
     "INVALID_ARGUMENT, UNAUTHENTICATED, UNAVAILABLE.",
     New<api::CreateConnectionRequestRequest>, New<api::ConnectionRequestView>},
    {"ListConnectionRequests", "GET", "/webhooks/v1/connection-requests",
     "webhook requests", "", "", "read", "", false,
     "An organization's connection requests for its Owner or Admins (pending first, with the pending "
     "count and who is muted), or the caller's own; a pending one past its time reads as expired. "
     "Errors: PERMISSION_DENIED, UNAUTHENTICATED, UNAVAILABLE.",
     New<api::ListConnectionRequestsRequest>, New<api::ListConnectionRequestsResult>},
    {"GetConnectionRequest", "GET", "/webhooks/v1/connection-requests/:id",
     "", "", "", "read", "", false,
     "The page on which an Owner or Admin decides a request, read afresh from GitHub at each call with a "
     "digest of what it shows; an ended request shows what was kept, without a digest. Errors: "
     "NOT_FOUND, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, UNAUTHENTICATED, UNAVAILABLE.",
     New<api::GetConnectionRequestRequest>, New<api::ConnectionRequestPage>},
    {"DecideConnectionRequest", "POST", "/webhooks/v1/connection-requests/:id/decide",
     "webhook decide", "", "", "write", "", false,
     "Approves (with the page's digest) or denies a request; approving checks the decider, the request, "
     "the requester, GitHub's proof and the digest again before one transaction; two approvals at once "
     "make one connection; the command-line tool asks first. Errors: NOT_FOUND, INVALID_ARGUMENT, "
     "FAILED_PRECONDITION, ALREADY_EXISTS, UNAUTHENTICATED, UNAVAILABLE.",
     New<api::DecideConnectionRequestRequest>, New<api::ConnectionRequestView>},
    {"CancelConnectionRequest", "POST", "/webhooks/v1/connection-requests/:id/cancel",
     "webhook cancel", "", "", "write", "", false,
     "The requester withdraws their own pending request. Errors: NOT_FOUND, FAILED_PRECONDITION, "
     "UNAUTHENTICATED, UNAVAILABLE. Retry: idempotent.",
     New<api::CancelConnectionRequestRequest>, New<api::ConnectionRequestView>},
    {"SetRequesterMuted", "POST", "/webhooks/v1/connection-requests/muted",
     "", "", "", "write", "", false,
     "An Owner or Admin stops (or resumes) hearing connection requests from one person; muting also "
     "denies what that person has waiting. Errors: PERMISSION_DENIED, INVALID_ARGUMENT, "
     "FAILED_PRECONDITION, UNAUTHENTICATED, UNAVAILABLE. Retry: idempotent.",
     New<api::SetRequesterMutedRequest>, New<api::SetRequesterMutedResult>},
    {"ListExternalAuthProviders", "GET", "/webhooks/v1/oauth/providers",
     "", "", "", "read", "", false,
     "Which outside providers a person can connect now; empty when the feature is off. Errors: "
     "UNAUTHENTICATED.",
     New<api::ListExternalAuthProvidersRequest>, New<api::ListExternalAuthProvidersResult>},
    {"GetGitHubItem", "GET", "/webhooks/v1/projects/:project/github-item",
     "project github", "", "", "read", "", false,
     "What the GitHub App's events last said of an issue or pull request of a repository the Project "
     "binds (state, head commit checks, review); nothing asks GitHub for the state, but a private "
     "repository's item is shown only to one whom GitHub says can read it. Errors: UNAUTHENTICATED, "
     "NOT_FOUND, INVALID_ARGUMENT, UNAVAILABLE.",
     New<api::GetGitHubItemRequest>, New<api::GetGitHubItemResult>},
    {"ListObjectEvents", "GET", "/webhooks/v1/objects/events",
     "webhook object-events", "", "", "read", "", false,
     "An outside object's events after a version that reached the caller's inbox, oldest first; an "
     "object the caller was never told of is not admitted to exist. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, NOT_FOUND.",
     New<api::ListObjectEventsRequest>, New<api::ListObjectEventsResult>},
    {"SubmitFeedback", "POST", "/webhooks/v1/feedback",
     "", "", "", "write", "", false,
     "A person's feedback from the workbench, sent as an outbound feedback event to every enabled "
     "outbound webhook of the configured feedback Project that subscribes to it, with pictures within "
     "the configured bounds and an hourly limit; nothing else is kept but the queued deliveries and the "
     "command's answer. Errors: UNAUTHENTICATED, PERMISSION_DENIED, INVALID_ARGUMENT, "
     "FAILED_PRECONDITION, RESOURCE_EXHAUSTED, COMMAND_REUSED, UNAVAILABLE.",
     New<api::SubmitFeedbackRequest>, New<api::SubmitFeedbackResult>},
    {"GetFeedbackState", "GET", "/webhooks/v1/feedback",
     "", "", "", "read", "", false,
     "Whether the caller can submit feedback now, and the bounds a submission is held to. Errors: "
     "UNAUTHENTICATED, UNAVAILABLE.",
     New<api::GetFeedbackStateRequest>, New<api::GetFeedbackStateResult>},
};

}  // namespace

// Rows may share a path when their methods differ, so a new row must be checked against both. For
// example, GET /webhooks/v1/connections/repositories stands beside DELETE
// /webhooks/v1/connections/:id without a clash, but a GET row on that :id path would also fit
// "repositories" as an id. The same care applies to a POST on
// /webhooks/v1/connection-requests/:id, which would overlap "start" and "muted". Within a row,
// neighbouring string literals join into one doc text, so a comma dropped between two columns
// would merge them and shift the later ones.
ServiceRows webhooksRows() { return packedRows<kWebhooksRows>("webhooks"); }

}  // namespace routes::internal
