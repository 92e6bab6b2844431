#pragma once
// The run context of the plugin: it ends on an interrupt, a termination request, or when standard
// input reaches its end (or fails). One task watches all three. The sample command watches the
// signals alone.
#include <thread>

#include "base/context.h"

namespace velkfeishu {

class RunContext {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and so in every thread started after it), and
  // starts the watcher task on `input` (the rest of standard input, read and discarded); a negative
  // `input` watches the signals alone.
  RunContext(const base::Context& parent, int input);
  ~RunContext();  // stops the watcher and joins it
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const base::Context& ctx() const { return ctx_; }

 private:
  RunContext(std::pair<base::Context, base::CancelFunc> c, int input);
  void watch(int input, int signals);
  base::Context ctx_;
  base::CancelFunc cancel_;
  int wakeFd_ = -1;
  int signalFd_ = -1;
  std::thread watcher_;
};

}  // namespace velkfeishu
