#pragma once
// The checks of a successful answer: a JSON object that decodes into the result record and holds
// every member the schema calls required, and, for a write, a receipt that echoes its command id.
#include <string>
#include <string_view>

#include "api/common/types.h"
#include "base/error.h"
#include "server/api/model/api/record.h"

namespace client {

// decodeResult decodes a 2xx answer into result and checks its required members. Every failure
// wraps ErrMalformedResponse.
base::Error decodeResult(std::string_view body, rec::Record& result);

// checkRequired walks a record's fields over the raw JSON by exact member name; null counts as
// missing. Paths read like "items[3].text".
base::Error checkRequired(const rec::RecordDesc& desc, const simdjson::dom::element& object,
                          const std::string& path = "");

// checkReceipt tests a write's receipt against the request's command id.
base::Error checkReceipt(const api::Receipt* receipt, std::string_view commandID);

}  // namespace client
