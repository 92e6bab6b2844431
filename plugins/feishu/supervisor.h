#pragma once
// The supervisor: the bridge in passes, one per snapshot of the plugin's settings.
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "plugins/feishu/feishu.h"
#include "plugins/feishu/velk.h"

namespace feishu {

// Makes the Feishu channel of a pass from the app id and secret; NewFeishu when none is given.
using FeishuFactory = std::function<std::unique_ptr<Feishu>(const std::string& appID, const std::string& secret)>;

// The settings whose change ends a pass, in the order they are compared.
inline constexpr const char* kWatched[] = {"app_id", "app_secret", "workbench_url", "bind_again", "dashscope_api_key"};

// Serve runs passes until the run context ends; it always returns no error.
base::Error Serve(const base::Context& run, Velk& velk, const base::Logger& log, FeishuFactory factory = {});

}  // namespace feishu
