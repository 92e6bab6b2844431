// The automation service: automations and their runs.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/automation.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Pausing and archiving are each one row that works in both directions: PauseAutomation also
// resumes and ArchiveAutomation also makes active again, so the direction has to come from the
// request and not from the path. The agent table instead gives resume its own path.
// UpdateAutomation is a PATCH against the version the caller read, so a client reads the
// automation before it edits it. All rows have CLI words, and home, copy and danger are empty
// throughout; a new row must still write those empty strings, or the later values move into the
// wrong fields.
constexpr Row kAutomationRows[] = {
    {"CreateAutomation", "POST", "/automation/v1/automations",
     "automation create", "", "", "write", "", false,
     "Creates an automation: title, a target of its kind (agent and Subject with a prompt, or a flow "
     "with inputs) and a cron schedule in a time zone; due times closer than the server's minimum gap "
     "are refused. Errors: INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::CreateAutomationRequest>, New<api::CreateAutomationResult>},
    {"ListAutomations", "GET", "/automation/v1/automations",
     "automation list", "", "", "read", "", false,
     "Lists the caller's automations. Errors: INVALID_ARGUMENT.",
     New<api::ListAutomationsRequest>, New<api::ListAutomationsResult>},
    {"GetAutomation", "GET", "/automation/v1/automations/:id",
     "automation view", "", "", "read", "", false,
     "Reads one of the caller's automations. Errors: NOT_FOUND.",
     New<api::GetAutomationRequest>, New<api::GetAutomationResult>},
    {"UpdateAutomation", "PATCH", "/automation/v1/automations/:id",
     "automation edit", "", "", "write", "", false,
     "Changes an automation's title, description, schedule or target, against the version the caller "
     "read. Errors: NOT_FOUND, INVALID_ARGUMENT, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::UpdateAutomationRequest>, New<api::UpdateAutomationResult>},
    {"PauseAutomation", "POST", "/automation/v1/automations/:id/pause",
     "automation pause", "", "", "write", "", false,
     "Pauses an automation, or resumes it. Errors: NOT_FOUND, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::PauseAutomationRequest>, New<api::PauseAutomationResult>},
    {"ArchiveAutomation", "POST", "/automation/v1/automations/:id/archive",
     "automation archive", "", "", "write", "", false,
     "Archives an automation, or makes it active again. Errors: NOT_FOUND, COMMAND_REUSED.",
     New<api::ArchiveAutomationRequest>, New<api::ArchiveAutomationResult>},
    {"ListAutomationRuns", "GET", "/automation/v1/automations/:id/runs",
     "automation runs", "", "", "read", "", false,
     "Lists an automation's firings, the last due first. Errors: NOT_FOUND, INVALID_ARGUMENT.",
     New<api::ListAutomationRunsRequest>, New<api::ListAutomationRunsResult>},
};

}  // namespace

// Instantiates packedRows for this table alone, since the array itself is the template argument;
// another service's table gives a separate instantiation even though the Row type is the same. The
// name "automation" is passed separately and is not derived from the paths, so a change to the
// /automation/v1 prefix in the rows does not change it, nor the other way round.
ServiceRows automationRows() { return packedRows<kAutomationRows>("automation"); }

}  // namespace routes::internal
