#pragma once
// What the message and reply roads ask of voice, and nothing more: the runner hands them the pass's
// voice steps through this, so that neither road depends on the voice engine.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"

namespace feishu {

struct Msg;

// Whether replies are read aloud now, and whether their cards go out beside the reading.
enum class Aloud : std::uint8_t { No, BesideText, InsteadOfText };

class VoicePort {
 public:
  virtual ~VoicePort() = default;

  virtual Aloud aloud() const = 0;
  // card is the text a reply's cards show.
  virtual std::string card(std::string_view text) const = 0;
  // reply reads a held reply aloud; true when it was read.
  virtual bool reply(const base::Context& ctx, const std::string& openID, const std::string& messageID,
                     const std::string& text) = 0;
  // resend answers the bound person's request for the text of a reply read aloud in its place; true
  // when the message was taken for that.
  virtual bool resend(const base::Context& ctx, const Msg& m) = 0;
};

}  // namespace feishu
