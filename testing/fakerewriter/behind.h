#pragma once
// The rewriting fake behind a server that answers several services on one listener: the server
// reads a connection's first request and, when it is the rewriting service's, hands the
// connection on.
#include "testing/fakerewriter/fakerewriter.h"
#include "testing/support/server.h"

namespace fakerewriter {

struct Behind {
  // Serve answers req and every further request of its connection, on the connection's thread.
  static void Serve(FakeRewriter& fake, testsupport::Conn& conn, testsupport::Request req);
};

}  // namespace fakerewriter
