/*
 * Polls the status lines the fake host has collected until one matches or the limit passes, and
 * then returns the match or an empty string.
 */
#include "testing/e2e/pairing.h"

#include <regex>

#include "testing/support/support.h"

namespace e2e {

std::string StatusWith(const fakehost::FakeHost& host, const std::string& part, std::chrono::milliseconds limit) {
  std::string found;
  (void)testsupport::Eventually(
      "a status line with " + part,
      [&] {
        // The loop runs on after a match, so the last matching line wins.
        for (const auto& s : host.Statuses())
          if (s.find(part) != std::string::npos) found = s;
        return !found.empty();
      },
      limit);
  return found;
}

std::string PairingCode(const fakehost::FakeHost& host, std::chrono::milliseconds limit) {
  static const std::regex kCode("发送 ([A-Z0-9]{4}-[A-Z0-9]{4})");
  std::string code;
  (void)testsupport::Eventually(
      "a pairing code",
      [&] {
        for (const auto& s : host.Statuses()) {
          std::smatch m;
          // From "发送 AB12-CD34" the capture group takes AB12-CD34 without the word before it.
          if (std::regex_search(s, m, kCode)) code = m[1];
        }
        return !code.empty();
      },
      limit);
  return code;
}

}  // namespace e2e
