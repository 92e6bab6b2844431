#pragma once
// The rewriting fake behind a server that answers several services on one listener: the server
// reads a connection's first request and, when it is the rewriting service's, hands the
// connection on.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "testing/fakerewriter/fakerewriter.h"

namespace fakerewriter {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

struct Behind {
  // Serve answers req and every further request of its connection, on the server's I/O thread;
  // buf holds what was read past req.
  static boost::asio::awaitable<void> Serve(FakeRewriter& fake, boost::beast::tcp_stream stream,
                                            boost::beast::flat_buffer buf, Request req);
};

}  // namespace fakerewriter
