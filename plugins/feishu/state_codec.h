#pragma once
// The form of state.json: the JSON of Data, with two-space indentation, members in declaration order
// under the CamelCase names of the records' fields, map keys sorted, "<" ">" "&" escaped and times in
// RFC 3339 with nanoseconds (trailing zeros dropped) in UTC. A Binding's MessageID, the Replies' Sent,
// Stopped, Cards, Turns (when its session is empty, its Seq 0 and nothing is held), a Turns' Held and
// a Held's Texted, the Withheld, and a Card's Op, Final and Patched are left out when empty; a Card's
// missing Choices are written as null and its open ClosedAt as the zero time.
//
// Reading matches member names without regard to case, ignores unknown members and keeps the zero
// value of absent ones; JSON null leaves a value as it is (and empties an optional record, a list or a
// table); a repeated member is read again over what the earlier one gave; a member whose JSON type
// does not fit fails the whole read.
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugins/feishu/state.h"

namespace feishu {

std::string encodeState(const Data& d);
base::Result<Data> decodeState(std::string_view text);

}  // namespace feishu
