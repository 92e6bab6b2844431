// The host service: the local host itself: status, checks, logs, host settings, hand-off asks, backup,
// stop and restart, its event stream, updates.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/host.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Home is filled in on each row of this table: "local" for StopHost, RestartHost, StreamEvents and
// RestartForUpdate, "device" for the rest, so a new row needs a deliberate choice. Row names and
// type names are independent: GetStatus uses GetHostStatusRequest, so neither can be derived from
// the other. One path may carry several rows split by method: /host/v1/settings/:name is
// GetSetting on GET, SetSetting on PUT and ResetSetting on DELETE, and /host/v1/update checks on
// GET but applies on POST. BackupHost, StopHost and RestartHost carry no command id, so their
// error lists leave out COMMAND_REUSED.
constexpr Row kHostRows[] = {
    {"GetStatus", "GET", "/host/v1/status",
     "host status", "device", "", "read", "", false,
     "Reports the answering host's status. Errors: none beyond transport.",
     New<api::GetHostStatusRequest>, New<api::GetHostStatusResult>},
    {"RunDoctor", "GET", "/host/v1/doctor",
     "host doctor", "device", "", "read", "", false,
     "Checks what the host depends on and says what to do about each finding; a check that cannot run is "
     "itself a finding. Errors: none beyond transport.",
     New<api::RunDoctorRequest>, New<api::RunDoctorResult>},
    {"ListHostLogs", "GET", "/host/v1/logs",
     "host logs", "device", "", "read", "", false,
     "The host's own log, newest first, filtered by level, time and count; a host composed for a single "
     "command has none. Errors: INVALID_ARGUMENT.",
     New<api::ListHostLogsRequest>, New<api::ListHostLogsResult>},
    {"ListSettings", "GET", "/host/v1/settings",
     "config list", "device", "", "read", "", false,
     "The host's settings. Errors: none beyond transport.",
     New<api::ListSettingsRequest>, New<api::ListSettingsResult>},
    {"GetSetting", "GET", "/host/v1/settings/:name",
     "config get", "device", "", "read", "", false,
     "Reads one host setting (NOT_FOUND when no module on this host declares it). Errors: NOT_FOUND.",
     New<api::GetSettingRequest>, New<api::GetSettingResult>},
    {"SetSetting", "PUT", "/host/v1/settings/:name",
     "config set", "device", "", "write", "", false,
     "Sets one host setting against the configuration revision the caller read; refused when a flag or "
     "an environment variable sets it, or when it is written in a document that the platform does not "
     "rewrite. Errors: NOT_FOUND, INVALID_ARGUMENT, FAILED_PRECONDITION, VERSION_CONFLICT, "
     "COMMAND_REUSED.",
     New<api::SetSettingRequest>, New<api::SetSettingResult>},
    {"ResetSetting", "DELETE", "/host/v1/settings/:name",
     "config reset", "device", "", "write", "", false,
     "Returns one host setting to its default, naming the revision it was read at. Errors: NOT_FOUND, "
     "FAILED_PRECONDITION, VERSION_CONFLICT, COMMAND_REUSED.",
     New<api::ResetSettingRequest>, New<api::ResetSettingResult>},
    {"AskHandoff", "POST", "/host/v1/sessions/:session/handoff",
     "session handoff", "device", "", "write", "", false,
     "Asks a conversation's agent for its hand-off note for whoever reads it next (a private "
     "conversation moved to a Subject, or any hand-off a person asks for); the ask is a host turn left "
     "in the conversation, sent once per command id, and its waits for the prompt and the answer are "
     "bounded. Errors: INVALID_ARGUMENT.",
     New<api::AskHandoffRequest>, New<api::AskHandoffResult>},
    {"BackupHost", "POST", "/host/v1/backup",
     "host backup", "device", "", "write", "", false,
     "Copies the device's store to a new file at an absolute path; not a store write, so it carries no "
     "command id, and a retry to the same path is refused because the file exists. Errors: "
     "INVALID_ARGUMENT, ALREADY_EXISTS, PERMISSION_DENIED.",
     New<api::BackupHostRequest>, New<api::BackupHostResult>},
    {"StopHost", "POST", "/host/v1/stop",
     "host stop", "local", "", "write", "", false,
     "Stops this resident host: it answers, then leaves as after its idle grace (every run stopped, its "
     "socket and token removed, a staged release installed); the next user interface starts a host "
     "again; no command id; refused for a host composed inside a command's own process. Errors: "
     "FAILED_PRECONDITION.",
     New<api::StopHostRequest>, New<api::StopHostResult>},
    {"RestartHost", "POST", "/host/v1/restart",
     "host restart", "local", "", "write", "", false,
     "Restarts this host on the same program so that restart-time settings apply: it answers, then "
     "leaves as an update's restart does (runs stopped, histories kept, pages reconnecting) and starts "
     "again; no command id; refused for a host that cannot start itself again; callers confirm first "
     "while sessions are busy or waiting on the person. Errors: FAILED_PRECONDITION.",
     New<api::RestartHostRequest>, New<api::RestartHostResult>},
    {"StreamEvents", "GET", "/host/v1/events",
     "host events", "local", "", "read", "", false,
     "The host's change marks as a server-sent event stream: an event named \"event\" carrying a "
     "HostEvent whenever marks move, and \"heartbeat\" events while none moves. Held through the web "
     "workbench, the stream is also the browser's lease (one tab holds it for all the browser's tabs). "
     "Errors: INVALID_ARGUMENT, FAILED_PRECONDITION (both only for a request that names a holder); "
     "otherwise none beyond transport.",
     New<api::StreamEventsRequest>, New<api::HostEvent>},
    {"CheckUpdate", "GET", "/host/v1/update",
     "update check", "device", "", "read", "", false,
     "Says whether a newer release is published at the configured update address; what stands in the way "
     "(no address, a development build, an unreadable index or signature, a signature that does not "
     "verify) is said in a reason field, not as an error. Errors: none beyond transport.",
     New<api::CheckUpdateRequest>, New<api::CheckUpdateResult>},
    {"ListReleaseNotes", "GET", "/host/v1/update/notes",
     "update notes", "device", "", "read", "", false,
     "The release notes that the channel's release keeps, newest first, read from the signed release "
     "index; obstacles are said in a reason field, not as an error. Errors: none beyond transport.",
     New<api::ListReleaseNotesRequest>, New<api::ListReleaseNotesResult>},
    {"ApplyUpdate", "POST", "/host/v1/update",
     "update apply", "device", "", "write", "", false,
     "Switches the installation to the release its channel names: assembled beside what runs from the "
     "installation, patches and store, each file checked against its SHA-256 and the tree against the "
     "manifest, the new program tested, then switched to; the channel file and manifest are checked "
     "against the configured update key when there is a key and a signature; a capable host started by a "
     "user interface restarts once no session is busy, otherwise the release runs at the next start; "
     "already current is answered, not refused. Errors: INVALID_ARGUMENT, FAILED_PRECONDITION, "
     "UNAVAILABLE, INTERNAL, COMMAND_REUSED.",
     New<api::ApplyUpdateRequest>, New<api::ApplyUpdateResult>},
    {"RestartForUpdate", "POST", "/host/v1/update/restart",
     "update restart", "local", "", "write", "", false,
     "Restarts at once into a named release that is already installed, stopping all sessions without "
     "waiting for them to be idle; reads no index and downloads nothing; its receipt is delivered before "
     "the host leaves, and a replay never restarts another host; callers confirm first. Errors: "
     "FAILED_PRECONDITION, INVALID_ARGUMENT, COMMAND_REUSED.",
     New<api::RestartForUpdateRequest>, New<api::RestartForUpdateResult>},
};

}  // namespace

// Gives the host table out under the name "host", matching the /host/v1 prefix that each row
// spells out in full; renaming the service here would leave those paths unchanged, so both have to
// move together. The rows are fixed at compile time through the template argument, which means
// that a route cannot be added or altered at run time by writing to the table. The function takes
// no input and reads no other state in this source, so its result depends only on the constant
// rows and the name.
ServiceRows hostRows() { return packedRows<kHostRows>("host"); }

}  // namespace routes::internal
