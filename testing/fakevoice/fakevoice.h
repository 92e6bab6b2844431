#pragma once
// Stand-ins of the voice chain's parts for tests: a synthesizer whose answers are scripted call by
// call, an Opus converter that marks what it was given, and a sender that records every audio
// message and answers as scripted.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "plugins/feishu/voice/sender.h"
#include "plugins/feishu/voice/speaker.h"
#include "plugins/feishu/voice/tts.h"

namespace fakevoice {

// TTS prices every character at 0.01 yuan and, unless scripted otherwise, answers with the MP3
// "mp3:" and the text.
class TTS final : public voice::Synthesizer {
 public:
  struct Answer {
    base::Error err;
    double cost = -1;  // -1: the price of the utterance
    bool audio = true;
  };

  double Cost(const voice::Utterance& u) const override { return 0.01 * static_cast<double>(base::RuneCount(u.Text)); }

  base::Error Synthesize(const base::Context&, const voice::Utterance& u, voice::Audio& out) const override {
    Answer a;
    {
      std::lock_guard l(m_);
      said_.push_back(u);
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      }
    }
    out = {};
    out.Cost = a.cost < 0 ? Cost(u) : a.cost;
    if (a.audio && !a.err) out.MP3 = "mp3:" + u.Text;
    return a.err;
  }

  void Script(Answer a) {
    std::lock_guard l(m_);
    answers_.push_back(std::move(a));
  }
  std::vector<voice::Utterance> Said() const {
    std::lock_guard l(m_);
    return said_;
  }

 private:
  mutable std::mutex m_;
  mutable std::deque<Answer> answers_;
  mutable std::vector<voice::Utterance> said_;
};

// Opus turns "mp3:x" into "ogg:x", lasting 1 s a character; an MP3 holding "bad" fails.
inline base::Error Opus(const base::Context&, std::string_view mp3, std::string& ogg, std::int64_t& ms) {
  if (mp3.find("bad") != std::string_view::npos) return base::Error::New("opus: ffmpeg failed");
  ogg = "ogg:" + std::string(mp3.substr(4));
  ms = static_cast<std::int64_t>(base::RuneCount(mp3.substr(4))) * 1000;
  return {};
}

class Sender final : public voice::Sender {
 public:
  struct Sent {
    std::string openID, opus, key;
    std::int64_t ms = 0;
  };

  base::Error Audio(const base::Context&, const std::string& openID, const std::string& opus, std::int64_t ms,
                    const std::string& key) override {
    base::Error e;
    {
      std::lock_guard l(m_);
      sent_.push_back({openID, opus, key, ms});
      if (!answers_.empty()) {
        e = answers_.front();
        answers_.pop_front();
      }
    }
    if (OnSend) OnSend();
    return e;
  }

  std::function<void()> OnSend;  // runs after each send is recorded

  // Script queues the answers of the next sends; an empty error is a success.
  void Script(base::Error e) {
    std::lock_guard l(m_);
    answers_.push_back(std::move(e));
  }
  std::vector<Sent> Calls() const {
    std::lock_guard l(m_);
    return sent_;
  }

 private:
  mutable std::mutex m_;
  std::deque<base::Error> answers_;
  std::vector<Sent> sent_;
};

}  // namespace fakevoice
