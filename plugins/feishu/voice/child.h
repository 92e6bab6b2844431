#pragma once
// Running a child program: found on the search path, given an argument array (never a shell),
// standard input fed from memory and its output captured, stopped at once when the context ends.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace voice {

struct ChildRun {
  std::string output;   // standard output, and standard error when asked for
  bool success = false;  // the program exited with status 0
};

// runChild runs argv[0] with argv. It fails when the program cannot be started ("not found") or
// when ctx ends first, in which case the child and its process group are killed and reaped before
// it returns. The child gets an empty signal mask, default dispositions of SIGPIPE, SIGINT and
// SIGTERM, a process group of its own, and no descriptor but its three standard ones.
base::Result<ChildRun> runChild(const base::Context& ctx, const std::vector<std::string>& argv,
                                std::string_view input, bool withStderr);

}  // namespace voice
