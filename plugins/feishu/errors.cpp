#include "plugins/feishu/errors.h"

#include "base/strings.h"
#include "plugins/feishu/velk.h"

namespace feishu {

std::string headline(std::string_view s) { return std::string(base::TrimSpace(base::CutShort(s, ":{[=", 80))); }

std::string errorClass(const base::Error& err) {
  api::Code code = codeOf(err);
  if (code == api::Code::UNSPECIFIED) return headline(err.Text());
  return std::string(api::String(code));  // "<UNSET>" for a value without a name
}

}  // namespace feishu
