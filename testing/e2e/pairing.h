#pragma once
// What the binary shows in its status line, as the person reads it off the host's plugin page: a
// line, and the pairing code.
#include <chrono>
#include <string>

#include "testing/fakehost/fakehost.h"

namespace e2e {

// PairingCode is the code ("ABCD-EFGH") of the latest status line that offers one; empty when none
// does within limit.
// StatusWith is the latest status line that holds `part`; empty when none does within limit.
std::string StatusWith(const fakehost::FakeHost& host, const std::string& part,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string PairingCode(const fakehost::FakeHost& host, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace e2e
