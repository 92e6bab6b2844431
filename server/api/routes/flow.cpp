// The flow service: flows: definitions, checks, versions, schedules, runs, steps and decisions.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/feed.h"
#include "api/data/flow.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Effect is written out per row because the HTTP method does not settle it: CheckFlow is a POST
// that carries a definition to check, yet its effect is "read" since it stores nothing. Each
// "write" row here lists COMMAND_REUSED among its errors and no "read" row does, so a new write
// should be checked against that pattern. A path can serve two rows told apart by method: GET on
// /flow/v1/flows/:id/versions is ListFlowVersions and POST on it is PublishFlow.
// ListSubjectFlowRuns answers with ListFlowRunsResult, so a change to that type touches both run
// lists. StreamFeed alone has no CLI words.
constexpr Row kFlowRows[] = {
    {"ListFlows", "GET", "/flow/v1/projects/:project/flows",
     "flow list", "", "", "read", "", false,
     "Lists a Project's flows, a page at a time. Errors: NOT_FOUND, INVALID_ARGUMENT.",
     New<api::ListFlowsRequest>, New<api::ListFlowsResult>},
    {"CreateFlow", "POST", "/flow/v1/projects/:project/flows",
     "flow create", "", "", "write", "", false,
     "Creates a flow in a Project whose flows the caller edits (a personal Project's owner, an "
     "organization Project's member), within the number of active flows allowed; names are unique. "
     "Errors: NOT_FOUND, INVALID_ARGUMENT, ALREADY_EXISTS, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, "
     "COMMAND_REUSED.",
     New<api::CreateFlowRequest>, New<api::CreateFlowResult>},
    {"GetFlow", "GET", "/flow/v1/flows/:id",
     "flow view", "", "", "read", "", false,
     "Reads one flow with its draft and what the check finds in it. Errors: NOT_FOUND.",
     New<api::GetFlowRequest>, New<api::GetFlowResult>},
    {"UpdateFlow", "PATCH", "/flow/v1/flows/:id",
     "flow edit", "", "", "write", "", false,
     "Changes a flow's title, description, default Subject or draft, against the version the caller "
     "read; editors only. Errors: NOT_FOUND, PERMISSION_DENIED, INVALID_ARGUMENT, FAILED_PRECONDITION, "
     "COMMAND_REUSED.",
     New<api::UpdateFlowRequest>, New<api::UpdateFlowResult>},
    {"CheckFlow", "POST", "/flow/v1/flows/:id/check",
     "flow check", "", "", "read", "", false,
     "Checks a definition, a flow file or the draft as publishing would, writing nothing. Errors: "
     "NOT_FOUND, INVALID_ARGUMENT.",
     New<api::CheckFlowRequest>, New<api::CheckFlowResult>},
    {"PublishFlow", "POST", "/flow/v1/flows/:id/versions",
     "flow publish", "", "", "write", "", false,
     "Publishes the draft as the next version (refused while the check finds something); versions older "
     "than the newest 100 are dropped, except one that a run used or a flow pins. Errors: NOT_FOUND, "
     "PERMISSION_DENIED, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::PublishFlowRequest>, New<api::PublishFlowResult>},
    {"ArchiveFlow", "POST", "/flow/v1/flows/:id/archive",
     "flow archive", "", "", "write", "", false,
     "Archives a flow or makes it active again (within the number of active flows allowed). Errors: "
     "NOT_FOUND, PERMISSION_DENIED, RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::ArchiveFlowRequest>, New<api::ArchiveFlowResult>},
    {"SetFlowSchedule", "POST", "/flow/v1/flows/:id/schedule",
     "flow schedule", "", "", "write", "", false,
     "Sets or removes a flow's cron schedule: scheduled runs start by themselves for its creator in its "
     "default Subject; due times closer than the server's minimum gap are refused. Errors: NOT_FOUND, "
     "PERMISSION_DENIED, INVALID_ARGUMENT, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::SetFlowScheduleRequest>, New<api::SetFlowScheduleResult>},
    {"ListFlowVersions", "GET", "/flow/v1/flows/:id/versions",
     "flow versions", "", "", "read", "", false,
     "Lists a flow's versions, newest first. Errors: NOT_FOUND, INVALID_ARGUMENT.",
     New<api::ListFlowVersionsRequest>, New<api::ListFlowVersionsResult>},
    {"GetFlowVersion", "GET", "/flow/v1/flows/:id/versions/:number",
     "flow version", "", "", "read", "", false,
     "Reads one version of a flow by number. Errors: NOT_FOUND.",
     New<api::GetFlowVersionRequest>, New<api::GetFlowVersionResult>},
    {"ExportFlow", "GET", "/flow/v1/flows/:id/export",
     "flow export", "", "", "read", "", false,
     "Writes a flow out as a file in the format asked. Errors: NOT_FOUND, INVALID_ARGUMENT.",
     New<api::ExportFlowRequest>, New<api::ExportFlowResult>},
    {"StartFlowRun", "POST", "/flow/v1/flows/:id/runs",
     "flow run", "", "", "write", "", false,
     "Starts a run of a flow version in a Subject the caller takes part in; with the draft option, a "
     "test run of the saved draft for its editors; within the number of runs allowed. Errors: NOT_FOUND, "
     "PERMISSION_DENIED, INVALID_ARGUMENT, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::StartFlowRunRequest>, New<api::StartFlowRunResult>},
    {"StartFlowStep", "POST", "/flow/v1/flows/:id/steps",
     "flow run-step", "", "", "write", "", false,
     "Runs one node of the saved draft or of a version alone, with given input values, in a Subject the "
     "caller takes part in (a step run, for editors). Errors: NOT_FOUND, PERMISSION_DENIED, "
     "INVALID_ARGUMENT, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::StartFlowStepRequest>, New<api::StartFlowStepResult>},
    {"GetFlowStep", "GET", "/flow/v1/flows/:id/steps/:node",
     "flow step", "", "", "read", "", false,
     "Says what a step run of a node reads, each value's type and newest value among the runs the caller "
     "sees, and whether the caller may run it now. Errors: NOT_FOUND.",
     New<api::GetFlowStepRequest>, New<api::GetFlowStepResult>},
    {"ListFlowRuns", "GET", "/flow/v1/flows/:id/runs",
     "flow runs", "", "", "read", "", false,
     "Lists a flow's runs, newest first. Errors: NOT_FOUND, INVALID_ARGUMENT.",
     New<api::ListFlowRunsRequest>, New<api::ListFlowRunsResult>},
    {"ListSubjectFlowRuns", "GET", "/flow/v1/subjects/:subject/runs",
     "flow subject-runs", "", "", "read", "", false,
     "Lists the runs in a Subject the caller takes part in, each with the Sessions it made. Errors: "
     "NOT_FOUND, INVALID_ARGUMENT.",
     New<api::ListSubjectFlowRunsRequest>, New<api::ListFlowRunsResult>},
    {"GetFlowRun", "GET", "/flow/v1/runs/:id",
     "flow run-view", "", "", "read", "", false,
     "Reads one run with its nodes and their attempts. Errors: NOT_FOUND.",
     New<api::GetFlowRunRequest>, New<api::GetFlowRunResult>},
    {"GetSessionFlowRun", "GET", "/flow/v1/sessions/:session/run",
     "flow session-run", "", "", "read", "", false,
     "Says which run made a Session, as which node and try, for whoever sees the run. Errors: NOT_FOUND.",
     New<api::GetSessionFlowRunRequest>, New<api::GetSessionFlowRunResult>},
    {"CancelFlowRun", "POST", "/flow/v1/runs/:id/cancel",
     "flow cancel", "", "", "write", "", false,
     "Cancels a running run (its starter or the flow's editor). Errors: NOT_FOUND, PERMISSION_DENIED, "
     "FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::CancelFlowRunRequest>, New<api::CancelFlowRunResult>},
    {"DecideFlowNode", "POST", "/flow/v1/runs/:id/decide",
     "flow decide", "", "", "write", "", false,
     "The assignee of a human node decides it: approved with its fields, or rejected. Errors: NOT_FOUND, "
     "PERMISSION_DENIED, INVALID_ARGUMENT, COMMAND_REUSED.",
     New<api::DecideFlowNodeRequest>, New<api::DecideFlowNodeResult>},
    {"PauseFlowRun", "POST", "/flow/v1/runs/:id/pause",
     "flow pause", "", "", "write", "", false,
     "Pauses a running run, or resumes it (its starter or the flow's editor). Errors: NOT_FOUND, "
     "PERMISSION_DENIED, FAILED_PRECONDITION, COMMAND_REUSED.",
     New<api::PauseFlowRunRequest>, New<api::PauseFlowRunResult>},
    {"RetryFlowRun", "POST", "/flow/v1/runs/:id/retry",
     "flow retry", "", "", "write", "", false,
     "Runs a failed run again from its failed steps. Errors: NOT_FOUND, PERMISSION_DENIED, "
     "FAILED_PRECONDITION, RESOURCE_EXHAUSTED, COMMAND_REUSED.",
     New<api::RetryFlowRunRequest>, New<api::RetryFlowRunResult>},
    {"SubmitFlowOutput", "POST", "/flow/v1/outputs",
     "flow output", "", "", "write", "", false,
     "An agent hands back its node's output from the Session it works in (the caller owns the Session); "
     "the platform's agent tool sends it. Errors: NOT_FOUND, INVALID_ARGUMENT, PERMISSION_DENIED, "
     "COMMAND_REUSED.",
     New<api::SubmitFlowOutputRequest>, New<api::SubmitFlowOutputResult>},
    {"StreamFeed", "GET", "/flow/v1/feed",
     "", "", "", "read", "", false,
     "The caller's flow feed as an event stream of FeedFrame events named \"feed\" and heartbeats: each "
     "run in a Subject the caller takes part in, as it changes, and its removal when gone; an error is "
     "answered before the stream starts. Errors: UNAUTHENTICATED, INVALID_ARGUMENT.",
     New<api::StreamFeedRequest>, New<api::FeedFrame>},
};

}  // namespace

// Hands the flow table over under the service name "flow", the segment its paths start with. Since
// the array is a template argument, its size is part of its type, so adding or removing a row
// needs no count to be updated here. The table must stay constexpr and be defined above this
// function for the instantiation to compile. StreamFeed uses the same row name, request type and
// frame type as the devices service's feed; the service name and the path, /flow/v1/feed against
// /devices/v1/feed, are what keep the two apart.
ServiceRows flowRows() { return packedRows<kFlowRows>("flow"); }

}  // namespace routes::internal
