#pragma once
// voice.json's format: the controller's State as JSON, and back.
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugins/feishu/control/control.h"

namespace control {

// encodeVoiceState writes the state; stamps in local time, the switch-off members only when set.
base::Result<std::string> encodeVoiceState(const State& s);

// decodeVoiceState reads a state into out, which is left as it was on an error. Names match
// without regard to case, unknown members are ignored, null leaves a member as it is, and a JSON
// type that does not fit fails the read; a spending that is not finite or below zero, or an unread
// count below zero, fails it too.
base::Error decodeVoiceState(std::string_view text, State& out);

}  // namespace control
