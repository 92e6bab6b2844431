#pragma once
// The fakes' server: HTTP/1.1 and WebSocket, plain or over TLS, on 127.0.0.1 or on a Unix socket.
// Each connection is served on a thread of its own by the fake's handler, through blocking calls on
// plain types; what a fake does with a connection (scripted answers, delays, streams, silence, a
// drop) is its own code. Returning from the handler closes the connection.
//
//   testsupport::HttpServer server([](testsupport::Conn& c) {
//     while (auto req = c.Read()) {
//       if (!c.Write({.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "hello"})) return;
//     }
//   });
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;
// HeaderValue is the network layer's look-up: by name without regard to case; empty when absent.
std::string HeaderValue(const Headers& h, std::string_view name);

// One request as the server read it.
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // before "?"
  std::string query;   // after "?", still encoded
  Headers headers;
  std::string body;
  bool keepAlive = true;   // the client may send another request on the connection
  bool webSocket = false;  // it asks for a WebSocket upgrade

  std::string Header(std::string_view name) const;  // without regard to case; empty when absent
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view key) const;  // form-decoded
  std::string QueryValue(std::string_view key) const;                // the first, or empty
};

// One answer. The server writes the status line, the headers as they stand and in order, and then
// Content-Length (or, for a streamed answer, Transfer-Encoding: chunked) and the body.
struct Response {
  int status = 200;
  Headers headers{};
  std::string body{};
  bool close = false;  // "Connection: close" goes last: the handler ends the connection after it
  bool head = false;   // an answer to HEAD: the body's length goes out, the body does not
};

struct ConnState;  // server.cpp

// A connection after a WebSocket handshake. Messages and pings go out one after another in the
// order they were given, whichever thread gives them. Once the connection ended, writes fail; a
// WebSocket is used only while its server runs.
class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  explicit WebSocket(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}

  // Read waits for the next message; empty once the connection ended. Pings are answered meanwhile.
  // Only the handler's thread reads.
  std::optional<Message> Read();
  // Write sends one message and waits until it was written; false when the connection ended.
  bool Write(Message m);
  // Send queues one message and returns at once; written, when given, runs on the server's I/O
  // thread once the message was written (true) or could not be (false).
  void Send(Message m, std::function<void(bool)> written = {});
  // Ping queues a ping with an empty payload.
  void Ping();
  // OnPong shows every pong's payload to f, on the server's I/O thread; set it before reading.
  void OnPong(std::function<void(std::string_view)> f);
  // Close ends the connection at once, without a closing handshake: the handler's Read ends.
  void Close();

 private:
  std::shared_ptr<ConnState> s_;
};

// One accepted connection, as the handler sees it. Every call blocks the handler's thread until
// it is done; false or empty means the connection ended (or the server stops).
class Conn {
 public:
  explicit Conn(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}

  std::chrono::steady_clock::time_point Accepted() const;
  // Read reads the next request whole; empty when the connection ended or broke, or when the body
  // is longer than the server takes.
  std::optional<Request> Read();
  bool Write(const Response& r);
  // Stream writes head (its body unused) for an answer in chunks; Chunk writes one chunk and End
  // the last, empty one.
  bool Stream(const Response& head);
  bool Chunk(std::string_view bytes);
  bool End();
  // Accept answers a WebSocket upgrade with the handshake; empty when that failed.
  std::shared_ptr<WebSocket> Accept(const Request& upgrade);
  // Hold keeps the connection without a word, reading and dropping what comes, until the peer ends
  // it or the server stops.
  void Hold();
  // Pause waits d in real time; false when the server stops first.
  bool Pause(std::chrono::milliseconds d);

 private:
  std::shared_ptr<ConnState> s_;
};

struct ServerOptions {
  std::string unixPath{};      // listen on this Unix socket; else on 127.0.0.1, at a free port
  std::string cert{}, key{};  // PEM: TLS on every connection, before the handler sees it
  std::size_t maxBody = 1 << 20;
};

class HttpServer {
 public:
  using Handler = std::function<void(Conn&)>;
  // Listens at once: a fake starts it when everything its handler uses is in place.
  explicit HttpServer(Handler h, ServerOptions o = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Stop stops accepting, ends every connection's Pause and blocking call, and waits until every
  // handler returned. A handler that waits for something of its fake's own is woken by the fake
  // before. Stopping twice is harmless.
  void Stop();
  std::uint16_t Port() const;  // 0 on a Unix socket

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
