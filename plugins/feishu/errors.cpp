#include "plugins/feishu/errors.h"

#include "base/strings.h"
#include "plugins/feishu/velk.h"

namespace feishu {

std::string headline(std::string_view s) {
  s = s.substr(0, s.find_first_of(":{[="));
  return std::string(base::TrimSpace(s.substr(0, 80)));
}

std::string errorClass(const base::Error& err) {
  api::Code code = codeOf(err);
  if (code == api::Code::UNSPECIFIED) return headline(err.Text());
  return std::string(api::String(code));  // "<UNSET>" for a value without a name
}

}  // namespace feishu
