#pragma once
// The pattern of placeholders written as a name in braces, such as "{name}" or "{retry_after}".
#include <re2/re2.h>

namespace fail {

// Compiled once at start-up (InitPatterns); nothing in this program applies it yet.
const RE2& Placeholder();
void InitPatterns();

}  // namespace fail
