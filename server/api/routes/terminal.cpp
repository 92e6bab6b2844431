// The terminal service: terminals on this host.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/terminal.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Declares the terminal endpoints as a constant table that terminalRows() hands to the shared
// route code. A client opens a terminal, finds it again through the list, and then names it by the
// :id segment to read, type, resize or close. Opening and listing share one path, so only the
// method tells them apart. Every row is marked "local", because a terminal lives on the host that
// opened it. Resizing can be repeated harmlessly, but a repeated input call types the text twice,
// so the two must not share one retry policy.
constexpr Row kTerminalRows[] = {
    {"OpenTerminal", "POST", "/terminal/v1/terminals",
     "terminal open", "local", "", "write", "", false,
     "Opens a terminal on this host in a folder with a size in columns and rows (refused on a host "
     "composed for one command or on a platform without terminals). Errors: INVALID_ARGUMENT, "
     "FAILED_PRECONDITION, UNAVAILABLE, COMMAND_REUSED.",
     New<api::OpenTerminalRequest>, New<api::OpenTerminalResult>},
    {"ListTerminals", "GET", "/terminal/v1/terminals",
     "terminal list", "local", "", "read", "", false,
     "The terminals open on this host. Errors: none beyond transport.",
     New<api::ListTerminalsRequest>, New<api::ListTerminalsResult>},
    {"CloseTerminal", "POST", "/terminal/v1/terminals/:id/close",
     "terminal close", "local", "", "write", "", false,
     "Closes a terminal. Errors: NOT_FOUND, COMMAND_REUSED.",
     New<api::CloseTerminalRequest>, New<api::CloseTerminalResult>},
    {"TerminalOutput", "GET", "/terminal/v1/terminals/:id/output",
     "terminal output", "local", "", "read", "", false,
     "Reads a terminal's output. Errors: INVALID_ARGUMENT, NOT_FOUND.",
     New<api::TerminalOutputRequest>, New<api::TerminalOutputResult>},
    {"TerminalInput", "POST", "/terminal/v1/terminals/:id/input",
     "terminal input", "local", "", "write", "", false,
     "Types input into a terminal. Errors: INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION. Retry: not "
     "idempotent, a retry types again.",
     New<api::TerminalInputRequest>, New<api::TerminalInputResult>},
    {"TerminalResize", "POST", "/terminal/v1/terminals/:id/resize",
     "terminal resize", "local", "", "write", "", false,
     "Resizes a terminal. Errors: INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION. Retry: idempotent.",
     New<api::TerminalResizeRequest>, New<api::TerminalResizeResult>},
};

}  // namespace

// The table is a template argument, so it must stay constexpr with static storage; a table built
// at run time would not compile here. The table's own name is private to its unnamed namespace,
// which leaves this function as the way to reach the rows.
ServiceRows terminalRows() { return packedRows<kTerminalRows>("terminal"); }

}  // namespace routes::internal
