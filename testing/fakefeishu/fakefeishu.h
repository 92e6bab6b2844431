#pragma once
// A fake Feishu open platform on 127.0.0.1 for tests: the tenant token, message create and update,
// file upload, the long-connection endpoint and the long connection itself. Each route answers by
// default and can be scripted call by call; everything received is recorded.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/feishu/openplatform/frame.h"
#include "app/pkg/net/http.h"

namespace fakefeishu {

using namespace std::chrono_literals;
using openplatform::Frame;
using net::Headers;

// Reply scripts one answer of a route.
struct Reply {
  int status = 200;
  std::int64_t code = 0;
  std::string msg = "ok";
  Headers headers;
  std::optional<std::string> body;  // in place of the route's JSON answer
  bool drop = false;                // close the connection without answering ("ws": right after the upgrade)

  static Reply Code(int status, std::int64_t code, std::string msg = "refused", Headers headers = {}) {
    Reply r;
    r.status = status;
    r.code = code;
    r.msg = std::move(msg);
    r.headers = std::move(headers);
    return r;
  }
  static Reply Body(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply Drop() {
    Reply r;
    r.drop = true;
    return r;
  }
};

struct Call {
  std::string method, target, body;
  Headers headers;
  std::chrono::steady_clock::time_point at{};  // when the request had arrived whole
  std::string Header(std::string_view name) const { return net::HeaderValue(headers, name); }
  // Form reads a multipart body: field name to value (the file's bytes for "file").
  std::map<std::string, std::string> Form() const;
};

struct PushOptions {
  std::string type = "event";  // the frame's type header: "event" or "card"
  int parts = 1;               // split the payload into this many frames
  std::vector<int> order;      // the order in which the parts go out (default: 0, 1, ...)
};

// Where the fake listens and how it is reached: plain http and ws by default; https and wss with a
// certificate and its key (PEM), under the host name the certificate names.
struct ServeOptions {
  std::string host = "127.0.0.1";  // in the addresses it gives; it listens on 127.0.0.1 whatever it is
  std::string cert, key;
};

// Routes: "token", "create", "update", "upload", "endpoint", "ws" (the WebSocket handshake).
class FakeFeishu {
 public:
  explicit FakeFeishu(ServeOptions o = {});
  ~FakeFeishu();
  FakeFeishu(const FakeFeishu&) = delete;
  FakeFeishu& operator=(const FakeFeishu&) = delete;

  std::string BaseURL() const;

  void Script(const std::string& route, Reply r);
  std::vector<Call> Calls(const std::string& route) const;
  std::size_t Count(const std::string& route) const;
  bool WaitCalls(const std::string& route, std::size_t n, std::chrono::milliseconds limit = 10s) const;

  void SetTokenExpire(std::int64_t seconds);
  // Delay holds every answer of a route for a while (in real time), so that callers overlap; a
  // shorter delay set later shortens the waits under way too.
  void SetDelay(const std::string& route, std::chrono::milliseconds d);
  void SetClientConfig(std::string json);  // the endpoint's ClientConfig
  void SetPong(std::string json);          // the payload of every pong
  void SetSilent(bool silent);             // pings go unanswered
  void SetWsPings(bool on);                // WebSocket pings go out every 10 ms (real time)

  // The long connection.
  std::size_t Connections() const;  // handshakes accepted so far
  bool WaitConnections(std::size_t n, std::chrono::milliseconds limit = 10s) const;
  bool Connected() const;  // a connection is open now
  std::uint64_t PushEvent(std::string payload, PushOptions o = {});
  void PushFrame(const Frame& f);
  // Sent gives when the last frame with this SeqID had been written to the connection.
  std::optional<std::chrono::steady_clock::time_point> Sent(std::uint64_t seq) const;
  // WaitAck gives the client's data frame with this SeqID.
  std::optional<Frame> WaitAck(std::uint64_t seq, std::chrono::milliseconds limit = 10s) const;
  std::size_t Pings() const;
  bool WaitPings(std::size_t n, std::chrono::milliseconds limit = 10s) const;
  // The WebSocket pongs that answered the WebSocket pings.
  bool WaitWsPongs(std::size_t n, std::chrono::milliseconds limit = 10s) const;
  std::vector<Frame> Received() const;
  void Drop();  // closes the open connection

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakefeishu
