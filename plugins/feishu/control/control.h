#pragma once
// The voice controller: decides whether a reply is read aloud, keeps voice within a monthly
// budget, and switches voice off by itself near the cap, after idle time, and after a run of
// unread audio messages, each time switching the account setting off and telling the person.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "plugins/feishu/voice/speaker.h"

namespace control {

using base::Stamp;

// State is the record kept in voice.json.
struct State {
  std::string Month;    // the month Spent belongs to, "2026-12", local time
  double Spent = 0;     // yuan this month: synthesis and rewriting
  Stamp Since;          // voice last switched on or last offered a reply; idle time counts from here
  bool WasOn = false;   // voice was on after the last Apply
  std::int64_t Unread = 0;  // audio messages sent since the person last read one, or since switch-on
  std::string Off;      // why voice last switched itself off: "cap", "idle" or "unread"
  Stamp OffAt;

  friend bool operator==(const State&, const State&) = default;
};

// Settings are the account's voice settings as the bridge parsed them; 0 means never.
struct Settings {
  bool On = false;
  bool VoiceOnly = false;  // voice replaces the text instead of coming beside it
  std::string Voice;       // the main voice; empty: the synthesizer's own
  double Cap = 0;          // yuan a month
  double Reserve = 0;      // yuan kept below the cap
  base::Duration Idle{};
  std::int64_t Unread = 0;
};

// How the person gets the replies: voice off (as text alone), voice beside the text, or voice in
// place of it.
enum class VoiceMode : std::uint8_t { Off, BesideText, VoiceOnly };

class Control {
 public:
  std::shared_ptr<const voice::Speaker> Speaker;
  std::string Path;                     // voice.json
  const base::Logger* Log = nullptr;    // absent: nothing is logged
  const base::Clock* Clock = &base::SystemClock();  // its wall time is the controller's now
  // SwitchOff switches the account setting voice.feishu off at the host; may be absent.
  std::function<base::Error(const base::Context&)> SwitchOff;
  // Notice sends a text to the bound person under an idempotency key; may be absent.
  std::function<base::Error(const base::Context&, const std::string& text, const std::string& key)> Notice;

  // Load reads voice.json. A missing file leaves the fresh state; a file that cannot be read or
  // decoded gives its error and leaves the state as it was.
  base::Error Load();
  void Apply(const base::Context& ctx, const Settings& s);
  VoiceMode Mode() const;
  // off switches voice off for a reason, then tells the host and the person.
  void off(const base::Context& ctx, const std::string& reason, const std::string& text, base::WallTime at);
  // Tick switches voice off once no reply came for the idle time.
  void Tick(const base::Context& ctx);
  // Read: the bound person read a message.
  void Read();
  // Reply reads a held reply aloud to openID; true when it was read whole. script gives what to say
  // and is called once, outside the controller's lock. The script comes from the caller (the
  // bridge's voice steps, which know the reply and how it is shown) rather than being handed in
  // made, because making it may cost (the rewrite is paid): the controller first decides that voice
  // is on and counts the reply as activity, and only then asks for it; the language voices likewise
  // come to the speaker from the voice steps' settings at each utterance.
  bool Reply(const base::Context& ctx, const std::string& openID, const std::string& messageID,
             const std::function<voice::Script(const base::Context&)>& script);
  // Status is the voice part of the status line.
  std::string Status();

  // A copy of the state, for tests.
  State state() const;

 private:
  const base::Logger& log() const { return Log ? *Log : base::Logger::Discard(); }
  void month(base::WallTime now);  // with mu_ held
  void spend(double yuan);         // with mu_ held: adds to Spent, which stays finite
  void save();                     // with mu_ held

  mutable std::mutex mu_;
  State st_;
  Settings set_;
};

// hours writes a duration in whole hours ("2 小时") or else in whole minutes ("90 分钟").
std::string hours(base::Duration d);

}  // namespace control
