// The agent service: the agents this device hosts.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/agent.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Every row has the home "device", unlike the other tables here, whose home is empty. Method and
// path together tell operations apart: GET on /agent/v1/agents/:name reads an agent, POST on the
// same path edits it, and pause, resume and delete add a last segment. Five rows answer with
// HostedAgentResult, so a change to that type reaches reading, creating, editing, pausing and
// resuming at once. PauseAgent and ResumeAgent also share PauseAgentRequest, so the path is what
// separates them. Each write lists COMMAND_REUSED among its errors; the two reads do not.
constexpr Row kAgentRows[] = {
    {"ListHostedAgents", "GET", "/agent/v1/agents",
     "agent hosted", "device", "", "read", "", false,
     "The agents this device hosts, each with its working folder, mode and scope. Errors: none beyond "
     "transport.",
     New<api::ListHostedAgentsRequest>, New<api::ListHostedAgentsResult>},
    {"GetHostedAgent", "GET", "/agent/v1/agents/:name",
     "agent view", "device", "", "read", "", false,
     "Reads one hosted agent by name. Errors: NOT_FOUND.",
     New<api::GetHostedAgentRequest>, New<api::HostedAgentResult>},
    {"CreateAgent", "POST", "/agent/v1/agents",
     "agent create", "device", "", "write", "", false,
     "Creates an agent on this device (name, working folder, Project, harness, mode, scope); refused "
     "when another device of the account hosts that name or this device hosts its maximum number of "
     "agents. Errors: INVALID_ARGUMENT, ALREADY_EXISTS, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, "
     "COMMAND_REUSED.",
     New<api::CreateAgentRequest>, New<api::HostedAgentResult>},
    {"UpdateAgent", "POST", "/agent/v1/agents/:name",
     "agent edit", "device", "", "write", "", false,
     "Changes a hosted agent; an optional new name renames it together with its scope and this device's "
     "Sessions that follow it. Errors: NOT_FOUND, INVALID_ARGUMENT, ALREADY_EXISTS, FAILED_PRECONDITION, "
     "COMMAND_REUSED.",
     New<api::UpdateAgentRequest>, New<api::HostedAgentResult>},
    {"PauseAgent", "POST", "/agent/v1/agents/:name/pause",
     "agent pause", "device", "", "write", "", false,
     "Pauses a hosted agent: the server refuses new Sessions for it and lists it as paused. Errors: "
     "NOT_FOUND, COMMAND_REUSED.",
     New<api::PauseAgentRequest>, New<api::HostedAgentResult>},
    {"ResumeAgent", "POST", "/agent/v1/agents/:name/resume",
     "agent resume", "device", "", "write", "", false,
     "Lets a paused agent take Sessions again. Errors: NOT_FOUND, COMMAND_REUSED.",
     New<api::PauseAgentRequest>, New<api::HostedAgentResult>},
    {"DeleteAgent", "POST", "/agent/v1/agents/:name/delete",
     "agent delete", "device", "", "write", "the Agent and its settings are gone; its Sessions stay", false,
     "Deletes a hosted agent: the server stops listing it at the next offer; its Sessions stay on the "
     "device. Errors: NOT_FOUND, COMMAND_REUSED.",
     New<api::DeleteAgentRequest>, New<api::DeleteAgentResult>},
};

}  // namespace

// Hands out the rows under the service name "agent", which is also the first path segment of each.
// The rows hold New<...> named without a call, so building the table creates no request or result
// object; it only records which factory belongs to which operation. Because of this the request
// and result types must be declared by the included headers before the table is compiled.
ServiceRows agentRows() { return packedRows<kAgentRows>("agent"); }

}  // namespace routes::internal
