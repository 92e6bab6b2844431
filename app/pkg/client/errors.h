#pragma once
// How failures of the transport become the client's errors: the cause survives only as text, so a
// caller that needs to know whether its own context ended asks the context, not the error.
#include <string_view>

#include "base/error.h"

namespace client {

// transportError gives the contract error inside cause when it holds one, else
// "client: device unavailable: " and the cause's text, wrapping ErrDeviceUnavailable only.
base::Error transportError(const base::Error& cause);

// unavailable gives "client: device unavailable" followed by rest, wrapping ErrDeviceUnavailable;
// malformed the same over ErrMalformedResponse.
base::Error unavailable(std::string_view rest);
base::Error malformed(std::string_view rest);

}  // namespace client
