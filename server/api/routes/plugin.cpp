// The plugin service: plugins on this host, and the calling plugin's own record, settings and status.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/plugin.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Every row here has "local" as its home, unlike the memory and project tables, which leave that
// column empty; a new row that leaves it empty would break this pattern. The rows fall into two
// groups. Those under /plugin/v1/plugins name their plugin in the path: PUT
// /plugin/v1/plugins/notes/settings/volume gives name "notes" and setting "volume". Those under
// /plugin/v1/self carry no name, since the caller's token tells which plugin it is, and they have
// no CLI words. As "self" and "offered" are siblings of "plugins", a plugin with either name
// cannot collide with them. Remove, enable and disable share PluginNameRequest.
constexpr Row kPluginRows[] = {
    {"ListPlugins", "GET", "/plugin/v1/plugins",
     "plugin list", "local", "", "read", "", false,
     "The plugins installed on this host. Errors: none beyond transport.",
     New<api::ListPluginsRequest>, New<api::ListPluginsResult>},
    {"GetPlugin", "GET", "/plugin/v1/plugins/:name",
     "plugin status", "local", "", "read", "", false,
     "One plugin with the status line it last reported. Errors: NOT_FOUND.",
     New<api::GetPluginRequest>, New<api::PluginResult>},
    {"ListOfferedPlugins", "GET", "/plugin/v1/offered",
     "plugin offered", "local", "", "read", "", false,
     "The plugins that the configured plugin index offers, read again at each call, each with whether "
     "this device can take it and the version installed here. Errors: UNAVAILABLE.",
     New<api::ListOfferedPluginsRequest>, New<api::ListOfferedPluginsResult>},
    {"InstallPlugin", "POST", "/plugin/v1/plugins",
     "plugin install", "local", "", "write", "", false,
     "Installs a plugin from a folder or from the package the server offers, giving every basic grant "
     "and every optional one not excluded in one step (a grant must name an operation of the host that "
     "plugins may be given); preview writes nothing; replace installs over the plugin of that name, "
     "keeping its settings and whether it is enabled. Errors: INVALID_ARGUMENT, NOT_FOUND, "
     "FAILED_PRECONDITION, UNAVAILABLE, ALREADY_EXISTS, COMMAND_REUSED.",
     New<api::InstallPluginRequest>, New<api::PluginResult>},
    {"RemovePlugin", "POST", "/plugin/v1/plugins/:name/remove",
     "plugin remove", "local", "", "write", "", false,
     "Stops a plugin and removes its folder and settings. Errors: NOT_FOUND, COMMAND_REUSED.",
     New<api::PluginNameRequest>, New<api::RemovePluginResult>},
    {"EnablePlugin", "POST", "/plugin/v1/plugins/:name/enable",
     "plugin enable", "local", "", "write", "", false,
     "Enables a plugin (the host starts it). Errors: NOT_FOUND, UNAVAILABLE, COMMAND_REUSED.",
     New<api::PluginNameRequest>, New<api::PluginResult>},
    {"DisablePlugin", "POST", "/plugin/v1/plugins/:name/disable",
     "plugin disable", "local", "", "write", "", false,
     "Disables a plugin. Errors: NOT_FOUND, COMMAND_REUSED.",
     New<api::PluginNameRequest>, New<api::PluginResult>},
    {"SetPluginSetting", "PUT", "/plugin/v1/plugins/:name/settings/:setting",
     "plugin set", "local", "", "write", "", false,
     "Sets one setting of a plugin, checked against the setting's kind; a secret setting is written and "
     "never read back. Errors: NOT_FOUND, INVALID_ARGUMENT, COMMAND_REUSED.",
     New<api::SetPluginSettingRequest>, New<api::PluginResult>},
    {"GetPluginSelf", "GET", "/plugin/v1/self",
     "", "local", "", "read", "", false,
     "The host answers the calling plugin's own record for the account signed in: its name, the account, "
     "its settings with secret ones included, and its state folder. Errors: PERMISSION_DENIED (the token "
     "is no plugin's), FAILED_PRECONDITION (no account is signed in).",
     New<api::GetPluginSelfRequest>, New<api::PluginSelfResult>},
    {"SetPluginSelfSetting", "PUT", "/plugin/v1/self/settings/:setting",
     "", "local", "", "write", "", false,
     "The calling plugin writes one of its own settings, named by the path parameter setting; secret "
     "settings cannot be written this way. Errors: PERMISSION_DENIED, NOT_FOUND, INVALID_ARGUMENT. "
     "Retry: repeating it is harmless.",
     New<api::SetPluginSelfSettingRequest>, New<api::PluginSelfResult>},
    {"ReportPluginStatus", "POST", "/plugin/v1/self/status",
     "", "local", "", "write", "", false,
     "The host keeps the calling plugin's one-line status in memory and shows it beside the plugin. "
     "Errors: PERMISSION_DENIED, INVALID_ARGUMENT (a text over 200 characters). Retry: repeating it is "
     "harmless.",
     New<api::ReportPluginStatusRequest>, New<api::ReportPluginStatusResult>},
};

}  // namespace

// Pairs the table with the service name "plugin", the same word that its paths carry after the
// first slash. The table can be a template argument because it is a constexpr array at namespace
// scope and so has static storage; moved into this function as an ordinary local, it would no
// longer compile here. The New<...> entries are named without being called, so handing over the
// table creates no request or result object.
ServiceRows pluginRows() { return packedRows<kPluginRows>("plugin"); }

}  // namespace routes::internal
