#include "testing/e2e/pairing.h"

#include <regex>
#include <thread>

namespace e2e {

std::string PairingCode(const fakehost::FakeHost& host, std::chrono::milliseconds limit) {
  static const std::regex kCode("发送 ([A-Z0-9]{4}-[A-Z0-9]{4})");
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string code;
    for (const auto& s : host.Statuses()) {
      std::smatch m;
      if (std::regex_search(s, m, kCode)) code = m[1];
    }
    if (!code.empty() || std::chrono::steady_clock::now() >= until) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace e2e
