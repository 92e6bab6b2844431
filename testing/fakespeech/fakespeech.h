#pragma once
// A fake speech service on 127.0.0.1: the duplex WebSocket task protocol of speech synthesis. It
// checks the client's three commands as JSON, records them, and answers each connection as its
// script says, faults included: a refused upgrade, a listener that never answers, silence, a
// dropped connection, a failed task after audio.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fakespeech/mp3.h"

namespace fakespeech {

using namespace std::chrono_literals;

// One message the service sends, or the end of the connection.
struct Out {
  enum Kind { kEvent, kAudio, kText, kDrop, kEndless } kind = kEvent;
  std::string event, code;  // kEvent: the event and, for task-failed, its error code
  std::string data;         // kAudio: the bytes; kText: a raw text message

  static Out Event(std::string e, std::string c = {}) { return {kEvent, std::move(e), std::move(c), {}}; }
  static Out Started() { return Event("task-started"); }
  static Out Finished() { return Event("task-finished"); }
  static Out Failed(std::string code) { return Event("task-failed", std::move(code)); }
  static Out Audio(std::string bytes) { return {kAudio, {}, {}, std::move(bytes)}; }
  static Out Text(std::string raw) { return {kText, {}, {}, std::move(raw)}; }
  // Drop closes the connection without a closing handshake.
  static Out Drop() { return {kDrop, {}, {}, {}}; }

  // ---- a hostile service
  // Endless sends the bytes as binary messages, one after another, until the connection ends.
  static Out Endless(std::string chunk) { return {kEndless, {}, {}, std::move(chunk)}; }
};

// What the service does on one connection. The default reads one utterance as three frames of MP3.
struct Script {
  int refuse = 0;     // answer the upgrade with this HTTP status
  bool mute = false;  // take the connection and never answer, not even the upgrade
  std::vector<Out> onRun{Out::Started()};
  std::vector<Out> onContinue;
  std::vector<Out> onFinish{Out::Audio(MP3(3)), Out::Finished()};

  // Silent accepts the upgrade and then says nothing.
  static Script Silent() {
    Script s;
    s.onRun.clear();
    s.onFinish.clear();
    return s;
  }
};

// One command as the service read it. The payload is in canonical form (see Canonical).
struct Command {
  std::string action, taskID, streaming, payload;
};

struct Connection {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // of the upgrade request
  std::vector<Command> commands;
  // problems lists every way the client broke the protocol: a command that is no JSON object, an
  // unknown action or one out of order, a task id that is not 32 lowercase hexadecimal digits or
  // changes, a header member of its own, a binary message.
  std::vector<std::string> problems;

  std::string Header(std::string_view name) const;
};

struct Behind;  // testing/fakespeech/behind.h

class FakeSpeech {
 public:
  FakeSpeech();
  // A fake without a listener of its own, for a server that answers several services on one
  // listener and hands it their connections (Behind::Serve).
  explicit FakeSpeech(const Behind&);
  ~FakeSpeech();
  FakeSpeech(const FakeSpeech&) = delete;
  FakeSpeech& operator=(const FakeSpeech&) = delete;

  // URL is the inference endpoint: ws://127.0.0.1:port/api-ws/v1/inference (on its own listener).
  std::string URL() const;
  // Push scripts the next connection that has none; connections beyond the pushed scripts get the
  // default one.
  void Push(Script s);
  void SetDefault(Script s);

  std::vector<Connection> Connections() const;
  // WaitCommands waits until connection i (from 0) has sent n commands; false after limit.
  bool WaitCommands(std::size_t i, std::size_t n, std::chrono::milliseconds limit = 10s) const;
  bool WaitConnections(std::size_t n, std::chrono::milliseconds limit = 10s) const;

  // Canonical writes JSON with every object's members in order of their names, so that two texts
  // compare equal exactly when they mean the same; a text that is no JSON gives "invalid: " and it.
  static std::string Canonical(std::string_view json);

 private:
  friend struct Behind;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakespeech
