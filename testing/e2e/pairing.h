#pragma once
// The pairing code the binary shows in its status line, as the person reads it off the host's
// plugin page.
#include <chrono>
#include <string>

#include "testing/fakehost/fakehost.h"

namespace e2e {

// PairingCode is the code ("ABCD-EFGH") of the latest status line that offers one; empty when none
// does within limit.
std::string PairingCode(const fakehost::FakeHost& host, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace e2e
