/*
 * Joins a report's operands in one pass, remembering only the one before.
 */
#include "plugins/feishu/openplatform/log.h"

namespace openplatform {

std::string Join(LogValues values) {
  std::string out;
  const LogValue* prev = nullptr;
  for (const auto& v : values) {
    // Operands 1, 2, "a", 3 give "1 2a3".
    if (prev && !prev->isText && !v.isText) out += ' ';
    out += v.text;
    prev = &v;
  }
  return out;
}

}  // namespace openplatform
