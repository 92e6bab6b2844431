// The voice service: the account's voice: recognition, synthesis, voice settings, the Feishu voice
// switch-off.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/feed.h"
#include "api/data/setting.h"
#include "api/data/voice.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

// Declares the voice endpoints, which fall into three groups: speech in and out, the caller's
// "voice." settings, and a feed that reports changes to those settings. Setting, resetting and
// switching off all answer with the same result type. StreamFeed names FeedFrame as its result,
// which is the shape of one event and not of a whole answer. Recognize and Synthesize are POST but
// marked "read", since they keep nothing but their cost, so the effect column cannot be derived
// from the method. SwitchVoiceOff has a segment more than the :name path, so "feishu/off" is not
// taken for a setting's name.
constexpr Row kVoiceRows[] = {
    {"GetVoice", "GET", "/voice/v1/status",
     "voice status", "", "", "read", "", false,
     "Whether the server recognises and synthesises speech, and the account's spend this month against "
     "its cap. Errors: UNAUTHENTICATED, UNAVAILABLE.",
     New<api::GetVoiceRequest>, New<api::GetVoiceResult>},
    {"Recognize", "POST", "/voice/v1/recognize",
     "voice recognize", "", "", "read", "", false,
     "One whole sentence of audio in (a 16-bit mono 16 kHz WAV, no longer than the configured maximum), "
     "its text out; not a write, nothing is kept but its cost; refused while voice is off for the "
     "account or when this month's spend would pass the cap less the reserve. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, UNAVAILABLE. On a host: the body may be "
     "up to 16 MiB in base64.",
     New<api::RecognizeRequest>, New<api::RecognizeResult>},
    {"Synthesize", "POST", "/voice/v1/synthesize",
     "voice say", "", "", "read", "", false,
     "Text in (not empty, within the configured length), speech out in one of the voices; not a write; "
     "the same voice switch and monthly cap apply as for Recognize. Errors: UNAUTHENTICATED, "
     "INVALID_ARGUMENT, FAILED_PRECONDITION, RESOURCE_EXHAUSTED, UNAVAILABLE.",
     New<api::SynthesizeRequest>, New<api::SynthesizeResult>},
    {"ListAccountSettings", "GET", "/voice/v1/me/settings",
     "", "", "", "read", "", false,
     "The caller's account settings that the voice module declares (the \"voice.\" settings). Errors: "
     "UNAUTHENTICATED.",
     New<api::ListAccountSettingsRequest>, New<api::ListAccountSettingsResult>},
    {"SetAccountSetting", "PUT", "/voice/v1/me/settings/:name",
     "", "", "", "write", "", false,
     "Sets one of the caller's voice settings. Errors: UNAUTHENTICATED, NOT_FOUND, INVALID_ARGUMENT, "
     "COMMAND_REUSED.",
     New<api::SetAccountSettingRequest>, New<api::AccountSettingResult>},
    {"ResetAccountSetting", "DELETE", "/voice/v1/me/settings/:name",
     "", "", "", "write", "", false,
     "Returns one of the caller's voice settings to its default. Errors: UNAUTHENTICATED, NOT_FOUND, "
     "COMMAND_REUSED.",
     New<api::ResetAccountSettingRequest>, New<api::AccountSettingResult>},
    {"SwitchVoiceOff", "POST", "/voice/v1/me/settings/feishu/off",
     "", "", "", "write", "", false,
     "Switches the Feishu chat's voice off: the setting voice.feishu is written false and nothing else. "
     "It is the one account-setting write that a plugin may be granted; it names no setting and no "
     "value, so it can never switch voice on. Errors: UNAUTHENTICATED, COMMAND_REUSED. Retry: the write "
     "is done once per command id.",
     New<api::SwitchVoiceOffRequest>, New<api::AccountSettingResult>},
    {"StreamFeed", "GET", "/voice/v1/feed",
     "", "", "", "read", "", false,
     "The caller's voice feed as an event stream of FeedFrame events named \"feed\" and heartbeats: each "
     "voice setting set, reset or switched off, carrying the setting as ListAccountSettings answers it "
     "now, so that a host can hold the listing until one comes; a device's link carries it as its voice "
     "channel; an error is answered before the stream starts. Errors: UNAUTHENTICATED, INVALID_ARGUMENT.",
     New<api::StreamFeedRequest>, New<api::FeedFrame>},
};

}  // namespace

// Passes the whole table under the service name "voice", the same word that begins the rows' paths
// after the slash. A new row in the table needs no change here, because the array type carries its
// own length into the template. The rows leave the home column empty where the speech and terminal
// tables say "local", so copying a row from one of those tables means changing that column too.
ServiceRows voiceRows() { return packedRows<kVoiceRows>("voice"); }

}  // namespace routes::internal
