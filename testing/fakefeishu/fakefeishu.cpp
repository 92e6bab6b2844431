/*
 * Plays Feishu's open platform on one server, over plain HTTP calls and a long WebSocket
 * connection. A request is mapped to a route name, recorded, paired with the next scripted reply,
 * held for the route's delay and then answered, by default with a success that carries a fresh id.
 * An upgraded connection becomes the current one, to which pushed frames go and from which pings
 * and acknowledgements are gathered. Tests and connection threads share this state under one
 * mutex, and the waiting methods sleep on one condition variable that is notified as calls, frames
 * and connections arrive.
 */
#include "testing/fakefeishu/fakefeishu.h"

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "testing/support/server.h"

namespace fakefeishu {

// Splits a multipart body into its fields by walking from delimiter to delimiter. Without a
// boundary in the Content-Type the map is empty, and a body cut short gives the parts that were
// complete.
std::map<std::string, std::string> Call::Form() const {
  std::map<std::string, std::string> out;
  std::string ct = Header("Content-Type");
  auto b = ct.find("boundary=");
  if (b == std::string::npos) return out;
  // The 9 is the length of "boundary=". Everything after it is taken as the boundary, so it has to
  // be the header's last parameter and stand without quotes.
  std::string delim = "--" + ct.substr(b + 9);
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // Two dashes right after a delimiter mark the end of the body.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    auto headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    std::string head = body.substr(pos, headEnd - pos);
    auto next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string::npos) break;
    // The name has to stand before the filename in the part's head, as the text filename=" also
    // holds name=" and the first match is taken.
    auto n = head.find("name=\"");
    if (n != std::string::npos) {
      auto e = head.find('"', n + 6);
      // The value lies between the blank line, 4 bytes long, and the line break before the next
      // delimiter, so line breaks inside a file are kept.
      out[head.substr(n + 6, e - n - 6)] = body.substr(headEnd + 4, next - headEnd - 4);
      if (auto f = head.find("filename=\""); f != std::string::npos)
        out["filename"] = head.substr(f + 10, head.find('"', f + 10) - f - 10);
    }
    // Skipping the line break puts pos on the next delimiter, where the top of the loop expects
    // it.
    pos = next + 2;
  }
  return out;
}

namespace {

// setHeader puts a scripted header in place of any of its name, last.
void setHeader(Headers& h, const std::string& name, const std::string& value) {
  std::erase_if(h, [&](const auto& f) { return base::EqualFoldAscii(f.first, name); });
  h.emplace_back(name, value);
}

}  // namespace

struct FakeFeishu::Impl {
  explicit Impl(ServeOptions o) : opts(std::move(o)) {}

  ServeOptions opts;

  // Guards the scripts, calls, settings and counters below. It is not recursive, so code that
  // holds it must not call a method that locks it again.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::map<std::string, std::deque<Reply>> scripts;
  std::map<std::string, std::vector<Call>> calls;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::int64_t expire = 7200;
  std::string clientConfig = R"({"PingInterval":120,"ReconnectCount":-1,"ReconnectInterval":0,"ReconnectNonce":0})";
  std::string pong;
  bool silent = false;
  bool wsPings = false;
  std::size_t wsPongs = 0;
  std::uint64_t counter = 0;
  std::uint64_t nextSeq = 1000;
  std::size_t connections = 0;
  std::size_t pings = 0;
  std::vector<Frame> received;
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> sent;  // by SeqID
  std::shared_ptr<testsupport::WebSocket> current;  // the open long connection
  bool connected = false;
  // The server's port, kept apart from it: a connection still served while the server stops (and
  // the optional already reads empty) may still name the fake's address.
  std::uint16_t port = 0;
  // Started by FakeFeishu; last: its connections end before what they use.
  std::optional<testsupport::HttpServer> server;

  std::string base() const {
    return (opts.cert.empty() ? "http://" : "https://") + opts.host + ":" + std::to_string(port);
  }

  // arrived records a call of a route and takes the reply scripted for it, in one step, so that
  // the calls and the scripts pair up in order however requests overlap.
  std::optional<Reply> arrived(const std::string& route, Call c) {
    c.at = std::chrono::steady_clock::now();
    std::lock_guard l(m);
    calls[route.empty() ? "unknown" : route].push_back(std::move(c));
    cv.notify_all();
    auto& q = scripts[route];
    if (q.empty()) return std::nullopt;
    Reply r = q.front();
    q.pop_front();
    return r;
  }

  static std::string route(const testsupport::Request& req) {
    std::string_view t = req.target;
    if (auto s = t.find("://"); s != std::string_view::npos && t.front() != '/') {  // as a proxy sees it
      t.remove_prefix(s + 3);
      // Without a slash after the host the view becomes empty, and no route matches.
      t.remove_prefix(std::min(t.size(), t.find('/')));
    }
    std::string_view path = t.substr(0, t.find('?'));
    if (path == "/open-apis/auth/v3/tenant_access_token/internal") return "token";
    if (path == "/open-apis/im/v1/messages" && req.method == "POST") return "create";
    if (path.starts_with("/open-apis/im/v1/messages/") && req.method == "PATCH") return "update";
    if (path == "/open-apis/im/v1/files") return "upload";
    if (path == "/callback/ws/endpoint") return "endpoint";
    return "";
  }

  // The default JSON answer of a route, with the reply's code and message.
  std::string answer(const std::string& r, const Reply& rep) {
    base::JsonWriter w;
    w.BeginObject().Key("code").Int(rep.code).Key("msg").String(rep.msg);
    std::uint64_t n;
    {
      std::lock_guard l(m);
      // One counter serves all the routes, so ids do not repeat across them: a token t-1 may be
      // followed by a message om_2.
      n = ++counter;
    }
    // A reply with a nonzero code carries the code and message alone, as a failed call has no
    // data.
    if (rep.code == 0) {
      if (r == "token") {
        std::lock_guard l(m);
        w.Key("tenant_access_token").String("t-" + std::to_string(n)).Key("expire").Int(expire);
      } else if (r == "create") {
        w.Key("data").BeginObject().Key("message_id").String("om_" + std::to_string(n)).EndObject();
      } else if (r == "upload") {
        w.Key("data").BeginObject().Key("file_key").String("file_" + std::to_string(n)).EndObject();
      } else if (r == "endpoint") {
        std::lock_guard l(m);
        w.Key("data").BeginObject().Key("URL").String(base().replace(0, 4, "ws") + "/ws?device_id=d" +
                                                      std::to_string(n) + "&service_id=77&access_key=secret");
        // The configuration is spliced in as it stands, so it must be valid JSON of its own.
        w.Key("ClientConfig").Raw(clientConfig).EndObject();
      }
    }
    w.EndObject();
    return w.take();
  }

  // Serves one connection, request after request, until the peer leaves, a reply drops it or
  // keep-alive ends. An upgrade hands the connection to wsSession for the rest of its life.
  void session(testsupport::Conn& conn) {
    while (auto req = conn.Read()) {
      if (req->webSocket) {
        wsSession(conn, *req);
        return;
      }
      std::string r = route(*req);
      // The call is recorded before the delay runs, so WaitCalls can see a request that is still
      // being held.
      Reply rep = arrived(r, Call{req->method, req->target, req->body, req->headers}).value_or(Reply{});
      // The delay is read again as it runs, so that setting it lower lets the waiting calls go.
      for (auto since = std::chrono::steady_clock::now();;) {
        std::chrono::milliseconds left{0};
        {
          std::lock_guard l(m);
          if (auto it = delays.find(r); it != delays.end())
            left = it->second - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        }
        if (left.count() <= 0) break;
        // The wait goes in slices of at most 10 ms, so a delay of 25 ms takes about three, and a
        // lower delay is noticed at the next slice. A failed pause ends the session without an
        // answer.
        if (!conn.Pause(std::min(left, std::chrono::milliseconds(10)))) return;
      }
      if (rep.drop) return;
      // A path without a route gets 404 even if a scripted reply names another status.
      testsupport::Response res{r.empty() ? 404 : rep.status};
      for (const auto& [k, v] : rep.headers) setHeader(res.headers, k, v);
      if (std::none_of(res.headers.begin(), res.headers.end(),
                       [](const auto& h) { return base::EqualFoldAscii(h.first, "Content-Type"); }))
        res.headers.emplace_back("Content-Type", "application/json");
      // A scripted body replaces the default one whole. The answer method is then not called, so
      // no id is used up.
      res.body = rep.body ? *rep.body : answer(r, rep);
      res.close = !req->keepAlive;
      if (!conn.Write(res) || !req->keepAlive) return;
    }
  }

  // Runs a long connection from handshake to close. The upgrade is recorded under "ws", and a
  // scripted reply there with a status other than 101 refuses it as a plain HTTP response.
  void wsSession(testsupport::Conn& conn, const testsupport::Request& req) {
    auto rep = arrived("ws", Call{"GET", req.target, "", req.headers});
    if (rep && !rep->drop && rep->status != 101) {
      testsupport::Response res{rep->status};
      for (const auto& [k, v] : rep->headers) setHeader(res.headers, k, v);
      conn.Write(res);
      return;
    }
    auto w = conn.Accept(req);
    if (!w || (rep && rep->drop)) return;  // a drop: a connection that ends as soon as it is open
    w->OnPong([this](std::string_view) {
      std::lock_guard l(m);
      ++wsPongs;
      cv.notify_all();
    });
    {
      std::lock_guard l(m);
      ++connections;
      connected = true;
      // The newest connection takes the place of an older one that may still be open, and pushes
      // go to it from here on.
      current = w;
      cv.notify_all();
    }
    std::thread pinging([this, w] { pinger(w); });
    while (auto msg = w->Read()) {
      // A message that does not decode as a frame is passed over and the connection goes on.
      auto f = openplatform::DecodeFrame(msg->data);
      if (!f) continue;
      bool ping = f->method == openplatform::kMethodControl && f->Header("type") == "ping";
      std::string pongPayload;
      {
        std::lock_guard l(m);
        received.push_back(*f);
        if (ping) ++pings;
        pongPayload = pong;
        // A silent fake still records and counts the ping, and just leaves it unanswered.
        ping = ping && !silent;
        cv.notify_all();
      }
      if (ping) {
        Frame p;
        p.service = f->service;
        p.method = openplatform::kMethodControl;
        p.SetHeader("type", "pong");
        p.payload = pongPayload;
        w->Send({openplatform::EncodeFrame(p), true});
      }
    }
    {
      std::lock_guard l(m);
      // An older connection may end after a newer one has taken over, and must not mark that one
      // as closed.
      if (current == w) {
        current.reset();
        connected = false;
      }
      cv.notify_all();
    }
    // The pinger leaves once current is no longer w, so the reset and the notify above have to
    // come before this join, or it would not return.
    pinging.join();
  }

  // pinger sends WebSocket pings every 10 ms while they are asked for and the connection is the
  // open one.
  void pinger(const std::shared_ptr<testsupport::WebSocket>& w) {
    std::unique_lock l(m);
    // The wait gives false after 10 ms with w still current, which is the moment to ping, and true
    // as soon as w is replaced or cleared.
    while (!cv.wait_for(l, 10ms, [&] { return current != w; }))
      if (wsPings) w->Ping();
  }

  // Waits until p holds or the limit passes, and gives p's last result. p runs with m held, so it
  // reads the fields directly; a public getter there would lock m a second time.
  template <class Pred>
  bool waitFor(std::chrono::milliseconds limit, Pred p) const {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, p);
  }
};

FakeFeishu::FakeFeishu(ServeOptions o) : impl_(std::make_unique<Impl>(std::move(o))) {
  Impl& im = *impl_;
  // The handler may keep a reference to the Impl, as it lives on the heap and stays in place. The
  // body limit of 64 << 20 is 64 MiB.
  im.server.emplace([&im](testsupport::Conn& c) { im.session(c); },
                    testsupport::ServerOptions{.cert = im.opts.cert, .key = im.opts.key, .maxBody = 64 << 20});
  im.port = im.server->Port();
}

FakeFeishu::~FakeFeishu() = default;

std::string FakeFeishu::BaseURL() const { return impl_->base(); }

void FakeFeishu::Script(const std::string& route, Reply r) {
  std::lock_guard l(impl_->m);
  impl_->scripts[route].push_back(std::move(r));
}

// Gives a copy, so a test can walk the calls while further ones arrive.
std::vector<Call> FakeFeishu::Calls(const std::string& route) const {
  std::lock_guard l(impl_->m);
  auto it = impl_->calls.find(route);
  return it == impl_->calls.end() ? std::vector<Call>{} : it->second;
}

std::size_t FakeFeishu::Count(const std::string& route) const { return Calls(route).size(); }

bool FakeFeishu::WaitCalls(const std::string& route, std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] {
    auto it = impl_->calls.find(route);
    return it != impl_->calls.end() && it->second.size() >= n;
  });
}

void FakeFeishu::SetTokenExpire(std::int64_t seconds) {
  std::lock_guard l(impl_->m);
  impl_->expire = seconds;
}

void FakeFeishu::SetDelay(const std::string& route, std::chrono::milliseconds d) {
  std::lock_guard l(impl_->m);
  impl_->delays[route] = d;
}

void FakeFeishu::SetClientConfig(std::string json) {
  std::lock_guard l(impl_->m);
  impl_->clientConfig = std::move(json);
}

void FakeFeishu::SetPong(std::string json) {
  std::lock_guard l(impl_->m);
  impl_->pong = std::move(json);
}

void FakeFeishu::SetSilent(bool silent) {
  std::lock_guard l(impl_->m);
  impl_->silent = silent;
}

void FakeFeishu::SetWsPings(bool on) {
  std::lock_guard l(impl_->m);
  impl_->wsPings = on;
}

bool FakeFeishu::WaitWsPongs(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->wsPongs >= n; });
}

std::size_t FakeFeishu::Connections() const {
  std::lock_guard l(impl_->m);
  return impl_->connections;
}

bool FakeFeishu::WaitConnections(std::size_t n, std::chrono::milliseconds limit) const {
  // The count covers connections since the start, so the second test asks that one is open now,
  // and not just that n once were.
  return impl_->waitFor(limit, [&] { return impl_->connections >= n && impl_->connected; });
}

bool FakeFeishu::Connected() const {
  std::lock_guard l(impl_->m);
  return impl_->connected;
}

void FakeFeishu::PushFrame(const Frame& f) {
  std::shared_ptr<testsupport::WebSocket> w;
  {
    std::lock_guard l(impl_->m);
    // The lock is let go before Send, as the callback passed to it takes m itself. The shared
    // pointer keeps the connection's object alive meanwhile.
    w = impl_->current;
  }
  // With no open connection the frame is dropped, and PushEvent still returns its number.
  if (!w) return;
  std::function<void(bool)> written;
  // A frame numbered 0 is sent without its time being kept. The parts of one event share a number,
  // so the time of the last one written stays.
  if (std::uint64_t seq = f.seqID)
    written = [impl = impl_.get(), seq](bool ok) {
      if (!ok) return;
      std::lock_guard l(impl->m);
      impl->sent[seq] = std::chrono::steady_clock::now();
      impl->cv.notify_all();
    };
  w->Send({openplatform::EncodeFrame(f), true}, std::move(written));
}

std::optional<std::chrono::steady_clock::time_point> FakeFeishu::Sent(std::uint64_t seq) const {
  std::lock_guard l(impl_->m);
  auto it = impl_->sent.find(seq);
  if (it == impl_->sent.end()) return std::nullopt;
  return it->second;
}

std::uint64_t FakeFeishu::PushEvent(std::string payload, PushOptions o) {
  std::uint64_t seq;
  {
    std::lock_guard l(impl_->m);
    seq = ++impl_->nextSeq;
  }
  int parts = std::max(1, o.parts);
  std::vector<std::string> pieces;
  // Rounds up, so 10 bytes in 3 parts make pieces of 4, 4 and 2. For 2 bytes in 5 parts the size
  // is 1 and the last three are empty; the min keeps their start within the payload, where substr
  // would otherwise throw.
  std::size_t size = (payload.size() + parts - 1) / parts;
  for (int i = 0; i < parts; ++i) pieces.push_back(payload.substr(std::min(payload.size(), i * size), size));
  // The order holds part indexes from 0 to parts - 1. It may repeat one or leave one out, to
  // deliver a part twice or not at all.
  std::vector<int> order = o.order;
  if (order.empty())
    for (int i = 0; i < parts; ++i) order.push_back(i);
  for (int i : order) {
    Frame f;
    f.seqID = seq;
    f.logID = seq * 10 + 7;
    f.service = 77;
    f.method = openplatform::kMethodData;
    f.SetHeader("type", o.type);
    f.SetHeader("message_id", "msg_" + std::to_string(seq));
    // Here sum is the number of parts and seq the index of this one, so the parts can be put
    // together in any order of arrival.
    f.SetHeader("sum", std::to_string(parts));
    f.SetHeader("seq", std::to_string(i));
    f.SetHeader("trace_id", "trace_" + std::to_string(seq));
    f.payload = pieces[i];
    PushFrame(f);
  }
  return seq;
}

// Looks through all the frames received so far, so an acknowledgement that came before the call is
// found at once. With several for one number, the first is given.
std::optional<Frame> FakeFeishu::WaitAck(std::uint64_t seq, std::chrono::milliseconds limit) const {
  std::optional<Frame> out;
  impl_->waitFor(limit, [&] {
    for (const auto& f : impl_->received)
      if (f.method == openplatform::kMethodData && f.seqID == seq) {
        out = f;
        return true;
      }
    return false;
  });
  return out;
}

std::size_t FakeFeishu::Pings() const {
  std::lock_guard l(impl_->m);
  return impl_->pings;
}

bool FakeFeishu::WaitPings(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->pings >= n; });
}

std::vector<Frame> FakeFeishu::Received() const {
  std::lock_guard l(impl_->m);
  return impl_->received;
}

void FakeFeishu::Drop() {
  std::lock_guard l(impl_->m);
  // This just closes the socket. The connection's own thread clears current when its read ends, so
  // Connected may stay true for a moment.
  if (impl_->current) impl_->current->Close();
}

}  // namespace fakefeishu
