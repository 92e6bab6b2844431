// The devices service: the account's devices: registration, revocation, presence, the device link, the
// secretary's whereabouts, reports, deliveries and device calls, the device tree.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/devices.h"
#include "api/data/feed.h"
#include "api/data/setting.h"
#include "api/data/voice.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Values are matched by position, so home and copy, both plain string literals, are told apart
// only by their place, and an unused one must stay as "". Doc pieces have no comma between them
// because adjacent literals join into one string; each piece therefore carries its own trailing
// space. New<...> is named without a call, so the row holds a factory, not an object.
// DisconnectDevice and ReconnectDevice share ControlDeviceRequest and ControlDeviceResult, so
// changing either type reaches both routes. For StreamFeed and Link the result type is a single
// event of the stream, FeedFrame or LinkEvent, not a whole answer.
constexpr Row kDevicesRows[] = {
    {"RegisterDevice", "POST", "/devices/v1/devices",
     "", "", "", "write", "", false,
     "Registers a device with the account (the same device again answers its registration); refused for "
     "a device bound to another account, a revoked device, or an account at its maximum number of active "
     "devices. Errors: INVALID_ARGUMENT, UNAUTHENTICATED, ALREADY_EXISTS, FAILED_PRECONDITION, "
     "RESOURCE_EXHAUSTED.",
     New<api::RegisterDeviceRequest>, New<api::RegisterDeviceResult>},
    {"ListDevices", "GET", "/devices/v1/devices",
     "device list", "", "", "read", "", false,
     "The account's devices. Errors: UNAUTHENTICATED.",
     New<api::ListDevicesRequest>, New<api::ListDevicesResult>},
    {"RevokeDevice", "POST", "/devices/v1/devices/:id/revoke",
     "", "", "", "write", "the device is signed out and must be signed in again", false,
     "Revokes one of the account's devices. Errors: UNAUTHENTICATED, NOT_FOUND. Retry: again is no "
     "change.",
     New<api::RevokeDeviceRequest>, New<api::RevokeDeviceResult>},
    {"RemoveDevice", "POST", "/devices/v1/devices/:id/remove",
     "device remove", "", "", "write", "the device and what the server keeps of it are gone", false,
     "Takes a revoked device off the account's list, whether its revocation is still pending or not "
     "(registering it again lists it again); an active device must be revoked first. Errors: "
     "UNAUTHENTICATED, NOT_FOUND, FAILED_PRECONDITION. On a host: only a revoked device can be removed.",
     New<api::RemoveDeviceRequest>, New<api::RemoveDeviceResult>},
    {"DisconnectDevice", "POST", "/devices/v1/devices/:id/disconnect",
     "device disconnect", "", "", "write", "", false,
     "Disconnects one of the caller's devices (only the device's own account). Errors: UNAUTHENTICATED, "
     "NOT_FOUND, FAILED_PRECONDITION. Retry: again is no change. On a host: the device itself is refused "
     "(sign out there, or disconnect it from another device).",
     New<api::ControlDeviceRequest>, New<api::ControlDeviceResult>},
    {"ReconnectDevice", "POST", "/devices/v1/devices/:id/reconnect",
     "", "", "", "write", "", false,
     "Undoes a disconnect; the device sends it itself when its person reconnects it there. Errors: "
     "UNAUTHENTICATED, NOT_FOUND, PERMISSION_DENIED, FAILED_PRECONDITION.",
     New<api::ControlDeviceRequest>, New<api::ControlDeviceResult>},
    {"StreamFeed", "GET", "/devices/v1/feed",
     "", "", "", "read", "", false,
     "A viewer's devices feed (for a page with no host of its own) as an event stream of FeedFrame "
     "events named \"feed\" and heartbeats: the account's tree and hints on the Sessions it has open; "
     "naming a device here is refused, since a device's own feed travels in its link. Errors: "
     "UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION.",
     New<api::StreamFeedRequest>, New<api::FeedFrame>},
    {"Link", "GET", "/devices/v1/link",
     "", "", "", "read", "", false,
     "The device's link: one event stream of LinkEvent that carries the named channels (chat, flow, "
     "memory, project, session, voice, devices) each from its cursor, plus the viewer channel for the "
     "Sessions open, with a \"ping\" at each heartbeat interval; holding it is the device's presence, a "
     "revocation or disconnect ends it at once; without a device it is a viewer's link for a page, which "
     "moves no presence and ends with its login. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, "
     "FAILED_PRECONDITION.",
     New<api::LinkRequest>, New<api::LinkEvent>},
    {"ChangeLink", "POST", "/devices/v1/devices/:id/link",
     "", "", "", "write", "", false,
     "Changes a channel of a device's open link (the viewer channel's Sessions, or a channel started "
     "from its cursor or ended). Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND. Retry: again is "
     "no change.",
     New<api::ChangeLinkRequest>, New<api::ChangeLinkResult>},
    {"ChangeViewerLink", "POST", "/devices/v1/link/:link",
     "", "", "", "write", "", false,
     "Changes a channel of the caller's viewer link named by its id, as a page opens and closes "
     "Sessions. Errors: UNAUTHENTICATED, INVALID_ARGUMENT. Retry: again is no change.",
     New<api::ChangeViewerLinkRequest>, New<api::ChangeLinkResult>},
    {"ListPresence", "GET", "/devices/v1/orgs/:org/presence",
     "org presence", "", "", "read", "", false,
     "A member lists the presence of an organization's members, all or those named. Errors: "
     "UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND.",
     New<api::ListPresenceRequest>, New<api::ListPresenceResult>},
    {"ReportSecretary", "POST", "/devices/v1/devices/:id/secretary",
     "", "", "", "write", "", false,
     "A device reports its secretary's state (off, unavailable with a reason, idle or busy); members of "
     "the account's organizations get a \"presence\" record in their devices feeds when it changes; what "
     "the secretary holds is stored only when the device hosts the account's secretary. Errors: "
     "UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION.",
     New<api::ReportSecretaryRequest>, New<api::ReportSecretaryResult>},
    {"GetAccountSecretary", "GET", "/devices/v1/me/secretary",
     "", "", "", "read", "", false,
     "The account's secretary as the server knows it: the device hosting it, whether that device is "
     "online, the secretary's state and conversation as that device reported them, and what the "
     "secretary holds. Errors: UNAUTHENTICATED.",
     New<api::GetAccountSecretaryRequest>, New<api::GetAccountSecretaryResult>},
    {"DiscardAccountSecretaryDraft", "POST", "/devices/v1/me/secretary/drafts/discard",
     "", "", "", "write", "", false,
     "Discards a draft of the person's secretary from another device or the server's page, through a "
     "call to the device hosting the secretary. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, "
     "FAILED_PRECONDITION, UNAVAILABLE. Retry: the same command id answers the same, and a draft already "
     "gone is no change.",
     New<api::DiscardAccountSecretaryDraftRequest>, New<api::DiscardAccountSecretaryDraftResult>},
    {"ReportUpdate", "POST", "/devices/v1/devices/:id/updates",
     "", "", "", "write", "", false,
     "A device reports, as numbers only, how an update of its platform software went; the operator's "
     "console sums these. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION. "
     "Retry: one report per release and device, again replaces it.",
     New<api::ReportUpdateRequest>, New<api::ReportUpdateResult>},
    {"ReportDeviceChecks", "POST", "/devices/v1/devices/:id/checks",
     "", "", "", "write", "", false,
     "A device's host reports all its start-up checks as they stand (at most 32, names up to 64 "
     "characters); a failing check is told to the account once per version in the inbox's activity, and "
     "marked done once it holds. Errors: UNAUTHENTICATED, INVALID_ARGUMENT, NOT_FOUND, "
     "FAILED_PRECONDITION.",
     New<api::ReportDeviceChecksRequest>, New<api::ReportDeviceChecksResult>},
    {"ReceivedDelivery", "POST", "/devices/v1/devices/:id/deliveries/:delivery/received",
     "", "", "", "write", "", false,
     "A device acknowledges a delivery, which is then removed. Errors: UNAUTHENTICATED, NOT_FOUND. "
     "Retry: idempotent.",
     New<api::ReceivedDeliveryRequest>, New<api::ReceivedDeliveryResult>},
    {"AnswerDeviceCall", "POST", "/devices/v1/devices/:id/calls/:call/answer",
     "", "", "", "write", "", false,
     "A device posts the one answer to a device call it was put (an answer it was unable to give comes "
     "as its error). Errors: UNAUTHENTICATED, NOT_FOUND, INVALID_ARGUMENT. Retry: idempotent until the "
     "call's deadline, after which it is NOT_FOUND.",
     New<api::AnswerDeviceCallRequest>, New<api::AnswerDeviceCallResult>},
    {"ListTree", "GET", "/devices/v1/tree",
     "device tree", "", "devices.device", "read", "", false,
     "The account's tree: every active device with its Sessions as last uploaded, by name. Errors: "
     "UNAUTHENTICATED.",
     New<api::ListTreeRequest>, New<api::ListTreeResult>},
    {"ListAccountSettings", "GET", "/devices/v1/me/settings",
     "", "", "", "read", "", false,
     "The caller's account settings that the devices module declares (presence, devices and secretary "
     "settings). Errors: UNAUTHENTICATED.",
     New<api::ListAccountSettingsRequest>, New<api::ListAccountSettingsResult>},
    {"SetAccountSetting", "PUT", "/devices/v1/me/settings/:name",
     "", "", "", "write", "", false,
     "Sets one of the caller's account settings of the devices module. Errors: UNAUTHENTICATED, "
     "NOT_FOUND, INVALID_ARGUMENT.",
     New<api::SetAccountSettingRequest>, New<api::AccountSettingResult>},
    {"ResetAccountSetting", "DELETE", "/devices/v1/me/settings/:name",
     "", "", "", "write", "", false,
     "Returns one of the caller's account settings of the devices module to its default. Errors: "
     "UNAUTHENTICATED, NOT_FOUND.",
     New<api::ResetAccountSettingRequest>, New<api::AccountSettingResult>},
};

}  // namespace

// The table itself is the template argument, which works only because it is a constexpr array at
// namespace scope: its address is a constant, while a local non-static array would not compile
// here. The table has internal linkage through the unnamed namespace, so other sources reach these
// rows through this function. The string names the service and equals the first path segment of
// the rows, as in /devices/v1/tree; a row name such as StreamFeed is also used by the flow
// service, so it identifies a route only together with the service name.
ServiceRows devicesRows() { return packedRows<kDevicesRows>("devices"); }

}  // namespace routes::internal
