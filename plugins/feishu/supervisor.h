#pragma once
// The supervisor: the bridge in passes, one per snapshot of the plugin's settings.
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "plugins/feishu/feishu.h"
#include "plugins/feishu/store.h"
#include "plugins/feishu/velk.h"
#include "plugins/feishu/voicesteps/setup.h"

namespace feishu {

// Makes the Feishu channel of a pass from the app id and secret.
using FeishuFactory = std::function<std::unique_ptr<Feishu>(const std::string& appID, const std::string& secret)>;

// The settings whose change ends a pass, in the order they are compared.
inline constexpr const char* kWatched[] = {"app_id", "app_secret", "workbench_url", "bind_again", "dashscope_api_key"};

// Serve runs passes until the run context ends; it always returns no error. openBase is the Feishu
// open platform's base address (empty: the default); at is where the speech provider's services
// are; without a factory the channels are NewFeishu's.
base::Error Serve(const base::Context& run, Velk& velk, const base::Logger& log, const std::string& openBase,
                  const Dashscope& at, FeishuFactory factory = {});

// bindAgain is what the plugin setting bind_again does at the start of a pass: it forgets the
// binding, when there is one, for a new code, and sets bind_again back to "false"; true when both
// were done.
bool bindAgain(const base::Context& ctx, State& state, const Velk& velk, const base::Logger& log);

}  // namespace feishu
