#include "app/pkg/client/decode.h"

#include <simdjson.h>

#include "app/pkg/client/workbench.h"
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
  // One parser per thread, kept between answers: making one costs more than parsing a page.
  thread_local simdjson::dom::parser parser;
  thread_local bool ready = false;
  if (!ready) {
    if (parser.allocate(1 << 16, base::kJsonMaxDepth)) return malformed(": body is not a JSON object");
    ready = true;
  }
  std::string fixed;
  if (!simdjson::validate_utf8(body.data(), body.size())) {
    fixed = base::FixUTF8(body);
    body = fixed;
  }
  auto root = parser.parse(body.data(), body.size(), true);
  base::Error err;
  if (root.error() || !root.value_unsafe().is_object()) {
    err = malformed(": body is not a JSON object");
  } else if (auto e = rec::DecodeElement(root.value_unsafe(), result)) {
    err = malformed(": " + e.Text());
  } else {
    err = checkRequired(result.Desc(), root.value_unsafe());
  }
  if (body.size() > (1 << 20)) {  // give large pages' memory back
    [[maybe_unused]] auto shrunk = parser.allocate(1 << 16, base::kJsonMaxDepth);
  }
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
