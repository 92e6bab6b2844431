#pragma once
// One connection of the network layer, which its users hold and hand to DialTcp, DialUnix,
// Exchange and the like, and the rule every blocking call on it keeps.
//
// Every blocking network call of the program is a step: an asynchronous operation of a connection,
// waited for by the calling thread. The rule is the same for all of them: when the caller's context
// ends (cancelled, or its deadline passed), the connection's socket is closed, the operation ends
// at once with an error, and the call returns. A context that ends after the operation finished
// leaves the connection alone.
//
// A connection's operations run on its own io_context: on the calling thread (the thread that runs
// the step runs the io_context until the operation's handler ran), or, after Spawn, on an I/O
// thread of the connection's own, so that one task can read while another writes.
//
// What the operations run on (Asio's io_context, the stream, the resolver) and the one way to wait
// for them (Step) are the network layer's own, in internal/conn.h: for its units, its tests and
// the test servers, so that Asio's headers are parsed only where Asio is used.
#include <memory>

#include "base/task_group.h"

namespace net {

class Conn;

namespace internal {
struct Core;
Core& CoreOf(Conn& c);
}  // namespace internal

class Conn {
 public:
  Conn();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Spawn gives the connection an I/O thread of its own; steps of several tasks may then overlap
  // (at most one read and one write at a time, as Beast allows).
  void Spawn();
  // Close closes the socket: pending and later steps fail. From any thread once spawned, else from
  // the thread that runs the steps.
  void Close();
  // Stop closes the connection and stops its I/O thread; nothing of it runs afterwards.
  void Stop();

 private:
  friend internal::Core& internal::CoreOf(Conn& c);

  std::shared_ptr<internal::Core> core_;
  base::TaskGroup io_;
};

}  // namespace net
