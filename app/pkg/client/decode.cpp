#include "app/pkg/client/decode.h"

#include <simdjson.h>

#include "api/common/types.h"
#include "app/pkg/client/errors.h"
#include "base/format.h"
#include "base/json.h"

namespace client {

base::Error checkRequired(const rec::RecordDesc& desc, const simdjson::dom::element& object, const std::string& path) {
  rec::Missing m = rec::CheckRequired(desc, object, path);
  switch (m.what) {
    case rec::Missing::None:
      return {};
    case rec::Missing::Required:
      return malformed(": missing required field " + m.path);
    case rec::Missing::NotObject:
      return malformed(": field " + m.path + " is not a JSON object");
    case rec::Missing::NotArray:
      return malformed(": field " + m.path + " is not a JSON array");
  }
  return {};
}

base::Error decodeResult(std::string_view body, rec::Record& result) {
  bool parsed = false;
  base::Error err = base::WithJson(body, [&](simdjson::dom::element root) -> base::Error {
    parsed = true;
    if (!root.is_object()) return malformed(": body is not a JSON object");
    // The check runs over the parsed JSON alone, so a page of records that lack their members is
    // refused before one record of it is built (a body of "{}"s costs far more as records).
    if (auto e = checkRequired(result.Desc(), root)) return e;
    if (auto e = rec::DecodeElement(root, result)) return malformed(": " + e.Text());
    return {};
  });
  if (!parsed) return malformed(": body is not a JSON object");
  return err;
}

base::Error checkReceipt(const api::Receipt* receipt, std::string_view commandID) {
  if (!receipt) return malformed(": missing receipt");
  if (receipt->command_id.empty() || receipt->command_id != commandID)
    return malformed(": receipt command_id " + base::Quote(receipt->command_id) + " does not match request " +
                     base::Quote(commandID));
  if (receipt->outcome == api::WriteOutcome::UNSPECIFIED) return malformed(": receipt outcome is UNSPECIFIED");
  if (receipt->recorded_at.empty()) return malformed(": receipt recorded_at is empty");
  return {};
}

}  // namespace client
