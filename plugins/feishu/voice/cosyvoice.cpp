// The speech service's duplex task protocol over the project's WebSocket client: run-task,
// continue-task and finish-task out; task-started, task-finished and task-failed back, with the
// audio in binary messages.
#include <openssl/rand.h>

#include <optional>

#include "app/pkg/net/url.h"
#include "app/pkg/net/websocket.h"
#include "base/json.h"
#include "base/strings.h"
#include "plugins/feishu/voice/cosyvoice.h"

namespace voice {

namespace {

// taskID is 16 random bytes in lowercase hexadecimal.
std::optional<std::string> taskID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

void header(base::JsonWriter& w, std::string_view action, const std::string& id) {
  w.Key("header").BeginObject().Key("action").String(action).Key("task_id").String(id).Key("streaming").String("duplex").EndObject();
}

std::string runTask(const CosyVoice& c, const Utterance& u, const std::string& voice, const std::string& id) {
  base::JsonWriter w;
  w.BeginObject();
  header(w, "run-task", id);
  w.Key("payload").BeginObject();
  w.Key("function").String("SpeechSynthesizer");
  w.Key("input").BeginObject().EndObject();
  w.Key("model").String(c.Model);
  w.Key("parameters").BeginObject();
  if (u.SSML) w.Key("enable_ssml").Bool(true);
  w.Key("format").String("mp3");
  if (!u.Lang.empty()) w.Key("language_hints").BeginArray().String(u.Lang).EndArray();
  w.Key("sample_rate").Int(c.SampleRate);
  w.Key("text_type").String("PlainText");  // also for SSML, which enable_ssml announces
  w.Key("voice").String(voice);
  w.EndObject();
  w.Key("task").String("tts");
  w.Key("task_group").String("audio");
  w.EndObject().EndObject();
  return w.take();
}

std::string continueTask(const Utterance& u, const std::string& id) {
  base::JsonWriter w;
  w.BeginObject();
  header(w, "continue-task", id);
  w.Key("payload").BeginObject().Key("input").BeginObject().Key("text").String(u.Text).EndObject().EndObject();
  w.EndObject();
  return w.take();
}

std::string finishTask(const std::string& id) {
  base::JsonWriter w;
  w.BeginObject();
  header(w, "finish-task", id);
  w.Key("payload").BeginObject().Key("input").BeginObject().EndObject().EndObject();
  w.EndObject();
  return w.take();
}

// member finds a member by name as the JSON reader matches names: exactly, else without regard to
// case.
std::optional<simdjson::dom::element> member(simdjson::dom::object o, std::string_view name) {
  std::optional<simdjson::dom::element> folded;
  for (auto f : o) {
    if (f.key == name) return f.value;
    if (!folded && base::EqualFoldName(f.key, name)) folded = f.value;
  }
  return folded;
}

struct event {
  std::string name, code;
};

// decode reads a service message's header; nothing when the message is not one.
std::optional<event> decode(const std::string& text) {
  event e;
  bool ok = false;
  auto err = base::WithJson(text, [&](simdjson::dom::element root) -> base::Error {
    if (!root.is_object()) return {};
    auto h = member(root.get_object().value_unsafe(), "header");
    if (!h || h->is_null()) {
      ok = true;
      return {};
    }
    if (!h->is_object()) return {};
    simdjson::dom::object head = h->get_object().value_unsafe();
    for (auto [field, out] : {std::pair{"event", &e.name}, std::pair{"error_code", &e.code}}) {
      auto v = member(head, field);
      if (!v || v->is_null()) continue;
      if (!v->is_string()) return {};
      *out = std::string(v->get_string().value_unsafe());
    }
    ok = true;
    return {};
  });
  if (err || !ok) return std::nullopt;
  return e;
}

}  // namespace

double CosyVoice::Cost(const Utterance& u) const {
  return Billable(u.SSML ? Plain(u.Text) : u.Text) * Price / 10000;
}

base::Error CosyVoice::Synthesize(const base::Context& ctx, const Utterance& u, Audio& out) const {
  out = Audio{};
  const std::string& voice = u.Voice.empty() ? Voice : u.Voice;
  auto [call, cancel] = base::WithTimeout(ctx, Timeout);
  auto url = net::ParseUrl(URL);
  if (!url) return base::Error::New("tts not reached");
  net::WsOptions opts;
  opts.headers = {{"Authorization", "Bearer " + Key}};
  auto dialled = net::DialWebSocket(call, *url, std::move(opts));
  if (!dialled) {
    if (const auto* refusal = dialled.error().Find<net::HandshakeRefusal>())
      return base::Error::Format("tts refused, HTTP {}", refusal->status);
    return base::Error::New("tts not reached");
  }
  std::shared_ptr<net::WsConn> conn = *dialled;
  // The end of the call, by its deadline, the caller or its return, closes the connection at
  // once, which also ends a read still waiting.
  auto watch = call.OnDone([conn] { conn->Close(); });
  struct closer {
    const base::Context& call;
    std::uint64_t watch;
    std::shared_ptr<net::WsConn> conn;
    ~closer() {
      call.RemoveOnDone(watch);
      conn->Close();
    }
  } closeOnReturn{call, watch, conn};

  auto id = taskID();
  if (!id) return base::Error::New("tts: no task id");
  base::Error sent = conn->Write(call, runTask(*this, u, voice, *id), false);
  const int m = Billable(u.SSML ? Plain(u.Text) : u.Text);
  const double cost = m * Price / 10000;
  const std::size_t bound = AudioBound(m);
  std::string mp3;
  bool spoke = false;
  // Once the service has spoken, the characters are spent, whatever follows.
  auto failed = [&](base::Error err) {
    if (spoke) out = Audio{{}, m, cost};
    return err;
  };
  for (;;) {
    if (sent) return failed(base::Error::New("tts: send failed"));
    auto msg = conn->Read(call);
    if (!msg) return failed(base::Error::New(call.Done() ? "tts timed out" : "tts connection lost"));
    if (msg->binary) {
      spoke = spoke || !msg->data.empty();
      // Past what the text can need the service is not speaking it: the call ends here, and the
      // connection with it, before more arrives.
      if (msg->data.size() > bound - mp3.size()) {
        return failed(base::Error::Format("tts: more than {} bytes of audio for {} characters", bound, m));
      }
      mp3 += msg->data;
      continue;
    }
    auto e = decode(msg->data);
    if (!e) continue;
    if (e->name == "task-started") {
      sent = conn->Write(call, continueTask(u, *id), false);
      if (!sent) sent = conn->Write(call, finishTask(*id), false);
    } else if (e->name == "task-failed") {
      return failed(base::Error::Format("tts failed: {}", e->code));
    } else if (e->name == "task-finished") {
      if (mp3.empty()) return base::Error::New("tts: no audio");
      out = Audio{std::move(mp3), m, cost};
      return {};
    }
  }
}

}  // namespace voice
