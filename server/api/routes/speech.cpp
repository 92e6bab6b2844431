// The speech service: transcription on this host.
// Rows in table order, each: name, method, path, CLI words, home, copy, effect, danger,
// agents never, doc, request and result factories.
#include "api/data/speech.h"
#include "server/api/routes/rows.h"

namespace routes::internal {
namespace {

using rec::New;

constexpr Row kSpeechRows[] = {
    {"GetSpeech", "GET", "/speech/v1/status",
     "speech status", "local", "", "read", "", false,
     "Whether this host can transcribe speech, and with what. Errors: none beyond transport.",
     New<api::GetSpeechRequest>, New<api::GetSpeechResult>},
    {"Transcribe", "POST", "/speech/v1/transcribe",
     "speech transcribe", "local", "", "write", "", false,
     "Audio in, text out, on this device: a WAV file no longer than the configured maximum, in a given "
     "language; nothing is kept, so a retry transcribes again; unavailable in a build without the engine "
     "or without its model file. Errors: INVALID_ARGUMENT, UNAVAILABLE.",
     New<api::TranscribeRequest>, New<api::TranscribeResult>},
};

}  // namespace

ServiceRows speechRows() { return packedRows<kSpeechRows>("speech"); }

}  // namespace routes::internal
