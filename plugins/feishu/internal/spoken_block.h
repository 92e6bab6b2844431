#pragma once
// The single steps of reading a spoken block, for its own unit and tests.
#include "base/clock.h"
#include "plugins/feishu/spoken_block.h"

namespace feishu {

// pauseOf is the length of a break: its first readable time, clamped, else the default pause.
base::Duration pauseOf(const Attributes& attrs);
// wide tells a character above U+00FF that is not white space: one that needs no blank beside it.
bool wide(char32_t r);

}  // namespace feishu
