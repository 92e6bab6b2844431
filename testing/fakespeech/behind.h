#pragma once
// The speech fake behind a server that answers several services on one listener: the server reads
// a connection's first request and, when it is the speech service's, hands the connection on.
#include "testing/fakespeech/fakespeech.h"
#include "testing/support/server.h"

namespace fakespeech {

struct Behind {
  // Serve answers one connection, from its upgrade request on, as fake's next script says. It runs
  // on the connection's thread.
  static void Serve(FakeSpeech& fake, testsupport::Conn& conn, testsupport::Request req);
};

}  // namespace fakespeech
