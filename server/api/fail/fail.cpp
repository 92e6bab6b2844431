/*
 * Compiles the placeholder pattern once, on first use, and keeps it until exit.
 */
#include "server/api/fail/fail.h"

namespace fail {

namespace {
const RE2* placeholder = nullptr;
}

void InitPatterns() {
  if (!placeholder) placeholder = new RE2(R"(\{[a-z][a-z0-9_]*\})");
}

const RE2& Placeholder() {
  InitPatterns();
  return *placeholder;
}

}  // namespace fail
