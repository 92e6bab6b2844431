// The long connection as a hostile open platform drives it, over real sockets on 127.0.0.1: the
// endpoint's answer with its client configuration, then frames of every kind (pongs carrying new
// configurations, events and card actions, payloads split into parts by their sum, seq and
// message_id headers). The input's first line is the configuration; each further line is one frame:
// the method, then the headers as key=value words, a tab, and the payload.
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "fuzz/peer.h"
#include "plugins/feishu/openplatform/frame.h"
#include "plugins/feishu/openplatform/longconn.h"

namespace {

using namespace std::chrono_literals;
using fuzz::Peer;
using openplatform::Frame;

constexpr int kService = 77;

Frame parseFrame(std::string_view line, std::uint64_t seq) {
  Frame f;
  f.seqID = seq;
  f.service = kService;
  auto tab = line.find('\t');
  std::string_view head = line.substr(0, tab);
  f.payload = tab == std::string_view::npos ? "" : std::string(line.substr(tab + 1));
  bool first = true;
  while (!head.empty()) {
    auto sp = head.find(' ');
    std::string_view word = head.substr(0, sp);
    head.remove_prefix(sp == std::string_view::npos ? head.size() : sp + 1);
    if (first) {
      std::from_chars(word.data(), word.data() + word.size(), f.method);
      first = false;
    } else if (auto eq = word.find('='); eq != std::string_view::npos) {
      f.headers.emplace_back(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
    }
  }
  return f;
}

// serve plays the open platform for one run: the endpoint, then the connection, on which all the
// frames go out at once, and which stays open until the last frame is acknowledged.
void serve(const Peer& peer, const std::atomic<bool>& stop, std::string_view config, std::string_view frames,
           std::uint64_t last) {
  int fd = peer.Accept(stop);
  if (fd < 0) return;
  std::string request = Peer::ReadRequest(fd);
  base::JsonWriter w;
  w.BeginObject().Key("code").Int(0).Key("msg").String("ok").Key("data").BeginObject();
  w.Key("URL").String("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws?device_id=d&service_id=" +
                      std::to_string(kService));
  w.Key("ClientConfig").Raw(config.empty() ? "{}" : config).EndObject().EndObject();
  std::string body = w.take();
  Peer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  close(fd);

  fd = peer.Accept(stop);
  if (fd < 0) return;
  request = Peer::ReadRequest(fd);
  Peer::SendAll(fd, Peer::Upgrade(request) + std::string(frames));
  std::string buffered, payload;
  while (!stop && Peer::ReadMessage(fd, buffered, payload)) {
    auto f = openplatform::DecodeFrame(payload);
    if (f && f->method == openplatform::kMethodData && f->seqID == last) break;
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Peer peer;
  std::string_view in = fuzz::Bytes(data, size);
  std::string config(fuzz::Line(in));
  std::string frames;
  std::uint64_t seq = 0;
  while (!in.empty()) frames += Peer::Frame(2, openplatform::EncodeFrame(parseFrame(fuzz::Line(in), ++seq)));
  // A last event, whose acknowledgement shows that everything before it was taken.
  Frame last = parseFrame(R"(1 type=event	{"schema":"2.0","header":{"event_type":"fuzz.last"}})", ++seq);
  frames += Peer::Frame(2, openplatform::EncodeFrame(last));

  auto d = std::make_shared<openplatform::Dispatcher>();
  d->OnMessageReceive([](const base::Context&, const openplatform::MessageReceiveEvent&) { return base::Error(); });
  d->OnMessageRead([](const base::Context&, const openplatform::MessageReadEvent&) { return base::Error(); });
  d->OnCardAction([](const base::Context&, const openplatform::CardActionEvent& ev)
                      -> base::Result<openplatform::CardActionResponse> {
    openplatform::CardActionResponse r;
    if (ev.action) r.toast = openplatform::Toast{"info", ev.action->tag};
    return r;
  });
  openplatform::LongConnOptions o;
  o.dispatcher = d;
  o.autoReconnect = false;
  o.domain = "http://127.0.0.1:" + std::to_string(peer.port());
  o.env = net::NoEnv;
  o.timeout = 5s;
  openplatform::LongConn lc("cli_fuzz", "secret", o);

  std::atomic<bool> stop{false};
  std::thread server(serve, std::cref(peer), std::cref(stop), std::string_view(config), std::string_view(frames),
                     last.seqID);
  // The run ends when the server is done with it, or by itself (a refused configuration).
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  std::thread run([&, &cancel = cancel] {
    (void)lc.Start(ctx);
    stop = true;
  });
  server.join();
  cancel();
  run.join();
  FUZZ_CHECK(lc.Config().pingInterval > 0);
  return 0;
}
