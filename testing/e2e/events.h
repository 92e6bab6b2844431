#pragma once
// The events Feishu delivers over the long connection, as the tests push them to the binary.
#include <optional>
#include <string>

namespace e2e {

// MessageEvent is a message received from openID (none: an event whose sender has no open_id), of
// `kind` ("text" carries the text, any other kind an image key) in a chat of type `chat`, all in
// the tenant "tk" and the chat "oc_1".
std::string MessageEvent(const std::optional<std::string>& openID, const std::string& messageID,
                         const std::string& text, const std::string& kind = "text", const std::string& chat = "p2p");

}  // namespace e2e
