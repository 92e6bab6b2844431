#pragma once
// The references the components of one pass share, made once by the runner and handed to each.
#include "base/clock.h"
#include "base/log.h"
#include "plugins/feishu/status.h"

namespace feishu {

class Feishu;

struct Shared {
  const Velk& velk;
  State& state;
  Feishu& feishu;
  base::Clock& clock;
  const base::Logger& log;
  base::Duration tick;  // the pass's period
  Report report;        // asks for the status line
};

}  // namespace feishu
