// The intake service: this host's memory intake and its notes kept on the device.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/intake.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Declares the host's memory endpoints as constant rows that intakeRows() hands on under one
// service name. Every row has "device" as its home and has command words, so each is also named
// for the command line. GET and POST share /intake/v1/device-memory and are told apart by method:
// the first recalls notes, the second keeps one. Forgetting is a POST to
// /intake/v1/device-memory/:id/forget, not a DELETE, and is the one row with a danger text. The
// factories are passed uncalled, so the table itself holds no records.
constexpr Row kIntakeRows[] = {
    {"GetMemoryStatus", "GET", "/intake/v1/status",
     "memory status", "device", "", "read", "", false,
     "This host's memory intake status: whether uploading (and of messages) is on, the waiting and ready "
     "rows of its register, and the last report and upload errors; signed out it answers that no account "
     "is signed in. Errors: none beyond transport.",
     New<api::GetMemoryStatusRequest>, New<api::GetMemoryStatusResult>},
    {"LearnFromSession", "POST", "/intake/v1/learn",
     "memory learn", "device", "", "write", "", false,
     "Reports a past Session's ended and already uploaded turns for memory to learn: inserted as ready "
     "register rows under the signed-in account, consecutive turns as one run each, reported within the "
     "request; rows that memory did not answer are reported at the next upload pass or dropped by the "
     "register's 24-hour rule. Errors: INVALID_ARGUMENT, FAILED_PRECONDITION, NOT_FOUND, UNAVAILABLE. "
     "Retry: repeating is harmless.",
     New<api::LearnFromSessionRequest>, New<api::LearnFromSessionResult>},
    {"NoteDeviceMemory", "POST", "/intake/v1/device-memory",
     "memory device-note", "device", "", "write", "", false,
     "Keeps a note on this device, in the running owner's store, even signed out; never sent to the "
     "account server, and no classification is applied. Errors: INVALID_ARGUMENT, COMMAND_REUSED.",
     New<api::NoteDeviceMemoryRequest>, New<api::NoteDeviceMemoryResult>},
    {"RecallDeviceMemories", "GET", "/intake/v1/device-memory",
     "memory device-recall", "device", "", "read", "", false,
     "Recalls this device's notes at exactly the scope and working folder asked; works signed out. "
     "Errors: INVALID_ARGUMENT.",
     New<api::RecallDeviceMemoriesRequest>, New<api::RecallDeviceMemoriesResult>},
    {"ForgetDeviceMemory", "POST", "/intake/v1/device-memory/:id/forget",
     "memory device-forget", "device", "", "write", "the note is gone", false,
     "Deletes a device note and its search entry. Errors: INVALID_ARGUMENT, COMMAND_REUSED, NOT_FOUND. "
     "Retry: a replay answers its receipt even after the deletion.",
     New<api::ForgetDeviceMemoryRequest>, New<api::ForgetDeviceMemoryResult>},
};

}  // namespace

// Gives the table in the unnamed namespace its external entry point. The array goes in as a
// template argument, not a function argument, so it has to stay at namespace scope or otherwise
// have static storage. The name "intake" matches the leading segment of all five paths, such as
// /intake/v1/learn; keep the two in step when either changes.
ServiceRows intakeRows() { return packedRows<kIntakeRows>("intake"); }

}  // namespace routes::internal
